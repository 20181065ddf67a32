// What the stores read out of a certificate.
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/certstore.h"
#include "base/bytes.h"

namespace qx::certstore {
namespace {

// Lets X509Ptr free a decoded certificate on every return path, including the rejection of
// trailing bytes in Decode.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null, empty or over-kMaxCertificate input is refused before OpenSSL parses it; d2i_X509 moves p
// past the bytes it consumed, which is how the check below tells that bytes followed the
// certificate.
X509Ptr Decode(const uint8_t* der, size_t len) {
  if (der == nullptr || len == 0 || len > kMaxCertificate) return nullptr;
  const unsigned char* p = der;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(len)));
  // Trailing bytes after the certificate are not part of it and not ours to accept.
  if (x && p != der + len) return nullptr;
  return x;
}

// ASN1_STRING_to_UTF8 allocates the converted text, which is copied and then freed; a failed
// conversion gives an empty string, the same as an empty value.
std::string Utf8(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

// Searching from -1 finds only the first entry of nid; an absent entry and an empty value both
// come back empty, so DisplayName moves on to its next choice either way.
std::string FirstEntry(const X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
}

std::string FirstAltEmail(X509* x) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return {};
  std::string r;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && r.empty(); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_EMAIL) r = Utf8(g->d.rfc822Name);
  }
  GENERAL_NAMES_free(names);
  return r;
}

// Values are joined unescaped, so a comma inside a value cannot be told from a separator; an
// attribute without a short name is written as its dotted OID, and a subject of CN then O gives
// "CN=Key, O=Lab".
std::string NameText(const X509_NAME* name) {
  std::string text;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    char oid[80];
    if (sn == nullptr) {
      OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
      sn = oid;
    }
    if (!text.empty()) text += ", ";
    text += sn;
    text += '=';
    text += Utf8(X509_NAME_ENTRY_get_data(e));
  }
  return text;
}

}  // namespace

std::string SubjectText(const uint8_t* der, size_t len) {
  X509Ptr x = Decode(der, len);
  return x ? NameText(X509_get_subject_name(x.get())) : std::string();
}

std::string DisplayName(const uint8_t* der, size_t len) {
  X509Ptr x = Decode(der, len);
  if (!x) return {};
  const X509_NAME* subject = X509_get_subject_name(x.get());
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string v = FirstEntry(subject, nid);
    if (!v.empty()) return v;
  }
  std::string email = FirstAltEmail(x.get());
  if (!email.empty()) return email;
  return NameText(subject);
}

std::string CertificateSha1(const uint8_t* der, size_t len) {
  X509Ptr x = Decode(der, len);
  if (!x) return {};
  unsigned char md[20];
  unsigned int n = 0;
  // The digest is taken over the caller's bytes, which Decode has just shown are exactly one
  // certificate.
  if (!EVP_Digest(der, len, md, &n, EVP_sha1(), nullptr) || n != sizeof md) return {};
  return ToHex(md, sizeof md);
}

}  // namespace qx::certstore
