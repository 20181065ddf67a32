// Callers that get it wrong: every wrong call gets the standard's return value and changes nothing.
#include <functional>

#include "module_fixture.h"

namespace qxtest {
namespace {

class BadCallers : public ModuleTest {};

TEST_F(BadCallers, WrongCallsGetTheStandardsAnswer) {
  CK_FUNCTION_LIST& f = *f_;
  const CK_SLOT_ID slot = Slots().at(0);
  CK_SESSION_HANDLE ro = Open(), rw = Open(true);
  CK_OBJECT_HANDLE cert = FindClass(ro, CKO_CERTIFICATE).at(0);
  CK_OBJECT_HANDLE priv = FindClass(ro, CKO_PRIVATE_KEY).at(0);
  const CK_SESSION_HANDLE unknown = 0xBADu;
  CK_ULONG n = 0;
  CK_SLOT_ID slots[1];
  CK_MECHANISM_TYPE mechs[1];
  CK_BYTE buf[256];
  CK_OBJECT_HANDLE objs[4];
  CK_SLOT_INFO slotInfo;
  CK_TOKEN_INFO tokenInfo;
  CK_MECHANISM_INFO mechInfo;
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE label{CKA_LABEL, buf, sizeof buf};
  CK_ATTRIBUTE nullValue{CKA_LABEL, nullptr, 8};
  CK_SLOT_ID event = 0;
  int reserved = 0;
  struct Case {
    const char* what;
    std::function<CK_RV()> call;
    CK_RV rv;
  } cases[] = {
      {"slot list without a count", [&] { return f.C_GetSlotList(CK_FALSE, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
      {"slot list in a short buffer", [&] { n = 1; return f.C_GetSlotList(CK_FALSE, slots, &n); }, CKR_BUFFER_TOO_SMALL},
      {"unknown slot", [&] { return f.C_GetSlotInfo(999, &slotInfo); }, CKR_SLOT_ID_INVALID},
      {"slot info without a place", [&] { return f.C_GetSlotInfo(slot, nullptr); }, CKR_ARGUMENTS_BAD},
      {"token of an unknown slot", [&] { return f.C_GetTokenInfo(999, &tokenInfo); }, CKR_SLOT_ID_INVALID},
      {"token of the empty slot", [&] { return f.C_GetTokenInfo(Slots(false).back(), &tokenInfo); },
       CKR_TOKEN_NOT_PRESENT},
      {"mechanisms in a short buffer", [&] { n = 1; return f.C_GetMechanismList(slot, mechs, &n); },
       CKR_BUFFER_TOO_SMALL},
      {"mechanisms without a count", [&] { return f.C_GetMechanismList(slot, mechs, nullptr); }, CKR_ARGUMENTS_BAD},
      {"a mechanism the key lacks", [&] { return f.C_GetMechanismInfo(slot, CKM_RSA_PKCS_PSS, &mechInfo); },
       CKR_MECHANISM_INVALID},
      {"waiting with a reserved pointer", [&] { return f.C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, &reserved); },
       CKR_ARGUMENTS_BAD},
      {"waiting without a place for the slot", [&] { return f.C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"a parallel session", [&] { CK_SESSION_HANDLE h; return f.C_OpenSession(slot, 0, nullptr, nullptr, &h); },
       CKR_SESSION_PARALLEL_NOT_SUPPORTED},
      {"a session without a place for it", [&] { return f.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"a session on an unknown slot",
       [&] { CK_SESSION_HANDLE h; return f.C_OpenSession(999, CKF_SERIAL_SESSION, nullptr, nullptr, &h); },
       CKR_SLOT_ID_INVALID},
      {"closing an unknown session", [&] { return f.C_CloseSession(unknown); }, CKR_SESSION_HANDLE_INVALID},
      {"closing all of an unknown slot", [&] { return f.C_CloseAllSessions(999); }, CKR_SLOT_ID_INVALID},
      {"session info without a place", [&] { return f.C_GetSessionInfo(ro, nullptr); }, CKR_ARGUMENTS_BAD},
      {"login on an unknown session", [&] { return Login(unknown); }, CKR_SESSION_HANDLE_INVALID},
      {"finding without starting", [&] { return f.C_FindObjects(ro, objs, 4, &n); }, CKR_OPERATION_NOT_INITIALIZED},
      {"ending a search never started", [&] { return f.C_FindObjectsFinal(ro); }, CKR_OPERATION_NOT_INITIALIZED},
      {"a template that is not there", [&] { return f.C_FindObjectsInit(ro, nullptr, 3); }, CKR_ARGUMENTS_BAD},
      {"a template entry without its bytes", [&] { return f.C_FindObjectsInit(ro, &nullValue, 1); }, CKR_ARGUMENTS_BAD},
      {"a second search at once",
       [&] {
         CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
         f.C_FindObjectsInit(rw, &t, 1);
         CK_RV rv = f.C_FindObjectsInit(rw, &t, 1);
         f.C_FindObjectsFinal(rw);
         return rv;
       },
       CKR_OPERATION_ACTIVE},
      {"found objects without a count",
       [&] {
         f.C_FindObjectsInit(rw, nullptr, 0);
         CK_RV rv = f.C_FindObjects(rw, objs, 4, nullptr);
         f.C_FindObjectsFinal(rw);
         return rv;
       },
       CKR_ARGUMENTS_BAD},
      {"an unknown object", [&] { return f.C_GetAttributeValue(ro, 0xBAD, &label, 1); }, CKR_OBJECT_HANDLE_INVALID},
      {"attributes without a template", [&] { return f.C_GetAttributeValue(ro, cert, nullptr, 1); }, CKR_ARGUMENTS_BAD},
      {"changing a certificate", [&] { return f.C_SetAttributeValue(rw, cert, &label, 1); }, CKR_ACTION_PROHIBITED},
      {"copying a certificate", [&] { CK_OBJECT_HANDLE h; return f.C_CopyObject(rw, cert, nullptr, 0, &h); },
       CKR_ACTION_PROHIBITED},
      {"deleting in a read-only session", [&] { return f.C_DestroyObject(ro, cert); }, CKR_SESSION_READ_ONLY},
      {"object size without a place", [&] { return f.C_GetObjectSize(ro, cert, nullptr); }, CKR_ARGUMENTS_BAD},
      {"signing without starting", [&] { n = sizeof buf; return f.C_Sign(ro, buf, 4, buf, &n); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"finishing a signature never started", [&] { n = sizeof buf; return f.C_SignFinal(ro, buf, &n); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"a signature without a mechanism", [&] { return f.C_SignInit(ro, nullptr, priv); }, CKR_ARGUMENTS_BAD},
      {"decrypting without starting", [&] { n = sizeof buf; return f.C_Decrypt(ro, buf, 128, buf, &n); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"random bytes into nothing", [&] { return f.C_GenerateRandom(ro, nullptr, 8); }, CKR_ARGUMENTS_BAD},
      {"no random bytes", [&] { return f.C_GenerateRandom(ro, buf, 0); }, CKR_OK},
      {"seeding the key's generator", [&] { return f.C_SeedRandom(ro, buf, 8); }, CKR_RANDOM_SEED_NOT_SUPPORTED},
      {"a new PIN from a program", [&] { return f.C_SetPIN(rw, buf, 8, buf, 8); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"re-initialising the token", [&] { return f.C_InitToken(slot, buf, 8, buf); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"public-key encryption", [&] { return f.C_EncryptInit(ro, &rsa, cert); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"a digest", [&] { return f.C_DigestInit(ro, &rsa); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"the status of a function", [&] { return f.C_GetFunctionStatus(ro); }, CKR_FUNCTION_NOT_PARALLEL},
      {"operation state", [&] { n = sizeof buf; return f.C_GetOperationState(ro, buf, &n); },
       CKR_FUNCTION_NOT_SUPPORTED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.rv) << c.what;
  // The short buffers were told the length they need.
  n = 1;
  EXPECT_EQ(f.C_GetSlotList(CK_FALSE, slots, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
  // Nothing of it reached the key.
  EXPECT_EQ(manager().Count(qx::rec::kRsaSign) + manager().Count(qx::rec::kGetRandom) +
                manager().Count(qx::rec::kWriteCertificate) + manager().Count(qx::rec::kDeleteContainer),
            0);
}

}  // namespace
}  // namespace qxtest
