// What the key does not do. Public-key operations, digests and symmetric keys belong to the caller's
// own software; the module offers only what needs the key's private keys.
#include "pkcs11/api.h"
#include "pkcs11/module.h"

namespace qx::p11::api {
namespace {

CK_RV NotSupported() {
  return Guard([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

}  // namespace

CK_RV EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) { return NotSupported(); }
CK_RV Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
CK_RV DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
CK_RV VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
CK_RV VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }
CK_RV VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported(); }
CK_RV VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }
CK_RV WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported();
}
CK_RV UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                CK_OBJECT_HANDLE_PTR) {
  return NotSupported();
}
CK_RV DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                CK_OBJECT_HANDLE_PTR) {
  return NotSupported();
}

// Legacy functions: every call runs to its end before it returns.
CK_RV GetFunctionStatus(CK_SESSION_HANDLE) {
  return Guard([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; });
}
CK_RV CancelFunction(CK_SESSION_HANDLE) {
  return Guard([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; });
}

}  // namespace qx::p11::api
