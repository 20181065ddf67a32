#include "scripted_manager.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "records/record_layout.h"
#include "base/bytes.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace qxtest {
namespace {

using namespace qx;
using client::Answer;
using client::CallResult;

size_t AnswerBodySize(uint8_t code) {
  switch (code) {
    case rec::kGetPinInfo: return sizeof(rec::PinInfo);
    case rec::kVerifyPin: return sizeof(rec::TriesLeft);
    case rec::kEnumContainers: return sizeof(rec::ContainerInfo);
    case rec::kExportRsaPublicKey: return sizeof(rec::RsaPublicKey);
    case rec::kReadCertificate: return sizeof(rec::CertificateOut);
    case rec::kRsaSign: case rec::kRsaPrivateDecrypt: return sizeof(rec::RsaResult);
    case rec::kEnumKeys: return sizeof(rec::KeyListInfo);
    case rec::kGetRandom: return sizeof(rec::Data256);
    case rec::kExportEccPublicKey: case rec::kEccSign: return sizeof(rec::EccPoint);
    default: return 0;
  }
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The body of a request, or nullptr when the request is too short for it.
template <typename Body>
bool BodyOf(const std::vector<uint8_t>& bytes, Body& out) {
  if (bytes.size() < rec::kMinRequest<Body>) return false;
  std::memcpy(&out, bytes.data() + rec::kHeaderSize, sizeof out);
  return true;
}

class Reply {
 public:
  Reply(const std::vector<uint8_t>& request, Answer& answer) : request_(request), answer_(answer) {}
  template <typename Body>
  void Send(Status st, const Body& body) {
    Send(st, &body, sizeof body);
  }
  void Send(Status st, const void* body = nullptr, size_t n = 0) {
    answer_.dispatchResult = rec::kDispatchRan;
    answer_.raw.assign(request_.begin(), request_.begin() + rec::kHeaderSize);
    const auto* s = reinterpret_cast<const uint8_t*>(&st);
    answer_.raw.insert(answer_.raw.end(), s, s + sizeof st);
    const size_t size = std::max(n, AnswerBodySize(request_[0]));
    answer_.raw.resize(rec::kAnswerBodyOffset + size, 0);
    if (n != 0) std::memcpy(answer_.raw.data() + rec::kAnswerBodyOffset, body, n);
  }
  void Dispatch(uint32_t result) {
    answer_.dispatchResult = result;
    answer_.raw.assign(rec::kAnswerCapacity, 0);
  }

 private:
  const std::vector<uint8_t>& request_;
  Answer& answer_;
};

FakeContainer* FindContainer(FakeKey& k, const char* field) {
  const std::string name = FieldText(field, rec::kNameField);
  for (FakeContainer& c : k.containers) {
    if (SameName(c.name, name)) return &c;
  }
  return nullptr;
}

// The pair a request names, or the status the key's operation answers.
FakePair* FindPair(FakeKey& k, const char* name, uint32_t keySpec, Status& st) {
  FakeContainer* c = FindContainer(k, name);
  if (c == nullptr) {
    st = kScardNoKeyContainer;
    return nullptr;
  }
  FakePair* p = keySpec == kKeySpecSignature ? &c->sig : keySpec == kKeySpecExchange ? &c->ex : nullptr;
  if (p == nullptr || !p->present) {
    st = kNoSuchKeyPair;
    return nullptr;
  }
  return p;
}

rec::ContainerInfo InfoOf(const FakeContainer& c) {
  rec::ContainerInfo info{};
  CopyToField(info.name, sizeof info.name, c.name);
  auto side = [](const FakePair& p, uint8_t& key, uint8_t& cert, uint32_t& length, uint16_t& alg, uint16_t rsaAlg,
                 uint16_t eccAlg) {
    key = p.present;
    cert = p.present && !p.certificate.empty();
    length = !p.present ? 0 : p.rsa ? static_cast<uint32_t>(EVP_PKEY_get_size(p.key.get())) : 64;
    alg = !p.present ? 0 : p.rsa ? rsaAlg : eccAlg;
  };
  side(c.sig, info.sigKey, info.sigCert, info.sigKeyLength, info.sigAlg, kAlgRsaSign, kAlgEccSign);
  side(c.ex, info.exKey, info.exCert, info.exKeyLength, info.exAlg, kAlgRsaKeyx, kAlgEccKeyx);
  return info;
}

bool RsaPrivate(EVP_PKEY* key, bool sign, const uint8_t* in, size_t n, rec::RsaResult& out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = sizeof out.data;
  bool ok = ctx != nullptr && (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            (sign ? EVP_PKEY_sign(ctx, out.data, &len, in, n) : EVP_PKEY_decrypt(ctx, out.data, &len, in, n)) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.length = static_cast<uint32_t>(len);
  return ok;
}

}  // namespace

ScriptedManager::ScriptedManager() {
  KeySettings settings;
  std::string error;
  if (LoadKeySettings(qxtest::SourcePath() + "/config/qxukey-keys.ini", settings, error))
    pinKey_ = settings.PinTransportKey();
}

void ScriptedManager::Reset(std::vector<FakeKey> keys) {
  std::lock_guard<std::mutex> lock(mu_);
  keys_ = std::move(keys);
  counts_.clear();
  injected_.clear();
  pinLengths.clear();
  running = true;
  keypadResult = kOk;
}

int ScriptedManager::Count(uint8_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_[code];
}

void ScriptedManager::Inject(uint8_t code, Injected answer) {
  std::lock_guard<std::mutex> lock(mu_);
  injected_[code] = answer;
}

void ScriptedManager::HoldKeypad() {
  std::lock_guard<std::mutex> lock(mu_);
  holdKeypad_ = true;
}

void ScriptedManager::ReleaseKeypad() {
  std::lock_guard<std::mutex> lock(mu_);
  holdKeypad_ = false;
  keypad_.notify_all();
}

void ScriptedManager::WaitForKeypad() {
  std::unique_lock<std::mutex> lock(mu_);
  keypad_.wait(lock, [&] { return keypadWaiting_ > 0; });
}

CallResult ScriptedManager::Call(client::Request& request, Answer& answer, int) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::vector<uint8_t>& b = request.bytes();
  if (!running) return CallResult::kNoManager;
  if (b.size() < rec::kHeaderSize) return CallResult::kTimeout;
  const uint8_t code = b[0];
  ++counts_[code];
  Reply reply(b, answer);
  auto inj = injected_.find(code);
  if (inj != injected_.end()) {
    Injected i = inj->second;
    injected_.erase(inj);
    switch (i.kind) {
      case Injected::Kind::kNoManager: return CallResult::kNoManager;
      case Injected::Kind::kTimeout: return CallResult::kTimeout;
      case Injected::Kind::kNoKey: reply.Dispatch(rec::kDispatchNoKey); return CallResult::kAnswered;
      case Injected::Kind::kReserved: reply.Dispatch(rec::kDispatchReserved); return CallResult::kAnswered;
      case Injected::Kind::kStatus: reply.Send(i.status, rec::TriesLeft{i.triesLeft}); return CallResult::kAnswered;
    }
  }
  if (code == rec::kEnumKeys) {
    rec::ListQuery q{};
    if (!BodyOf(b, q)) {
      reply.Send(kScardInvalidValue);
      return CallResult::kAnswered;
    }
    rec::KeyListInfo info{};
    if (q.mode & 0xFF) {
      info.count = static_cast<uint32_t>(keys_.size());
    } else if (q.index < keys_.size()) {
      const FakeKey& k = keys_[q.index];
      CopyToField(info.label, sizeof info.label, k.label.empty() ? "AKey" : k.label);
      CopyToField(info.keyId, sizeof info.keyId, k.keyId);
      CopyToField(info.serial, sizeof info.serial, k.serial);
    }
    reply.Send(kOk, info);
    return CallResult::kAnswered;
  }
  rec::RequestHeader h{};
  std::memcpy(&h, b.data(), sizeof h);
  const std::string keyId = FieldText(h.keyId, sizeof h.keyId);
  auto key = std::find_if(keys_.begin(), keys_.end(), [&](const FakeKey& k) { return keyId.empty() || k.keyId == keyId; });
  if (key == keys_.end()) {
    reply.Dispatch(rec::kDispatchNoKey);
    return CallResult::kAnswered;
  }
  FakeKey& k = *key;
  Status st = kOk;
  if (keypadWaiting_ > 0) return CallResult::kTimeout;
  switch (code) {
    case rec::kGetPinInfo: {
      rec::PinInfo p{};
      p.info0 = k.maxTries;
      p.triesLeft = k.triesLeft;
      p.defaultPinChanged = k.defaultPinChanged ? 1 : 0;
      reply.Send(kOk, p);
      break;
    }
    case rec::kVerifyPin: {
      rec::PinBlock block{};
      if (!BodyOf(b, block)) {
        reply.Send(kRefused);
        break;
      }
      rec::TriesLeft left{k.triesLeft};
      if (k.triesLeft == 0) {
        reply.Send(kScardChvBlocked, left);
        break;
      }
      if (block.length == 0) {
        pinLengths.push_back(0);
        ++keypadWaiting_;
        keypad_.notify_all();
        keypad_.wait(lock, [&] { return !holdKeypad_; });
        --keypadWaiting_;
        if (keypadResult == kOk) {
          k.verified = true;
          k.triesLeft = k.maxTries;
        }
        reply.Send(k.verified ? kOk : keypadResult, left);
        break;
      }
      uint8_t plain[48] = {};
      int n = 0;
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      bool ok = block.length % 8 == 0 && block.length <= 48 &&
                EVP_DecryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, pinKey_.data(), nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                EVP_DecryptUpdate(ctx, plain, &n, block.pin, static_cast<int>(block.length)) == 1;
      EVP_CIPHER_CTX_free(ctx);
      const size_t p = (static_cast<size_t>(plain[0]) << 8) | plain[1];
      if (!ok || p + 2 > block.length) {
        reply.Send(kRefused);
        break;
      }
      pinLengths.push_back(static_cast<uint32_t>(p));
      if (std::string(reinterpret_cast<char*>(plain) + 2, p) == k.pin) {
        k.verified = true;
        k.triesLeft = k.maxTries;
        reply.Send(kOk, rec::TriesLeft{k.triesLeft});
      } else {
        k.verified = false;
        --k.triesLeft;
        reply.Send(k.triesLeft == 0 ? kScardChvBlocked : kScardInvalidChv, rec::TriesLeft{k.triesLeft});
      }
      break;
    }
    case rec::kEnumContainers: {
      rec::ListQuery q{};
      BodyOf(b, q);
      rec::ContainerInfo info{};
      if (q.mode & 0xFF) info.count = static_cast<uint32_t>(k.containers.size());
      else if (q.index < k.containers.size()) info = InfoOf(k.containers[q.index]);
      else st = kScardNoKeyContainer;
      reply.Send(st, info);
      break;
    }
    case rec::kExportRsaPublicKey: case rec::kExportEccPublicKey: case rec::kReadCertificate: {
      rec::ContainerKey q{};
      BodyOf(b, q);
      FakePair* p = FindPair(k, q.name, q.keySpec, st);
      if (p == nullptr) {
        reply.Send(st);
      } else if (code == rec::kReadCertificate) {
        rec::CertificateOut c{};
        std::memcpy(c.cert, p->certificate.data(), p->certificate.size());
        c.length = static_cast<uint32_t>(p->certificate.size());
        reply.Send(p->certificate.empty() ? kScardNoSuchCertificate : kOk, c);
      } else if (code == rec::kExportRsaPublicKey && p->rsa) {
        rec::RsaPublicKey out{};
        std::vector<uint8_t> n = ScriptedManager::Modulus(p->key.get());
        out.bits = static_cast<uint32_t>(n.size() * 8);
        std::memcpy(out.modulus, n.data(), n.size());
        out.exponent = 65537;
        reply.Send(kOk, out);
      } else if (code == rec::kExportEccPublicKey && !p->rsa) {
        rec::EccPoint out{256, {}, {}};
        std::memcpy(out.first, p->point.data(), 32);
        std::memcpy(out.second, p->point.data() + 32, 32);
        reply.Send(kOk, out);
      } else {
        reply.Send(kScardUnexpected);
      }
      break;
    }
    case rec::kRsaSign: case rec::kRsaPrivateDecrypt: {
      rec::RsaData q{};
      BodyOf(b, q);
      FakePair* p = FindPair(k, q.name, q.keySpec, st);
      rec::RsaResult out{};
      if (p != nullptr && !k.verified) st = kScardSecurityViolation;
      if (p != nullptr && st == kOk && !RsaPrivate(p->key.get(), code == rec::kRsaSign, q.data, q.length, out))
        st = 0x80340008;
      if (code == rec::kRsaSign && st == kOk) k.verified = false;
      reply.Send(st, out);
      break;
    }
    case rec::kEccSign: {
      rec::EccData q{};
      BodyOf(b, q);
      FakePair* p = FindPair(k, q.name, q.keySpec, st);
      rec::EccPoint out{256, {}, {}};
      if (p != nullptr && !k.verified) st = kScardSecurityViolation;
      if (p != nullptr && st == kOk && q.length != 32) st = kScardInvalidValue;
      if (p != nullptr && st == kOk) {
        uint8_t rs[SHA512_DIGEST_LENGTH];
        SHA512(q.data, 32, rs);
        std::memcpy(out.first, rs, 32);
        std::memcpy(out.second, rs + 32, 32);
        k.verified = false;
      }
      reply.Send(st, out);
      break;
    }
    case rec::kGenRsaKeyPair: {
      rec::RsaKeyGen q{};
      BodyOf(b, q);
      FakeContainer* c = FindContainer(k, q.name);
      if (c == nullptr) st = kScardNoKeyContainer;
      else if (!k.verified) st = kScardSecurityViolation;
      else if (q.bits != 1024 && q.bits != 2048) st = 0x80340008;
      if (st == kOk) {
        FakePair& p = q.keySpec == kKeySpecSignature ? c->sig : c->ex;
        p.present = true;
        p.rsa = true;
        // Keys made once per process and handed out in turn: fresh to the module, quick to the tests.
        static int made = 0;
        p.key = ScriptedManager::RsaKey(50 + made++ % 4, static_cast<int>(q.bits));
      }
      reply.Send(st);
      break;
    }
    case rec::kCreateContainer: {
      rec::ContainerName q{};
      BodyOf(b, q);
      FakeContainer fresh;
      fresh.name = FieldText(q.name, sizeof q.name);
      // The key holds one container a program makes: it takes the first place.
      if (k.containers.empty()) k.containers.push_back(fresh);
      else k.containers[0] = fresh;
      reply.Send(kOk);
      break;
    }
    case rec::kWriteCertificate: {
      rec::CertificateData q{};
      BodyOf(b, q);
      FakePair* p = FindPair(k, q.name, q.keySpec, st);
      if (p != nullptr) p->certificate.assign(q.cert, q.cert + std::min<size_t>(q.certLength, sizeof q.cert));
      reply.Send(st);
      break;
    }
    case rec::kDeleteContainer: {
      rec::ContainerName q{};
      BodyOf(b, q);
      const std::string name = FieldText(q.name, sizeof q.name);
      k.containers.erase(std::remove_if(k.containers.begin(), k.containers.end(),
                                        [&](const FakeContainer& c) { return SameName(c.name, name); }),
                         k.containers.end());
      reply.Send(kOk);
      break;
    }
    case rec::kGetRandom: {
      rec::RandomLength q{};
      BodyOf(b, q);
      rec::Data256 out{};
      if (q.length > 32) st = kScardInvalidValue;
      else if (RAND_bytes(out.data, static_cast<int>(q.length)) == 1) out.length = q.length;
      reply.Send(st, out);
      break;
    }
    default:
      // Codes the module never sends go unanswered, as the manager leaves unknown codes.
      return CallResult::kTimeout;
  }
  return CallResult::kAnswered;
}

std::vector<uint8_t> ScriptedManager::Modulus(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  std::vector<uint8_t> out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

std::shared_ptr<EVP_PKEY> ScriptedManager::RsaKey(int index, int bits) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, std::shared_ptr<EVP_PKEY>> made;
  std::lock_guard<std::mutex> lock(mu);
  auto& k = made[{index, bits}];
  if (!k) k.reset(EVP_RSA_gen(bits), EVP_PKEY_free);
  return k;
}

std::vector<uint8_t> ScriptedManager::Certificate(EVP_PKEY* key, const std::string& commonName) {
  static std::shared_ptr<EVP_PKEY> issuer = RsaKey(99);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234 + static_cast<long>(commonName.size()));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("QXUKey Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_NAME* issuerName = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuerName, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test CA"), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuerName);
  X509_NAME_free(issuerName);
  X509_sign(x, issuer.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + std::max(len, 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

FakeKey ScriptedManager::StandardKey(const std::string& name) {
  FakeKey k;
  k.keyId = "hid\\vid_0925&pid_1234\\emu&" + name;
  k.label = "Key " + name;
  k.serial = "QXEMU0123456789-" + name;
  FakeContainer rsa;
  rsa.name = "QXUKEY-RSA";
  rsa.sig = FakePair{true, true, RsaKey(0), {}, {}};
  rsa.sig.certificate = Certificate(rsa.sig.key.get(), k.label + " Signature");
  rsa.ex = FakePair{true, true, RsaKey(1), {}, {}};
  rsa.ex.certificate = Certificate(rsa.ex.key.get(), k.label + " Exchange");
  FakeContainer sm2;
  sm2.name = "QXUKEY-SM2";
  static std::shared_ptr<EVP_PKEY> sm2Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
  unsigned char point[65];
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(sm2Key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
  sm2.sig.present = true;
  sm2.sig.rsa = false;
  std::memcpy(sm2.sig.point.data(), point + 1, 64);
  sm2.sig.certificate = Certificate(sm2Key.get(), k.label + " SM2 Signature");
  k.containers = {rsa, sm2};
  return k;
}

}  // namespace qxtest
