#include "pkcs11/attributes.h"

#include <cstring>

namespace qx::p11 {
namespace {

// Attributes whose values have a fixed size: a template with another size is refused whole.
size_t FixedSize(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_COPYABLE: case CKA_DESTROYABLE: case CKA_DERIVE:
    case CKA_LOCAL: case CKA_ENCRYPT: case CKA_VERIFY: case CKA_VERIFY_RECOVER: case CKA_WRAP: case CKA_TRUSTED:
    case CKA_SENSITIVE: case CKA_EXTRACTABLE: case CKA_DECRYPT: case CKA_SIGN: case CKA_SIGN_RECOVER: case CKA_UNWRAP:
    case CKA_ALWAYS_AUTHENTICATE: case CKA_WRAP_WITH_TRUSTED: case CKA_ALWAYS_SENSITIVE: case CKA_NEVER_EXTRACTABLE:
      return sizeof(CK_BBOOL);
    case CKA_CLASS: case CKA_KEY_TYPE: case CKA_CERTIFICATE_TYPE: case CKA_MODULUS_BITS: case CKA_CERTIFICATE_CATEGORY:
    case CKA_JAVA_MIDP_SECURITY_DOMAIN: case CKA_NAME_HASH_ALGORITHM: case CKA_KEY_GEN_MECHANISM:
      return sizeof(CK_ULONG);
    default:
      return 0;
  }
}

}  // namespace

void AttributeSet::Set(CK_ATTRIBUTE_TYPE type, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  values_[type] = std::vector<uint8_t>(p, p + n);
  sensitive_.erase(type);
}

void AttributeSet::SetBool(CK_ATTRIBUTE_TYPE type, bool v) {
  const CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
  Set(type, &b, sizeof b);
}

void AttributeSet::SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { Set(type, &v, sizeof v); }

void AttributeSet::SetUlongs(CK_ATTRIBUTE_TYPE type, const std::vector<CK_ULONG>& v) {
  Set(type, v.data(), v.size() * sizeof(CK_ULONG));
}

void AttributeSet::SetSensitive(CK_ATTRIBUTE_TYPE type) {
  values_.erase(type);
  sensitive_.insert(type);
}

const std::vector<uint8_t>* AttributeSet::Find(CK_ATTRIBUTE_TYPE type) const {
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : &it->second;
}

bool AttributeSet::Bool(CK_ATTRIBUTE_TYPE type) const {
  const std::vector<uint8_t>* v = Find(type);
  return v != nullptr && v->size() == sizeof(CK_BBOOL) && (*v)[0] == CK_TRUE;
}

CK_RV AttributeSet::Read(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) const {
  CK_RV rv = CKR_OK;
  auto note = [&rv](CK_RV r) {
    if (rv == CKR_OK) rv = r;
  };
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = tmpl[i];
    if (sensitive_.count(a.type) != 0) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      note(CKR_ATTRIBUTE_SENSITIVE);
      continue;
    }
    const std::vector<uint8_t>* v = Find(a.type);
    if (v == nullptr) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      note(CKR_ATTRIBUTE_TYPE_INVALID);
      continue;
    }
    if (a.pValue == nullptr) {
      a.ulValueLen = v->size();
      continue;
    }
    if (a.ulValueLen < v->size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      note(CKR_BUFFER_TOO_SMALL);
      continue;
    }
    if (!v->empty()) std::memcpy(a.pValue, v->data(), v->size());
    a.ulValueLen = v->size();
  }
  return rv;
}

bool AttributeSet::Matches(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    const std::vector<uint8_t>* v = Find(a.type);
    if (v == nullptr || v->size() != a.ulValueLen) return false;
    if (!v->empty() && std::memcmp(v->data(), a.pValue, v->size()) != 0) return false;
  }
  return true;
}

CK_RV Template::Parse(const CK_ATTRIBUTE* tmpl, CK_ULONG count, Template& out) {
  out.entries_.clear();
  if (count != 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    if (a.pValue == nullptr && a.ulValueLen != 0) return CKR_ARGUMENTS_BAD;
    if (out.Find(a.type) != nullptr) return CKR_TEMPLATE_INCONSISTENT;
    const size_t size = FixedSize(a.type);
    if (size != 0 && a.ulValueLen != size) return CKR_ATTRIBUTE_VALUE_INVALID;
    out.entries_.push_back(&a);
  }
  return CKR_OK;
}

const CK_ATTRIBUTE* Template::Find(CK_ATTRIBUTE_TYPE type) const {
  for (const CK_ATTRIBUTE* a : entries_) {
    if (a->type == type) return a;
  }
  return nullptr;
}

CK_RV Template::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG& out, bool& present) const {
  const CK_ATTRIBUTE* a = Find(type);
  present = a != nullptr;
  if (!present) return CKR_OK;
  if (a->ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::memcpy(&out, a->pValue, sizeof out);
  return CKR_OK;
}

CK_RV Template::Bool(CK_ATTRIBUTE_TYPE type, bool& out, bool& present) const {
  const CK_ATTRIBUTE* a = Find(type);
  present = a != nullptr;
  if (!present) return CKR_OK;
  if (a->ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  const CK_BBOOL b = *static_cast<const CK_BBOOL*>(a->pValue);
  if (b != CK_TRUE && b != CK_FALSE) return CKR_ATTRIBUTE_VALUE_INVALID;
  out = b == CK_TRUE;
  return CKR_OK;
}

std::vector<uint8_t> Template::Bytes(const CK_ATTRIBUTE& a) const {
  const auto* p = static_cast<const uint8_t*>(a.pValue);
  return a.ulValueLen == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + a.ulValueLen);
}

}  // namespace qx::p11
