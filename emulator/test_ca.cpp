/*
 * Keeps a self-signed RSA 2048 test CA as two PEM files in a folder and uses it to fill a KeyState
 * with ready-made containers. LoadCa reads the pair or, when neither file exists, generates it and
 * writes it out; Issue builds and signs each certificate. PopulateTestContainers generates an RSA
 * signature pair and an RSA exchange pair in slot 0 and an SM2 signature pair in slot 1. For each
 * pair it writes the public blob, the private blob, the record flags and the DER certificate into
 * the state's files through StoreBlob, MarkRecord and StoreCert, and wipes the private key bytes
 * once they are stored or on failure.
 */
#include "emulator/test_ca.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "emulator/asym_keys.h"
#include "emulator/emu_crypto.h"
#include "emulator/state_file.h"

namespace qx::emu {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Copies the whole content of a memory BIO; returns empty text when the BIO holds nothing.
std::string BioText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// The context names both the issuer and the subject, which the subject key identifier and similar
// extensions need; the extension object is freed whether or not adding it succeeds.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, issued by (issuerCert, issuerKey); self-signed when issuerCert is null.
Cert Issue(EVP_PKEY* key, const std::string& commonName, X509* issuerCert, EVP_PKEY* issuerKey, bool ca,
           const char* keyUsage) {
  Cert cert(X509_new());
  // Version value 2 means an X.509 v3 certificate, which the extensions below require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // A 63-bit random serial stays positive and fits in eight bytes.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return nullptr;
  // Valid from one day before now until ten years ahead, in seconds: 10 × 365 × 86400.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("QXUKey Emulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // For a self-signed certificate the issuer name is the certificate's own subject, and the
  // extensions use the certificate as their own issuer.
  X509* issuer = issuerCert ? issuerCert : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1 || X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  if (!AddExtension(cert.get(), issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") ||
      !AddExtension(cert.get(), issuer, NID_key_usage, keyUsage) ||
      !AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash"))
    return nullptr;
  // Signed with issuerKey, which for a self-signed CA must be the certificate's own private key.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool LoadCa(const std::string& folder, Pkey& key, Cert& cert, std::string& error) {
  std::string keyPath = folder + "/" + kTestCaKeyFile;
  std::string certPath = folder + "/" + kTestCaCertFile;
  FILE* kf = std::fopen(keyPath.c_str(), "rb");
  FILE* cf = std::fopen(certPath.c_str(), "rb");
  // Both files are read only when both open; one file present without the other, or an unreadable
  // one, is reported as damaged and nothing is overwritten.
  if (kf && cf) {
    key.reset(PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr));
    cert.reset(PEM_read_X509(cf, nullptr, nullptr, nullptr));
  }
  if (kf) std::fclose(kf);
  if (cf) std::fclose(cf);
  if (key && cert) return true;
  if (kf || cf) {
    error = "test CA in " + folder + " is damaged (" + kTestCaKeyFile + ", " + kTestCaCertFile + ")";
    return false;
  }
  // First use of the folder: make the CA.
  ByteBuffer pub, der;
  if (!RsaGenerate(2048, pub, der)) {
    error = "cannot make the test CA key";
    return false;
  }
  // The DER private key is wiped as soon as it has been parsed.
  key.reset(RsaPrivateKey(der));
  Wipe(der.data(), der.size());
  if (!key) return false;
  cert = Issue(key.get(), "QXUKey Emulator Test CA", nullptr, key.get(), true, "critical,keyCertSign,cRLSign");
  if (!cert) {
    error = "cannot make the test CA certificate";
    return false;
  }
  // The key PEM goes through a secure-heap memory BIO, the certificate through a plain one.
  std::unique_ptr<BIO, BioFree> kb(BIO_new(BIO_s_secmem()));
  std::unique_ptr<BIO, BioFree> cb(BIO_new(BIO_s_mem()));
  if (!kb || !cb || PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cb.get(), cert.get()) != 1) {
    error = "cannot encode the test CA";
    return false;
  }
  std::string keyText = BioText(kb.get());
  // The key file is written first with mode 0600, then the certificate with 0644; the key text is
  // wiped after both attempts.
  bool ok = WriteFileAtomic(keyPath, keyText, 0600, error) && WriteFileAtomic(certPath, BioText(cb.get()), 0644, error);
  Wipe(keyText.data(), keyText.size());
  return ok;
}

// Big-endian: 0x1234 is stored as 12 34.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

bool StoreCert(KeyState& state, uint16_t certFile, X509* cert, std::string& error) {
  // The first call, with a null pointer, only measures the DER length; the certificate must fit
  // within both 2000 bytes and the existing file size.
  int len = i2d_X509(cert, nullptr);
  EmuFile& f = state.files[certFile];
  if (len <= 0 || static_cast<size_t>(len) > 2000 || static_cast<size_t>(len) > f.data.size()) {
    error = "certificate too large for the key";
    return false;
  }
  // The file is zeroed so that bytes of an earlier, longer certificate do not remain; the second
  // call writes from the start and counts as success only if it writes the measured length.
  std::fill(f.data.begin(), f.data.end(), 0);
  unsigned char* p = f.data.data();
  return i2d_X509(cert, &p) == len;
}

void StoreBlob(KeyState& state, uint16_t file, const ByteBuffer& blob) {
  EmuFile& f = state.files[file];
  // Private key files take the blob's exact size; other files keep their size, zero-filled, with
  // the blob cut to fit.
  if (f.kind == FileKind::kPrivateKey) {
    f.data = blob;
  } else {
    std::fill(f.data.begin(), f.data.end(), 0);
    std::memcpy(f.data.data(), blob.data(), std::min(blob.size(), f.data.size()));
  }
}

void SetName(KeyState& state, uint8_t slot, const std::string& name) {
  EmuFile& f = state.files[NameFileOf(slot)];
  std::fill(f.data.begin(), f.data.end(), 0);
  // At most size − 1 bytes are copied, so at least the last byte stays zero and ends the name.
  std::memcpy(f.data.data(), name.data(), std::min(name.size(), f.data.size() - 1));
}

void MarkRecord(KeyState& state, uint16_t dir, uint8_t slot, uint16_t algorithm) {
  uint8_t* rec = RecordOf(state, dir, slot);
  // Byte 0 holds the flags for a record in use with a key present and usable and a certificate
  // present; byte 1 is zero; bytes 2 and 3 hold the algorithm id.
  rec[0] = kRecInUse | kRecKeyPresent | kRecKeyUsable | kRecCertPresent;
  rec[1] = 0;
  Put16(rec + 2, algorithm);
}

// Generates one RSA 2048 pair in slot 0; exchange selects the key usage, the directory and the
// files. Nothing is written into the state unless the certificate was issued.
bool RsaPair(KeyState& state, bool exchange, const std::string& cn, X509* caCert, EVP_PKEY* caKey, std::string& error) {
  ByteBuffer pub, der;
  if (!RsaGenerate(2048, pub, der)) {
    error = "cannot generate an RSA key";
    return false;
  }
  Pkey key(RsaPrivateKey(der));
  Cert cert = key ? Issue(key.get(), cn, caCert, caKey, false,
                          exchange ? "critical,keyEncipherment,dataEncipherment" : "critical,digitalSignature,nonRepudiation")
                  : nullptr;
  if (!cert) {
    Wipe(der.data(), der.size());
    error = "cannot issue a certificate";
    return false;
  }
  StoreBlob(state, PublicFileOf(exchange, 0), pub);
  StoreBlob(state, PrivateFileOf(exchange, 0), der);
  Wipe(der.data(), der.size());
  MarkRecord(state, exchange ? kDirExchange : kDirSignature, 0, exchange ? 0xA400 : 0x2400);
  return StoreCert(state, CertFileOf(exchange, 0), cert.get(), error);
}

}  // namespace

