#include "fourth_certificate.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "emulator/asym_keys.h"
#include "emulator/key_state.h"
#include "emulator/state_file.h"
#include "emulator/test_ca.h"

namespace qxbench {
namespace {

using namespace qx::emu;

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
};

template <typename T>
std::unique_ptr<T, Free> ReadPem(const std::string& path, T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
  FILE* f = std::fopen(path.c_str(), "rb");
  T* v = f ? read(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return std::unique_ptr<T, Free>(v);
}

}  // namespace

bool AddFourthCertificate(const std::string& folder, const std::string& keyName, std::string& error) {
  const std::string path = folder + "/" + keyName + ".key";
  KeyState state;
  if (!LoadStateFile(path, state, error)) return false;
  auto caKey = ReadPem<EVP_PKEY>(folder + "/" + kTestCaKeyFile, PEM_read_PrivateKey);
  auto caCert = ReadPem<X509>(folder + "/" + kTestCaCertFile, PEM_read_X509);
  qx::ByteBuffer pub, priv;
  if (!caKey || !caCert || !Sm2Generate(pub, priv)) {
    error = "no test CA or no SM2 key";
    return false;
  }
  std::unique_ptr<EVP_PKEY, Free> key(Sm2PrivateKey(priv));
  std::unique_ptr<X509, Free> cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench SM2 Exchange"), -1,
                             -1, 0);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  const bool issued = key && X509_set_version(cert.get(), 2) == 1 &&
                      X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) == 1 &&
                      X509_set_pubkey(cert.get(), key.get()) == 1 && X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0;
  const int len = issued ? i2d_X509(cert.get(), nullptr) : 0;
  uint8_t* record = RecordOf(state, kDirExchange, 1);
  if (len <= 0 || static_cast<size_t>(len) > 2000 || record == nullptr) {
    error = "cannot certify the SM2 exchange key";
    return false;
  }
  EmuFile& pubFile = state.files[PublicFileOf(true, 1)];
  std::fill(pubFile.data.begin(), pubFile.data.end(), 0);
  std::copy(pub.begin(), pub.end(), pubFile.data.begin());
  state.files[PrivateFileOf(true, 1)].data = priv;
  EmuFile& certFile = state.files[CertFileOf(true, 1)];
  std::fill(certFile.data.begin(), certFile.data.end(), 0);
  unsigned char* out = certFile.data.data();
  i2d_X509(cert.get(), &out);
  record[0] = kRecInUse | kRecKeyPresent | kRecKeyUsable | kRecCertPresent;
  record[2] = 0xBE;
  record[3] = 0x00;
  return SaveStateFile(path, state, error);
}

}  // namespace qxbench
