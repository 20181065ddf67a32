#pragma once
// Attribute values of one object and the standard's rules for reading and matching them; reading a
// caller's template for the objects the module makes.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkcs11/cryptoki.h"

namespace qx::p11 {

class AttributeSet {
 public:
  void Set(CK_ATTRIBUTE_TYPE type, const void* data, size_t n);
  void SetBytes(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& v) { Set(type, v.data(), v.size()); }
  void SetString(CK_ATTRIBUTE_TYPE type, const std::string& s) { Set(type, s.data(), s.size()); }
  void SetBool(CK_ATTRIBUTE_TYPE type, bool v);
  void SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG v);
  void SetUlongs(CK_ATTRIBUTE_TYPE type, const std::vector<CK_ULONG>& v);
  // The object has the attribute, but its value never leaves the key.
  void SetSensitive(CK_ATTRIBUTE_TYPE type);

  const std::vector<uint8_t>* Find(CK_ATTRIBUTE_TYPE type) const;
  bool Bool(CK_ATTRIBUTE_TYPE type) const;

  // C_GetAttributeValue: every entry is processed even when another fails. An unknown or sensitive
  // attribute, or a buffer too short, gets CK_UNAVAILABLE_INFORMATION as its length; the result is
  // CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID or CKR_BUFFER_TOO_SMALL (the first such
  // fault) or CKR_OK.
  CK_RV Read(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) const;
  // C_FindObjects: every entry names an attribute the object has, readable, with equal bytes.
  bool Matches(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const;

 private:
  std::map<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>> values_;
  std::set<CK_ATTRIBUTE_TYPE> sensitive_;
};

// A caller's template for an object to be made, checked once: no null value with a length, no
// attribute given twice.
class Template {
 public:
  static CK_RV Parse(const CK_ATTRIBUTE* tmpl, CK_ULONG count, Template& out);

  const CK_ATTRIBUTE* Find(CK_ATTRIBUTE_TYPE type) const;
  // CKR_ATTRIBUTE_VALUE_INVALID when the attribute is there with a value of the wrong size.
  CK_RV Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG& out, bool& present) const;
  CK_RV Bool(CK_ATTRIBUTE_TYPE type, bool& out, bool& present) const;
  std::vector<uint8_t> Bytes(const CK_ATTRIBUTE& a) const;
  const std::vector<const CK_ATTRIBUTE*>& entries() const { return entries_; }

 private:
  std::vector<const CK_ATTRIBUTE*> entries_;
};

}  // namespace qx::p11
