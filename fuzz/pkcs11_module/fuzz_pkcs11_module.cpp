// A program's calls into the PKCS#11 module, chosen by the input: attribute templates of every shape
// a caller can hand over (within the memory it owns), and signing and decryption with any data and any
// output buffer, with the manager's answers failing now and then. Every input starts from the same
// key and a fresh C_Initialize.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "records/record_layout.h"
#include "pkcs11/api.h"
#include "tests/unit/pkcs11/scripted/scripted_manager.h"
#include "tests/paths/test_paths.h"

namespace {

using qxtest::FakeKey;
using qxtest::Injected;
using qxtest::ScriptedManager;

struct Forward : qx::p11::ManagerLink {
  explicit Forward(ScriptedManager* m) : m_(m) {}
  qx::client::CallResult Call(qx::client::Request& r, qx::client::Answer& a, int t) override { return m_->Call(r, a, t); }
  std::chrono::milliseconds RemovalSettles() const override { return std::chrono::milliseconds(0); }
  ScriptedManager* m_;
};

struct World {
  World() {
    ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
    ::setenv("QXUKEY_CONFIG", qxtest::SourcePath("/config/QXUKeyConfig.ini").c_str(), 1);
    key = ScriptedManager::StandardKey("fuzz");
    qx::p11::SetLinkFactory([this] { return std::unique_ptr<qx::p11::ManagerLink>(new Forward(&manager)); });
    qx::p11::api::GetFunctionList(&f);
  }
  ScriptedManager manager;
  FakeKey key;
  CK_FUNCTION_LIST* f = nullptr;
};

World& W() {
  static World* w = new World;
  return *w;
}

const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_VALUE, CKA_CERTIFICATE_TYPE, CKA_ISSUER, CKA_SERIAL_NUMBER,
    CKA_KEY_TYPE, CKA_SUBJECT, CKA_ID, CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_MODULUS,
    CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_EXTRACTABLE, CKA_EC_PARAMS,
    CKA_EC_POINT, CKA_ALWAYS_AUTHENTICATE, CKA_ALLOWED_MECHANISMS, CKA_PUBLIC_KEY_INFO, CKA_DESTROYABLE,
    CKA_TRUSTED, CKA_CHECK_VALUE, CKA_UNWRAP, 0x7FFFFFFFUL, CKA_VENDOR_DEFINED};

const CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                                         CKM_SHA512_RSA_PKCS, qx::p11::kMechSm2SignDigest, CKM_RSA_PKCS_PSS,
                                         CKM_RSA_X_509, CKM_RSA_PKCS_KEY_PAIR_GEN};

const uint8_t kCodes[] = {qx::rec::kVerifyPin, qx::rec::kRsaSign, qx::rec::kRsaPrivateDecrypt, qx::rec::kEccSign,
                          qx::rec::kEnumContainers, qx::rec::kReadCertificate, qx::rec::kExportRsaPublicKey,
                          qx::rec::kGetPinInfo, qx::rec::kEnumKeys, qx::rec::kWriteCertificate,
                          qx::rec::kGenRsaKeyPair, qx::rec::kGetRandom};

// A template the caller owns: every value buffer is as long as its length says, or absent.
struct Tmpl {
  std::vector<CK_ATTRIBUTE> entries;
  std::vector<std::vector<uint8_t>> buffers;

  void Fill(FuzzedDataProvider& in, bool withValues) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
    buffers.resize(n);
    for (size_t i = 0; i < n; ++i) {
      CK_ATTRIBUTE a{};
      a.type = in.ConsumeBool() ? in.PickValueInArray(kTypes) : in.ConsumeIntegral<CK_ULONG>();
      switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: break;  // no buffer, no length: a length query
        case 1: buffers[i].resize(in.ConsumeIntegralInRange<size_t>(0, 2100)); break;
        case 2: buffers[i].resize(in.PickValueInArray({sizeof(CK_ULONG), sizeof(CK_BBOOL)})); break;
        default: buffers[i] = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2100)); break;
      }
      if (withValues && buffers[i].size() <= 8 && !buffers[i].empty()) {
        // Values a caller means: a class, a type or a flag.
        std::vector<uint8_t> v = in.ConsumeBytes<uint8_t>(buffers[i].size());
        std::copy(v.begin(), v.end(), buffers[i].begin());
      }
      a.pValue = buffers[i].empty() ? nullptr : buffers[i].data();
      a.ulValueLen = buffers[i].size();
      // A length shorter than the buffer is the caller's right; a value without bytes its mistake.
      if (a.pValue != nullptr && in.ConsumeBool()) a.ulValueLen = in.ConsumeIntegralInRange<CK_ULONG>(0, buffers[i].size());
      if (a.pValue == nullptr && in.ConsumeBool()) a.ulValueLen = in.ConsumeIntegral<uint8_t>();
      entries.push_back(a);
    }
  }
};

