// Key pairs made on the key into a named container, as a bank's web enrolment makes them, and the
// key's random numbers.
#include <algorithm>
#include <cctype>

#include "pkcs11/api.h"
#include "pkcs11/module.h"
#include "pkcs11/text_fields.h"
#include "base/bytes.h"

namespace qx::p11::api {
namespace {

// What a key pair template may hold. The key decides the rest (PKCS#1 v1.5 only, exponent 65537,
// never extractable); attributes that only ask for what it does anyway are accepted.
bool PairAttribute(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_CLASS: case CKA_KEY_TYPE: case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_COPYABLE:
    case CKA_DESTROYABLE: case CKA_LABEL: case CKA_ID: case CKA_SUBJECT: case CKA_START_DATE: case CKA_END_DATE:
    case CKA_DERIVE: case CKA_ALLOWED_MECHANISMS: case CKA_MODULUS_BITS: case CKA_PUBLIC_EXPONENT:
    case CKA_ENCRYPT: case CKA_VERIFY: case CKA_VERIFY_RECOVER: case CKA_WRAP: case CKA_TRUSTED:
    case CKA_SENSITIVE: case CKA_EXTRACTABLE: case CKA_DECRYPT: case CKA_SIGN: case CKA_SIGN_RECOVER:
    case CKA_UNWRAP: case CKA_ALWAYS_AUTHENTICATE: case CKA_WRAP_WITH_TRUSTED:
      return true;
    default:
      return false;
  }
}

struct KeyPairRequest {
  std::string container;  // in the key's code page
  uint32_t keySpec = kKeySpecSignature;
  uint32_t bits = 0;
};

CK_RV Expect(const Template& t, CK_ATTRIBUTE_TYPE type, CK_ULONG wanted) {
  CK_ULONG v = 0;
  bool present = false;
  CK_RV rv = t.Ulong(type, v, present);
  if (rv != CKR_OK) return rv;
  return !present || v == wanted ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

// A boolean that, when given, must have the value the key gives it.
CK_RV Fixed(const Template& t, CK_ATTRIBUTE_TYPE type, bool value) {
  bool v = false, present = false;
  CK_RV rv = t.Bool(type, v, present);
  if (rv != CKR_OK) return rv;
  return !present || v == value ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

bool Flag(const Template& t, CK_ATTRIBUTE_TYPE type) {
  bool v = false, present = false;
  return t.Bool(type, v, present) == CKR_OK && present && v;
}

CK_RV ReadRequest(Module& m, const Template& pub, const Template& priv, KeyPairRequest& out) {
  for (const Template* t : {&pub, &priv}) {
    for (const CK_ATTRIBUTE* a : t->entries()) {
      if (!PairAttribute(a->type)) return CKR_ATTRIBUTE_TYPE_INVALID;
    }
  }
  // The key's pairs are known by IDs made from their public keys, the same in every program and
  // after every restart, which is how a certificate finds its keys; an ID of the caller's own would be
  // lost with the process, so it is refused rather than dropped.
  if (pub.Find(CKA_ID) != nullptr || priv.Find(CKA_ID) != nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_RV rv;
  if ((rv = Expect(pub, CKA_CLASS, CKO_PUBLIC_KEY)) != CKR_OK || (rv = Expect(priv, CKA_CLASS, CKO_PRIVATE_KEY)) != CKR_OK ||
      (rv = Expect(pub, CKA_KEY_TYPE, CKK_RSA)) != CKR_OK || (rv = Expect(priv, CKA_KEY_TYPE, CKK_RSA)) != CKR_OK)
    return rv;
  // Both keys live on the key; the private one is sensitive and stays there. CKA_PRIVATE may say
  // either: the private key never leaves the key, and its use waits for the keypad whatever it says.
  if ((rv = Fixed(pub, CKA_TOKEN, true)) != CKR_OK || (rv = Fixed(priv, CKA_TOKEN, true)) != CKR_OK ||
      (rv = Fixed(priv, CKA_SENSITIVE, true)) != CKR_OK || (rv = Fixed(priv, CKA_EXTRACTABLE, false)) != CKR_OK)
    return rv;
  CK_ULONG bits = 0;
  bool present = false;
  if ((rv = pub.Ulong(CKA_MODULUS_BITS, bits, present)) != CKR_OK) return rv;
  if (!present) return CKR_TEMPLATE_INCOMPLETE;
  if (bits != 1024 && bits != 2048) return CKR_ATTRIBUTE_VALUE_INVALID;
  out.bits = static_cast<uint32_t>(bits);
  if (const CK_ATTRIBUTE* e = pub.Find(CKA_PUBLIC_EXPONENT)) {
    std::vector<uint8_t> v = pub.Bytes(*e);
    v.erase(v.begin(), std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; }));
    if (v != std::vector<uint8_t>{0x01, 0x00, 0x01}) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // An exchange pair decrypts; a signature pair only signs.
  out.keySpec = (Flag(priv, CKA_DECRYPT) || Flag(priv, CKA_UNWRAP)) ? kKeySpecExchange : kKeySpecSignature;
  const CK_ATTRIBUTE* label = priv.Find(CKA_LABEL);
  if (label == nullptr) label = pub.Find(CKA_LABEL);
  if (label == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  std::vector<uint8_t> name = pub.Bytes(*label);
  std::string utf8(name.begin(), name.end());
  if (utf8.empty() || utf8.find('\0') != std::string::npos || !Utf8ToKeyText(utf8, m.settings.codePage, out.container) ||
      out.container.size() > kMaxContainerName)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  return CKR_OK;
}

// Container names compare as the manager compares them, without regard to case.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

CK_RV GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR pubTmpl,
                      CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl, CK_ULONG privCount, CK_OBJECT_HANDLE_PTR pubKey,
                      CK_OBJECT_HANDLE_PTR privKey) {
  return Guard([&](Module& m) -> CK_RV {
    if (mechanism == nullptr || pubKey == nullptr || privKey == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Session> s;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      s = m.SessionLocked(handle);
      if (!s) return CKR_SESSION_HANDLE_INVALID;
      if (!s->rw()) return CKR_SESSION_READ_ONLY;
      if (!s->token->loggedIn) return CKR_USER_NOT_LOGGED_IN;
    }
    if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    Template pub, priv;
    CK_RV rv = Template::Parse(pubTmpl, pubCount, pub);
    if (rv == CKR_OK) rv = Template::Parse(privTmpl, privCount, priv);
    if (rv != CKR_OK) return rv;
    KeyPairRequest req;
    if ((rv = ReadRequest(m, pub, priv, req)) != CKR_OK) return rv;

    const std::shared_ptr<Token> token = s->token;
    KeyRequests key(m.link(), token->key.keyId);
    std::vector<rec::ContainerInfo> containers;
    Outcome o = key.Containers(containers);
    if (!o.ok()) return m.Failed(token, o, Purpose::kGenerate);
    const bool exists = std::any_of(containers.begin(), containers.end(), [&](const rec::ContainerInfo& c) {
      return SameName(FieldText(c.name, sizeof c.name), req.container);
    });
    // The key holds one container a program can make, and making it empties the key first: a new name
    // goes only to a key that holds nothing. A name on the key gets a new pair in place of its own.
    if (!exists && !containers.empty()) return CKR_DEVICE_MEMORY;
    if (!exists) {
      o = key.CreateContainer(req.container);
      if (!o.ok()) return m.Failed(token, o, Purpose::kGenerate);
    }
    o = key.GenRsaKeyPair(req.container, req.keySpec, req.bits);
    if (!o.ok()) return m.Failed(token, o, Purpose::kGenerate);
    {
      std::lock_guard<std::mutex> lock(m.mu);
      token->objectsStale = true;
    }
    if ((rv = m.LoadObjects(token)) != CKR_OK) return rv;
    std::lock_guard<std::mutex> lock(m.mu);
    *pubKey = *privKey = CK_INVALID_HANDLE;
    for (const auto& [h, obj] : token->objects()) {
      if (!SameName(obj->container, req.container) || obj->keySpec != req.keySpec) continue;
      if (obj->cls == CKO_PUBLIC_KEY) *pubKey = h;
      if (obj->cls == CKO_PRIVATE_KEY) *privKey = h;
    }
    return (*pubKey != CK_INVALID_HANDLE && *privKey != CK_INVALID_HANDLE) ? CKR_OK : CKR_DEVICE_ERROR;
  });
}

CK_RV GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return Guard([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG) {
  return Guard([&](Module& m) -> CK_RV {
    std::lock_guard<std::mutex> lock(m.mu);
    return m.SessionLocked(handle) ? CKR_RANDOM_SEED_NOT_SUPPORTED : CKR_SESSION_HANDLE_INVALID;
  });
}

CK_RV GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG len) {
  return Guard([&](Module& m) -> CK_RV {
    std::shared_ptr<Session> s;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      s = m.SessionLocked(handle);
    }
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (out == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
    if (len == 0) return CKR_OK;
    Outcome o = KeyRequests(m.link(), s->token->key.keyId).Random(out, len);
    return o.ok() ? CKR_OK : m.Failed(s->token, o, Purpose::kRandom);
  });
}

}  // namespace qx::p11::api
