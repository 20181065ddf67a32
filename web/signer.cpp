#include "web/signer.h"

#include "base/clock.h"
#include "keys/transaction_lines.h"
#include "support/encodings.h"
#include "web/catalog.h"
#include "web/requester.h"
#include "web/signature.h"

namespace qx::web {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// A document the manager would show as its title line alone tells the customer nothing.
bool ShowsFields(const std::string& document) {
  const TransactionLines lines =
      BuildTransactionLines(reinterpret_cast<const uint8_t*>(document.data()), document.size());
  return !(lines.size() == 1 && lines[0] == std::string(kTransactionTitleLine, kTransactionLineBytes));
}

bool FindCertificate(KeyLine& line, const CertificateRef& ref, CertificateEntry& found, std::string& keyId,
                     WebError& error) {
  if (!ref.bySha1) {
    std::string container;
    if (!Utf8ToAnsi(ref.container, container)) {
      error = ErrorOf(ErrorCode::kNoCertificate, "No key holds a container of that name.");
      return false;
    }
    std::vector<CertificateEntry> certs;
    const Reply r = ReadKeyCertificates(line, ref.keyId, certs);
    if (!r.ok()) {
      error = ReplyError(r, false);
      return false;
    }
    for (CertificateEntry& c : certs) {
      if (c.keySpec == ref.keySpec && SameName(c.container, container)) {
        found = std::move(c);
        keyId = ref.keyId;
        return true;
      }
    }
    error = ErrorOf(ErrorCode::kNoCertificate);
    return false;
  }
  std::vector<CatalogKey> keys;
  const Reply r = ReadCatalog(line, keys);
  if (!r.ok()) {
    error = ReplyError(r, false);
    return false;
  }
  bool busy = false;
  for (CatalogKey& k : keys) {
    busy = busy || k.busy;
    for (CertificateEntry& c : k.certificates) {
      if (c.facts.sha1 == ref.sha1) {
        found = std::move(c);
        keyId = k.key.keyId;
        return true;
      }
    }
  }
  // A key that another page holds may be the one: its certificates cannot be read until it is free.
  error = ErrorOf(busy ? ErrorCode::kKeyBusy : keys.empty() ? ErrorCode::kNoKey : ErrorCode::kNoCertificate);
  return false;
}

// Whether the manager still lists the key, once it has had the time to notice a removal.
bool StillPlugged(KeyLine& line, const std::string& keyId) {
  const uint64_t end = Clock().NowMs() + kRemovalSettlesMs;
  for (;;) {
    uint32_t count = 0;
    std::vector<KeyEntry> keys;
    if (!KeyCalls::ListKeys(line, count, &keys).ok()) return false;
    bool listed = false;
    for (const KeyEntry& k : keys) listed = listed || SameName(k.keyId, keyId);
    if (!listed) return false;
    if (Clock().NowMs() >= end) return true;
    Clock().SleepMs(100);
  }
}

// A key step that failed: a key that stopped answering and is no longer listed was pulled.
WebError KeyStepError(KeyLine& line, const std::string& keyId, const Reply& r) {
  if (r.kind == Reply::Kind::kStatus && (r.status == kScardUnexpected || r.status == kScardCommError)) {
    if (!StillPlugged(line, keyId)) return ErrorOf(ErrorCode::kKeyRemoved);
  }
  return ReplyError(r, true);
}

bool KeyInput(const WebRequest& request, const CertificateEntry& cert, std::vector<uint8_t>& rsaInput,
              std::array<uint8_t, 32>& sm2Input, WebError& error) {
  const KeyType wanted = request.algorithm == SignAlgorithm::kSm2Sm3 ? KeyType::kSm2 : KeyType::kRsa;
  if (cert.facts.keyType != wanted) {
    error = ErrorOf(ErrorCode::kBadRequest, cert.facts.keyType == KeyType::kSm2
                                              ? "The certificate's key is an SM2 key: sign with \"sm2-sm3\"."
                                              : "The certificate's key is an RSA key: sign with \"rsa-sha256\".");
    return false;
  }
  if (wanted == KeyType::kRsa) {
    rsaInput = RsaSha256Input(request.document);
    if (!rsaInput.empty()) return true;
  } else if (Sm2Input(cert.facts.sm2Point, request.document, sm2Input)) {
    return true;
  }
  error = ErrorOf(ErrorCode::kKeyError, "The document's digest could not be made.");
  return false;
}

}  // namespace

Reply KeyHold::Take(KeyLine& line, const std::string& keyId) {
  std::lock_guard<std::mutex> lock(m_);
  if (abandoned_) return Reply{Reply::Kind::kFailed, 0};
  KeyCalls key(line, keyId);
  const Reply r = key.Reserve();
  if (r.ok()) {
    held_ = true;
    keyId_ = keyId;
  }
  return r;
}

void KeyHold::Give(KeyLine& line) {
  std::lock_guard<std::mutex> lock(m_);
  if (!held_) return;
  KeyCalls key(line, keyId_);
  key.Release();
  held_ = false;
}

bool KeyHold::Abandoned() {
  std::lock_guard<std::mutex> lock(m_);
  return abandoned_;
}

