// Object management: finding the token's objects, reading their attributes, writing a certificate to
// its container and deleting a container.
#include <algorithm>

#include "pkcs11/api.h"
#include "pkcs11/module.h"

namespace qx::p11::api {
namespace {

// The session, looked up under the lock.
std::shared_ptr<Session> FindSession(Module& m, CK_SESSION_HANDLE handle) {
  std::lock_guard<std::mutex> lock(m.mu);
  return m.SessionLocked(handle);
}

// The session's object, its token's objects loaded first.
CK_RV FindObject(Module& m, const std::shared_ptr<Session>& s, CK_OBJECT_HANDLE handle,
                 std::shared_ptr<const Object>& out) {
  CK_RV rv = m.LoadObjects(s->token);
  if (rv != CKR_OK) return rv;
  std::lock_guard<std::mutex> lock(m.mu);
  out = s->token->FindObject(handle);
  return out ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

// Attributes a certificate to be written may carry; the key keeps only its value, the rest the module
// derives from it.
bool CertificateAttribute(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_CLASS: case CKA_CERTIFICATE_TYPE: case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE:
    case CKA_COPYABLE: case CKA_DESTROYABLE: case CKA_LABEL: case CKA_ID: case CKA_SUBJECT: case CKA_ISSUER:
    case CKA_SERIAL_NUMBER: case CKA_VALUE: case CKA_TRUSTED: case CKA_CERTIFICATE_CATEGORY: case CKA_CHECK_VALUE:
    case CKA_START_DATE: case CKA_END_DATE: case CKA_URL: case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
    case CKA_HASH_OF_ISSUER_PUBLIC_KEY: case CKA_JAVA_MIDP_SECURITY_DOMAIN: case CKA_NAME_HASH_ALGORITHM:
      return true;
    default:
      return false;
  }
}

CK_RV CheckCertificateTemplate(const Template& t, std::vector<uint8_t>& der, CertificateFields& fields) {
  for (const CK_ATTRIBUTE* a : t.entries()) {
    if (!CertificateAttribute(a->type)) return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  CK_ULONG cls = 0, type = 0;
  bool present = false, hasType = false, token = false, hasToken = false, priv = false, hasPriv = false;
  bool trusted = false, hasTrusted = false;
  CK_RV rv = t.Ulong(CKA_CLASS, cls, present);
  if (rv != CKR_OK) return rv;
  if (!present) return CKR_TEMPLATE_INCOMPLETE;
  // Only certificates can be stored: the key's own keys are made on it, and nothing else has a place.
  if (cls != CKO_CERTIFICATE) return CKR_ATTRIBUTE_VALUE_INVALID;
  if ((rv = t.Ulong(CKA_CERTIFICATE_TYPE, type, hasType)) != CKR_OK) return rv;
  if (!hasType) return CKR_TEMPLATE_INCOMPLETE;
  if (type != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
  if ((rv = t.Bool(CKA_TOKEN, token, hasToken)) != CKR_OK) return rv;
  if ((rv = t.Bool(CKA_PRIVATE, priv, hasPriv)) != CKR_OK) return rv;
  if ((rv = t.Bool(CKA_TRUSTED, trusted, hasTrusted)) != CKR_OK) return rv;
  // A certificate lives on the key, for everybody to read; the module has no session objects.
  if (!hasToken || !token || priv) return CKR_TEMPLATE_INCONSISTENT;
  if (trusted) return CKR_ATTRIBUTE_READ_ONLY;
  const CK_ATTRIBUTE* value = t.Find(CKA_VALUE);
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (value->ulValueLen > kMaxCertificate) return CKR_DEVICE_MEMORY;
  der = t.Bytes(*value);
  if (der.empty() || !ReadCertificate(der, fields)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // A certificate takes the ID of the key pair it certifies; another ID would be dropped, so it is refused.
  const CK_ATTRIBUTE* id = t.Find(CKA_ID);
  if (id != nullptr && t.Bytes(*id) != fields.keyId) return CKR_ATTRIBUTE_VALUE_INVALID;
  return CKR_OK;
}

// The key pair whose public key the certificate holds.
std::shared_ptr<const Object> PairOf(const Token& token, const CertificateFields& f) {
  for (const auto& [h, o] : token.objects()) {
    if (o->cls != CKO_PUBLIC_KEY) continue;
    if (o->alg == KeyAlg::kRsa && !f.rsaModulus.empty()) {
      const std::vector<uint8_t>* n = o->attrs.Find(CKA_MODULUS);
      if (n != nullptr && *n == f.rsaModulus) return o;
    }
    if (o->alg == KeyAlg::kSm2 && !f.ecPoint.empty()) {
      const std::vector<uint8_t>* p = o->attrs.Find(CKA_EC_POINT);
      if (p != nullptr && p->size() == f.ecPoint.size() + 2 && std::equal(f.ecPoint.begin(), f.ecPoint.end(), p->begin() + 2))
        return o;
    }
  }
  return nullptr;
}

// After a change on the key: the objects anew, and the handle of the one with that identity.
CK_RV Reload(Module& m, const std::shared_ptr<Token>& token) {
  {
    std::lock_guard<std::mutex> lock(m.mu);
    token->objectsStale = true;
  }
  return m.LoadObjects(token);
}

// Copying and changing: the key stores no attributes beside the values themselves.
CK_RV Unchangeable(Module& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                   CK_ULONG count) {
  std::shared_ptr<Session> s = FindSession(m, handle);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<const Object> o;
  CK_RV rv = FindObject(m, s, object, o);
  return rv != CKR_OK ? rv : CKR_ACTION_PROHIBITED;
}

}  // namespace

CK_RV CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
  return Guard([&](Module& m) -> CK_RV {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    Template t;
    CK_RV rv = Template::Parse(tmpl, count, t);
    if (rv != CKR_OK) return rv;
    std::shared_ptr<Session> s = FindSession(m, handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!s->rw()) return CKR_SESSION_READ_ONLY;
    std::vector<uint8_t> der;
    CertificateFields fields;
    if ((rv = CheckCertificateTemplate(t, der, fields)) != CKR_OK) return rv;
    if ((rv = m.LoadObjects(s->token)) != CKR_OK) return rv;
    std::shared_ptr<const Object> pair;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      pair = PairOf(*s->token, fields);
    }
    // The key keeps a certificate only beside the key pair it certifies.
    if (!pair) return CKR_ATTRIBUTE_VALUE_INVALID;
    Outcome o = KeyRequests(m.link(), s->token->key.keyId).WriteCertificate(pair->container, pair->keySpec, der);
    if (!o.ok()) return m.Failed(s->token, o, Purpose::kWrite);
    if ((rv = Reload(m, s->token)) != CKR_OK) return rv;
    std::lock_guard<std::mutex> lock(m.mu);
    for (const auto& [h, obj] : s->token->objects()) {
      if (obj->cls == CKO_CERTIFICATE && obj->container == pair->container && obj->keySpec == pair->keySpec) {
        *out = h;
        return CKR_OK;
      }
    }
    return CKR_DEVICE_ERROR;
  });
}

CK_RV CopyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                 CK_OBJECT_HANDLE_PTR out) {
  return Guard([&](Module& m) { return out == nullptr ? CKR_ARGUMENTS_BAD : Unchangeable(m, handle, object, tmpl, count); });
}

CK_RV DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object) {
  return Guard([&](Module& m) -> CK_RV {
    std::shared_ptr<Session> s = FindSession(m, handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    std::shared_ptr<const Object> o;
    CK_RV rv = FindObject(m, s, object, o);
    if (rv != CKR_OK) return rv;
    if (!s->rw()) return CKR_SESSION_READ_ONLY;
    // The key deletes whole containers only: a key pair goes when it is its container's only one,
    // with its certificate; a certificate alone cannot go.
    if (!o->destroyable) return CKR_ACTION_PROHIBITED;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      // Deleting takes the private key with it, even through the public one.
      if (!s->token->loggedIn) return CKR_USER_NOT_LOGGED_IN;
    }
    Outcome out = KeyRequests(m.link(), s->token->key.keyId).DeleteContainer(o->container);
    if (!out.ok()) return m.Failed(s->token, out, Purpose::kWrite);
    return Reload(m, s->token);
  });
}