// Only makes sure that the folder and the CA exist; the loaded key and certificate are released on
// return.
bool EnsureTestCa(const std::string& folder, std::string& error) {
  Pkey key;
  Cert cert;
  return EnsureStateFolder(folder, error) && LoadCa(folder, key, cert, error);
}

bool PopulateTestContainers(KeyState& state, const std::string& caFolder, const std::string& subject,
                            std::string& error) {
  Pkey caKey;
  Cert caCert;
  // Each certificate is issued by the folder's CA, with the subject plus a suffix as its common
  // name.
  if (!EnsureStateFolder(caFolder, error) || !LoadCa(caFolder, caKey, caCert, error)) return false;
  SetName(state, 0, kRsaContainerName);
  if (!RsaPair(state, false, subject + " Signature", caCert.get(), caKey.get(), error) ||
      !RsaPair(state, true, subject + " Exchange", caCert.get(), caKey.get(), error))
    return false;
  ByteBuffer pub, priv;
  if (!Sm2Generate(pub, priv)) {
    error = "cannot generate an SM2 key";
    return false;
  }
  // The SM2 pair follows the same issue-then-store order as RsaPair, but in slot 1 and with a
  // signature pair only.
  Pkey key(Sm2PrivateKey(priv));
  Cert cert = key ? Issue(key.get(), subject + " SM2 Signature", caCert.get(), caKey.get(), false,
                          "critical,digitalSignature,nonRepudiation")
                  : nullptr;
  if (!cert) {
    Wipe(priv.data(), priv.size());
    error = "cannot issue the SM2 certificate";
    return false;
  }
  SetName(state, 1, kSm2ContainerName);
  StoreBlob(state, PublicFileOf(false, 1), pub);
  StoreBlob(state, PrivateFileOf(false, 1), priv);
  Wipe(priv.data(), priv.size());
  MarkRecord(state, kDirSignature, 1, 0x3E00);
  return StoreCert(state, CertFileOf(false, 1), cert.get(), error);
}

}  // namespace qx::emu