void KeyHold::Abandon(KeyLine& line) {
  {
    std::lock_guard<std::mutex> lock(m_);
    abandoned_ = true;
  }
  Give(line);
}

WebError ReplyError(const Reply& reply, bool atKey) {
  switch (reply.kind) {
    case Reply::Kind::kOk: break;
    case Reply::Kind::kNoManager:
      if (atKey)
        return ErrorOf(ErrorCode::kKeyRemoved,
                     "The key manager ended during the signature, as it does when the last key is pulled out.");
      return ErrorOf(ErrorCode::kNoManager);
    case Reply::Kind::kNoKey: return ErrorOf(atKey ? ErrorCode::kKeyRemoved : ErrorCode::kNoKey);
    case Reply::Kind::kReserved: return ErrorOf(ErrorCode::kKeyBusy);
    // Before the customer is asked, a request waits only for the key's card mutex: another program
    // (or page) has the key, perhaps at its keypad.
    case Reply::Kind::kTimeout:
      if (atKey) return ErrorOf(ErrorCode::kKeyTimeout);
      return ErrorOf(ErrorCode::kKeyBusy, "The key did not answer in time: another program is using it.");
    case Reply::Kind::kFailed: return ErrorOf(ErrorCode::kKeyError, "The key manager's answer could not be read.");
    case Reply::Kind::kStatus: {
      WebError e;
      switch (reply.status) {
        case kScardCancelledByUser: e = ErrorOf(ErrorCode::kCancelledOnKey); break;
        case kScardTimeout: e = ErrorOf(ErrorCode::kKeyTimeout); break;
        case kScardChvBlocked: e = ErrorOf(ErrorCode::kPinLocked); break;
        case kScardInvalidChv: e = ErrorOf(ErrorCode::kPinWrong); break;
        default: e = ErrorOf(ErrorCode::kKeyError); break;
      }
      e.status = reply.status;
      return e;
    }
  }
  return ErrorOf(ErrorCode::kKeyError);
}

bool SignDocument(KeyLine& line, const WebRequest& request, const std::string& browser, KeyHold& hold,
                  const std::atomic<bool>& cancelled, SignResult& out, WebError& error) {
  out = SignResult{};
  if (!ShowsFields(request.document)) {
    error = ErrorOf(ErrorCode::kBadDocument);
    return false;
  }
  CertificateEntry cert;
  std::string keyId;
  if (!FindCertificate(line, request.certificate, cert, keyId, error)) return false;
  std::vector<uint8_t> rsaInput;
  std::array<uint8_t, 32> sm2Input{};
  if (!KeyInput(request, cert, rsaInput, sm2Input, error)) return false;
  if (cancelled) {
    error = ErrorOf(ErrorCode::kCancelled);
    return false;
  }

  const Reply reserved = hold.Take(line, keyId);
  if (!reserved.ok()) {
    error = hold.Abandoned() ? ErrorOf(ErrorCode::kCancelled) : ReplyError(reserved, false);
    return false;
  }
  KeyCalls key(line, keyId);
  key.SetRequesterNote(RequesterNote(request.origin, browser));
  // Every way out below gives the key back.
  auto fail = [&](WebError e) {
    hold.Give(line);
    error = std::move(e);
    return false;
  };
  Reply r = key.ShowTransaction(request.document);
  if (!r.ok()) return fail(KeyStepError(line, keyId, r));
  if (cancelled) return fail(ErrorOf(ErrorCode::kCancelled));

  uint32_t tries = 0;
  r = key.VerifyPinOnKeypad(tries);
  if (!r.ok()) {
    WebError e = KeyStepError(line, keyId, r);
    if (e.code == ErrorCode::kPinWrong || e.code == ErrorCode::kPinLocked) {
      e.triesLeft = static_cast<int>(tries);
      if (e.code == ErrorCode::kPinWrong && tries == 0) e.code = ErrorCode::kPinLocked;
      if (e.code == ErrorCode::kPinLocked) e.triesLeft = 0;
    }
    return fail(e);
  }
  if (cancelled) return fail(ErrorOf(ErrorCode::kCancelled));

  if (cert.facts.keyType == KeyType::kRsa) {
    r = key.RsaSign(cert.container, cert.keySpec, rsaInput, out.signature);
  } else {
    std::array<uint8_t, 64> rs{};
    r = key.EccSign(cert.container, cert.keySpec, sm2Input.data(), rs);
    if (r.ok()) out.signature = Sm2SignatureDer(rs);
  }
  if (!r.ok()) return fail(KeyStepError(line, keyId, r));
  hold.Give(line);
  // What goes back to the page verifies against the certificate the page named, or is not given.
  if (!VerifyDocumentSignature(cert.der, request.algorithm, request.document, out.signature)) {
    out.signature.clear();
    error = ErrorOf(ErrorCode::kKeyError, "The key's signature does not verify against the certificate.");
    return false;
  }
  out.certificate = std::move(cert.der);
  out.sha1 = cert.facts.sha1;
  out.keyId = keyId;
  return true;
}

}  // namespace qx::web
