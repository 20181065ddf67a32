#include "scripted_manager.h"

#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/bytes.h"
#include "records/record_layout.h"
#include "records/requester_note.h"

namespace qxtest {
namespace {

using qx::client::Answer;
using qx::client::CallResult;
using qx::client::Request;
namespace rec = qx::rec;

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// A certificate of key for commonName, issued (and signed) by issuer.
std::vector<uint8_t> Certificate(EVP_PKEY* key, EVP_PKEY* issuer, const std::string& commonName) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_NAME* issuerName = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuerName, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test CA"), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuerName);
  X509_NAME_free(issuerName);
  X509_set_pubkey(x, key);
  X509_sign(x, issuer, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

EVP_PKEY* Issuer() {
  static EVP_PKEY* ca = EVP_RSA_gen(1024);
  return ca;
}

template <typename Body>
Body BodyOf(const Request& r) {
  Body b{};
  if (r.bytes().size() >= rec::kHeaderSize + sizeof b) std::memcpy(&b, r.bytes().data() + rec::kHeaderSize, sizeof b);
  return b;
}

void Dispatched(Answer& a, uint32_t result) {
  a.dispatchResult = result;
  a.raw.assign(rec::kAnswerCapacity, 0);
}

void Answered(Answer& a, const Request& r, qx::Status status, const void* body = nullptr, size_t n = 0) {
  a.dispatchResult = rec::kDispatchRan;
  a.raw.assign(r.bytes().begin(), r.bytes().begin() + rec::kHeaderSize);
  const auto* s = reinterpret_cast<const uint8_t*>(&status);
  a.raw.insert(a.raw.end(), s, s + sizeof status);
  const auto* b = static_cast<const uint8_t*>(body);
  if (n > 0) a.raw.insert(a.raw.end(), b, b + n);
}

class ScriptedLine : public qx::web::KeyLine {
 public:
  explicit ScriptedLine(ScriptedManager& m) : m_(m) {}
  CallResult Call(Request& request, Answer& answer, int) override { return m_.Call(request, answer); }

 private:
  ScriptedManager& m_;
};

}  // namespace

std::shared_ptr<ScriptedPair> ScriptedManager::RsaPair(const std::string& commonName) {
  auto p = std::make_shared<ScriptedPair>();
  p->key = Own(EVP_RSA_gen(1024));
  p->certificate = Certificate(p->key.get(), Issuer(), commonName);
  return p;
}

std::shared_ptr<ScriptedPair> ScriptedManager::Sm2Pair(const std::string& commonName) {
  auto p = std::make_shared<ScriptedPair>();
  p->key = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  p->certificate = Certificate(p->key.get(), Issuer(), commonName);
  return p;
}

ScriptedKey ScriptedManager::StandardKey(const std::string& name) {
  ScriptedKey k;
  k.keyId = "hid\\vid_0925&pid_1234\\emu&" + name;
  k.label = name;
  k.serial = "QXEMU" + name;
  k.containers = {{"QXUKEY-RSA", RsaPair(name + " RSA"), nullptr}, {"QXUKEY-SM2", Sm2Pair(name + " SM2"), nullptr}};
  return k;
}

ScriptedManager::ScriptedManager() { Reset(); }

void ScriptedManager::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  keys_ = {StandardKey("k1")};
  running = true;
  codes_.clear();
  injected_.clear();
  gates_.clear();
  atGate_.clear();
  shown_.clear();
  notes_.clear();
}

void ScriptedManager::PullKeys() {
  std::lock_guard<std::mutex> lock(mu_);
  keys_.clear();
}

qx::web::LineFactory ScriptedManager::Lines() {
  return [this] { return std::make_unique<ScriptedLine>(*this); };
}

void ScriptedManager::Inject(uint8_t code, Scripted answer) {
  std::lock_guard<std::mutex> lock(mu_);
  injected_[code].push_back(answer);
}

std::vector<uint8_t> ScriptedManager::Codes() {
  std::lock_guard<std::mutex> lock(mu_);
  return codes_;
}

int ScriptedManager::Count(uint8_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (uint8_t c : codes_) n += c == code;
  return n;
}

std::string ScriptedManager::Note(uint8_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  return notes_[code];
}

std::string ScriptedManager::Shown() {
  std::lock_guard<std::mutex> lock(mu_);
  return shown_;
}

void ScriptedManager::CloseGate(uint8_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  gates_.insert(code);
}

bool ScriptedManager::WaitAtGate(uint8_t code) {
  std::unique_lock<std::mutex> lock(mu_);
  // Bounded only against a test that is broken: the host reaches the gate at once.
  return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return atGate_[code] > 0; });
}

