#pragma once
// What the web tests share: the hosts' settings, the customer at the emulated key, the transaction
// of the documentation's first example with the lines the key shows for it, and the bank's server
// checking a signature with the openssl program, as docs/web.md tells it to.
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../cli/bounded_run.h"
#include "../cli/key_screen.h"
#include "../cli/transaction_page.h"

namespace qxtest {

// The user id of SM2 signatures, as docs/web.md gives it to the bank's server.
inline constexpr char kSm2Distid[] = "1234567812345678";

// The settings the hosts read ($QXUKEY_CONFIG from now on): the bank's address and further origins.
inline void WriteHostSettings(const SystemEnv& env, const std::string& bankUrl, const std::string& origins = "") {
  const std::string path = env.Path("QXUKeyConfig.ini");
  std::ofstream(path, std::ios::trunc) << "[VERSION]\nVALUE=test\n[BANK]\nURL=" << bankUrl << "\n[WEB]\nORIGINS="
                                       << origins << "\n[DEVICES]\nVIRTUAL=1\n";
  ::setenv("QXUKEY_CONFIG", path.c_str(), 1);
}

inline std::string Waiting(const std::string& key) {
  return JsonField(Run({Bin("qxukey-emu"), "status", key, "--json"}).out, "waiting");
}

// The customer types pin on the key's keypad once the key waits for it.
inline bool TypePin(const std::string& key, const std::string& pin) {
  return Eventually([&] { return Waiting(key) == "keypad-verify"; }) &&
         Run({Bin("qxukey-emu"), "keypad", key}, pin + "\n").exit == 0;
}

// The transfer of docs/transaction-xml.md, and what the key shows for it.
inline PageExample Transfer() {
  const std::vector<PageExample> all = TransactionPageExamples();
  return all.empty() ? PageExample{} : all.front();
}

// The key's screen shows the first four lines of the example.
inline bool KeyShows(const std::string& key, const PageExample& e) {
  const Pixels expected = Rendered(e.lines);
  return !expected.empty() && Eventually([&] { return ScreenOf(key) == expected; });
}

inline std::vector<uint8_t> FromBase64(const std::string& text) {
  std::vector<uint8_t> out(3 * (text.size() / 4) + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) return {};
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

// The certificate that key holds for container, as the bank keeps it from the customer's
// enrolment: read from the key with qxukey (not taken from an answer), into a file; empty on failure.
inline std::string EnrolledCertificate(const SystemEnv& env, const std::string& keyName, const std::string& container) {
  const std::string cert = env.Path("enrolled-" + keyName + "-" + container + ".der");
  if (Run({Bin("qxukey"), "--key", KeyId(keyName), "read-cert", container, "--out", cert}).exit != 0) return "";
  return cert;
}

// The bank's server: the signature checked with openssl over the document's UTF-8 bytes against the
// enrolled certificate, as docs/web.md tells it. What openssl printed, "Verified OK" when it holds.
inline std::string ServerVerifies(const SystemEnv& env, const std::string& cert, const std::string& algorithm,
                                  const std::string& signatureB64, const std::string& document) {
  const std::string pub = env.Path("server-pub.pem"), sig = env.Path("server-sig.bin"), doc = env.Path("server-doc.xml");
  WriteBytes(sig, FromBase64(signatureB64));
  WriteBytes(doc, std::vector<uint8_t>(document.begin(), document.end()));
  if (cert.empty() ||
      Run({"/usr/bin/openssl", "x509", "-inform", "der", "-in", cert, "-pubkey", "-noout", "-out", pub}).exit != 0)
    return "openssl could not read the certificate";
  std::vector<std::string> check = {"/usr/bin/openssl", "dgst"};
  if (algorithm == "sm2-sm3") {
    check.insert(check.end(), {"-sm3", "-sigopt", std::string("distid:") + kSm2Distid});
  } else {
    check.push_back("-sha256");
  }
  check.insert(check.end(), {"-verify", pub, "-signature", sig, doc});
  return Run(check).out;
}

}  // namespace qxtest