CK_OBJECT_HANDLE AnObject(FuzzedDataProvider& in, CK_SESSION_HANDLE s) {
  CK_FUNCTION_LIST* f = W().f;
  CK_OBJECT_HANDLE found[16];
  CK_ULONG n = 0;
  if (f->C_FindObjectsInit(s, nullptr, 0) == CKR_OK) {
    f->C_FindObjects(s, found, 16, &n);
    f->C_FindObjectsFinal(s);
  }
  if (n == 0 || in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegral<CK_OBJECT_HANDLE>();
  return found[in.ConsumeIntegralInRange<CK_ULONG>(0, n - 1)];
}

// An output buffer of a chosen length: none, short, or enough.
void Output(FuzzedDataProvider& in, std::vector<uint8_t>& out, CK_ULONG& len, CK_BYTE_PTR& p) {
  out.resize(in.ConsumeIntegralInRange<size_t>(0, 600));
  len = out.size();
  p = in.ConsumeBool() ? nullptr : out.data();
}

void Crypto(FuzzedDataProvider& in, CK_SESSION_HANDLE s, bool decrypt) {
  CK_FUNCTION_LIST* f = W().f;
  CK_ULONG param = 0;
  CK_MECHANISM m{in.PickValueInArray(kMechanisms), nullptr, 0};
  if (in.ConsumeIntegralInRange<int>(0, 9) == 0) m = {m.mechanism, &param, sizeof param};
  CK_OBJECT_HANDLE key = AnObject(in, s);
  if ((decrypt ? f->C_DecryptInit(s, &m, key) : f->C_SignInit(s, &m, key)) != CKR_OK) return;
  if (in.ConsumeBool()) f->C_Login(s, CKU_CONTEXT_SPECIFIC, nullptr, 0);
  const int calls = in.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < calls; ++i) {
    std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600)), out;
    CK_ULONG len = 0;
    CK_BYTE_PTR p = nullptr;
    Output(in, out, len, p);
    CK_BYTE_PTR d = data.empty() ? nullptr : data.data();
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        decrypt ? f->C_Decrypt(s, d, data.size(), p, &len) : f->C_Sign(s, d, data.size(), p, &len);
        break;
      case 1:
        if (decrypt) f->C_DecryptUpdate(s, d, data.size(), p, &len);
        else f->C_SignUpdate(s, d, data.size());
        break;
      default:
        decrypt ? f->C_DecryptFinal(s, p, &len) : f->C_SignFinal(s, p, &len);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = W();
  w.manager.Reset({w.key});
  CK_FUNCTION_LIST* f = w.f;
  if (f->C_Initialize(nullptr) != CKR_OK) abort();
  CK_ULONG n = 1;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE s = 0;
  if (f->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK || n != 1 ||
      f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
    abort();
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 8)) {
      case 0: {
        Tmpl t;
        t.Fill(in, false);
        f->C_GetAttributeValue(s, AnObject(in, s), t.entries.empty() ? nullptr : t.entries.data(), t.entries.size());
        break;
      }
      case 1: {
        Tmpl t;
        t.Fill(in, true);
        if (f->C_FindObjectsInit(s, t.entries.empty() ? nullptr : t.entries.data(), t.entries.size()) == CKR_OK) {
          std::vector<CK_OBJECT_HANDLE> found(in.ConsumeIntegralInRange<size_t>(0, 8));
          CK_ULONG got = 0;
          f->C_FindObjects(s, found.empty() ? nullptr : found.data(), found.size(), &got);
          f->C_FindObjectsFinal(s);
        }
        break;
      }
      case 2: {
        Tmpl t;
        t.Fill(in, true);
        CK_OBJECT_HANDLE h = 0;
        f->C_CreateObject(s, t.entries.empty() ? nullptr : t.entries.data(), t.entries.size(), &h);
        break;
      }
      case 3: {
        Tmpl pub, priv;
        pub.Fill(in, true);
        priv.Fill(in, true);
        CK_MECHANISM m{in.PickValueInArray(kMechanisms), nullptr, 0};
        CK_OBJECT_HANDLE a = 0, b = 0;
        f->C_GenerateKeyPair(s, &m, pub.entries.empty() ? nullptr : pub.entries.data(), pub.entries.size(),
                             priv.entries.empty() ? nullptr : priv.entries.data(), priv.entries.size(), &a, &b);
        break;
      }
      case 4: Crypto(in, s, false); break;
      case 5: Crypto(in, s, true); break;
      case 6: {
        std::vector<uint8_t> pin = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 20));
        if (in.ConsumeBool()) pin.assign({'2', '4', '6', '8', '1', '3', '5', '7'});
        f->C_Login(s, in.ConsumeBool() ? CKU_USER : in.ConsumeIntegral<CK_USER_TYPE>(), pin.empty() ? nullptr : pin.data(),
                   pin.size());
        break;
      }
      case 7: f->C_Logout(s); break;
      default: {
        Injected i;
        i.kind = static_cast<Injected::Kind>(in.ConsumeIntegralInRange<int>(0, 4));
        i.status = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : 0x8010001F;
        i.triesLeft = in.ConsumeIntegral<uint8_t>();
        w.manager.Inject(in.PickValueInArray(kCodes), i);
        break;
      }
    }
  }
  f->C_Finalize(nullptr);
  return 0;
}