void ScriptedManager::OpenGate(uint8_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  gates_.erase(code);
  changed_.notify_all();
}

CallResult ScriptedManager::Call(Request& r, Answer& a) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint8_t code = r.code();
  codes_.push_back(code);
  if (gates_.count(code) != 0) {
    ++atGate_[code];
    changed_.notify_all();
    changed_.wait(lock, [&] { return gates_.count(code) == 0; });
    --atGate_[code];
  }
  if (!running) return CallResult::kNoManager;
  auto inj = injected_.find(code);
  if (inj != injected_.end() && !inj->second.empty()) {
    const Scripted s = inj->second.front();
    inj->second.pop_front();
    switch (s.kind) {
      case Scripted::Kind::kNoManager: return CallResult::kNoManager;
      case Scripted::Kind::kTimeout: return CallResult::kTimeout;
      case Scripted::Kind::kNoKey: Dispatched(a, rec::kDispatchNoKey); return CallResult::kAnswered;
      case Scripted::Kind::kReserved: Dispatched(a, rec::kDispatchReserved); return CallResult::kAnswered;
      case Scripted::Kind::kStatus: {
        const rec::TriesLeft t{s.triesLeft};
        Answered(a, r, s.status, &t, sizeof t);
        return CallResult::kAnswered;
      }
    }
  }

  if (code == rec::kEnumKeys) {
    const auto q = BodyOf<rec::ListQuery>(r);
    rec::KeyListInfo info{};
    if ((q.mode & 0xFF) != 0) {
      info.count = static_cast<uint32_t>(keys_.size());
    } else if (q.index < keys_.size()) {
      const ScriptedKey& k = keys_[q.index];
      qx::CopyToField(info.label, sizeof info.label, k.label);
      qx::CopyToField(info.keyId, sizeof info.keyId, k.keyId);
      qx::CopyToField(info.serial, sizeof info.serial, k.serial);
    }
    Answered(a, r, 0, &info, sizeof info);
    return CallResult::kAnswered;
  }

  const std::string keyId =
      qx::FieldText(reinterpret_cast<const char*>(r.bytes().data()) + offsetof(rec::RequestHeader, keyId), rec::kNameField);
  ScriptedKey* key = nullptr;
  for (ScriptedKey& k : keys_)
    if (keyId.empty() || k.keyId == keyId) {
      key = &k;
      break;
    }
  if (key == nullptr) {
    Dispatched(a, rec::kDispatchNoKey);
    return CallResult::kAnswered;
  }
  auto pairOf = [&](const char* name, uint32_t spec, qx::Status& st) -> ScriptedPair* {
    for (ScriptedContainer& c : key->containers) {
      if (c.name != name) continue;
      ScriptedPair* p = (spec == qx::kKeySpecSignature ? c.signature : c.exchange).get();
      st = p ? 0 : qx::kNoSuchKeyPair;
      return p;
    }
    st = qx::kScardNoKeyContainer;
    return nullptr;
  };

  switch (code) {
    case rec::kEnumContainers: {
      const auto q = BodyOf<rec::ListQuery>(r);
      rec::ContainerInfo info{};
      if ((q.mode & 0xFF) != 0) {
        info.count = static_cast<uint32_t>(key->containers.size());
      } else if (q.index < key->containers.size()) {
        const ScriptedContainer& c = key->containers[q.index];
        qx::CopyToField(info.name, sizeof info.name, c.name);
        info.sigKey = info.sigCert = c.signature != nullptr;
        info.exKey = info.exCert = c.exchange != nullptr;
      } else {
        Answered(a, r, qx::kScardNoKeyContainer);
        return CallResult::kAnswered;
      }
      Answered(a, r, 0, &info, sizeof info);
      return CallResult::kAnswered;
    }
    case rec::kReadCertificate: {
      const auto b = BodyOf<rec::ContainerKey>(r);
      qx::Status st = 0;
      const ScriptedPair* p = pairOf(b.name, b.keySpec, st);
      rec::CertificateOut out{};
      if (p != nullptr) {
        out.length = static_cast<uint32_t>(p->certificate.size());
        std::memcpy(out.cert, p->certificate.data(), p->certificate.size());
      }
      Answered(a, r, st, &out, sizeof out);
      return CallResult::kAnswered;
    }
    case rec::kShowTransaction: {
      const auto t = BodyOf<rec::TransactionText>(r);
      rec::ReadRequesterNote(r.bytes().data(), r.bytes().size(), rec::kHeaderSize + sizeof t, notes_[code]);
      shown_.assign(reinterpret_cast<const char*>(t.data), std::min<size_t>(t.length, sizeof t.data));
      Answered(a, r, 0);
      return CallResult::kAnswered;
    }
    case rec::kVerifyPin: {
      rec::ReadRequesterNote(r.bytes().data(), r.bytes().size(), rec::kHeaderSize + sizeof(rec::PinBlock), notes_[code]);
      const rec::TriesLeft t{key->triesLeft};
      Answered(a, r, 0, &t, sizeof t);
      return CallResult::kAnswered;
    }
    case rec::kRsaSign: {
      const auto b = BodyOf<rec::RsaData>(r);
      qx::Status st = 0;
      const ScriptedPair* p = pairOf(b.name, b.keySpec, st);
      rec::RsaResult out{};
      if (p != nullptr) {
        // PKCS#1 v1.5 type 1 over the bytes given, as the key pads them.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(p->key.get(), nullptr);
        size_t n = sizeof out.data;
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        st = EVP_PKEY_sign(ctx, out.data, &n, b.data, b.length) == 1 ? 0 : qx::kScardUnexpected;
        out.length = static_cast<uint32_t>(n);
        EVP_PKEY_CTX_free(ctx);
      }
      Answered(a, r, st, &out, sizeof out);
      return CallResult::kAnswered;
    }
    case rec::kEccSign: {
      const auto b = BodyOf<rec::EccData>(r);
      qx::Status st = 0;
      const ScriptedPair* p = pairOf(b.name, b.keySpec, st);
      rec::EccPoint out{};
      if (p != nullptr) {
        // The digest signed as it is, as the key does.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(p->key.get(), nullptr);
        unsigned char der[128];
        size_t n = sizeof der;
        EVP_PKEY_sign_init(ctx);
        if (EVP_PKEY_sign(ctx, der, &n, b.data, 32) == 1) {
          const unsigned char* q = der;
          ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(n));
          BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.first, 32);
          BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.second, 32);
          ECDSA_SIG_free(sig);
          out.bits = 256;
        } else {
          st = qx::kScardUnexpected;
        }
        EVP_PKEY_CTX_free(ctx);
      }
      Answered(a, r, st, &out, sizeof out);
      return CallResult::kAnswered;
    }
    case rec::kReserveKey:
    case rec::kReleaseKey:
      Answered(a, r, 0);
      return CallResult::kAnswered;
    default:
      return CallResult::kTimeout;  // the manager answers no code it does not know
  }
}

}  // namespace qxtest