CK_RV GetObjectSize(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  return Guard([&](Module& m) -> CK_RV {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Session> s = FindSession(m, handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    std::shared_ptr<const Object> o;
    CK_RV rv = FindObject(m, s, object, o);
    if (rv == CKR_OK) *size = CK_UNAVAILABLE_INFORMATION;
    return rv;
  });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return Guard([&](Module& m) -> CK_RV {
    std::shared_ptr<Session> s = FindSession(m, handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<const Object> o;
    CK_RV rv = FindObject(m, s, object, o);
    return rv != CKR_OK ? rv : o->attrs.Read(tmpl, count);
  });
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return Guard([&](Module& m) { return Unchangeable(m, handle, object, tmpl, count); });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return Guard([&](Module& m) -> CK_RV {
    std::shared_ptr<Session> s = FindSession(m, handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
      if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0) return CKR_ARGUMENTS_BAD;
    }
    {
      std::lock_guard<std::mutex> lock(m.mu);
      if (s->find.active) return CKR_OPERATION_ACTIVE;
    }
    CK_RV rv = m.LoadObjects(s->token);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.SessionLocked(handle) != s) return CKR_SESSION_CLOSED;
    if (s->find.active) return CKR_OPERATION_ACTIVE;
    FindOp f;
    for (const auto& [h, o] : s->token->objects()) {
      if (o->attrs.Matches(tmpl, count)) f.found.push_back(h);
    }
    f.active = true;
    s->find = std::move(f);
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount, CK_ULONG_PTR count) {
  return Guard([&](Module& m) -> CK_RV {
    std::lock_guard<std::mutex> lock(m.mu);
    std::shared_ptr<Session> s = m.SessionLocked(handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (count == nullptr || (objects == nullptr && maxCount != 0)) return CKR_ARGUMENTS_BAD;
    FindOp& f = s->find;
    if (!f.active) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    while (n < maxCount && f.next < f.found.size()) objects[n++] = f.found[f.next++];
    *count = n;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle) {
  return Guard([&](Module& m) -> CK_RV {
    std::lock_guard<std::mutex> lock(m.mu);
    std::shared_ptr<Session> s = m.SessionLocked(handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!s->find.active) return CKR_OPERATION_NOT_INITIALIZED;
    s->find = FindOp();
    return CKR_OK;
  });
}

}  // namespace qx::p11::api
