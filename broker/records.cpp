#include "broker/records.h"

#include <openssl/crypto.h>

#include "support/settings.h"
#include "ukey/secure_messaging.h"

namespace qx::rec {
namespace {

constexpr uint32_t kMaxPinCipher = 48;
constexpr uint32_t kMaxPin = 50;

bool BitsFit(uint32_t bits, size_t fieldBytes) { return (static_cast<uint64_t>(bits) + 7) / 8 <= fieldBytes; }

Status Fits(bool ok) { return ok ? kOk : kScardInvalidValue; }

}  // namespace

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

Status DecryptPinBlock(PinBlock& block, const uint8_t key[16]) {
  const uint32_t cipherLength = block.length;
  if (cipherLength == 0) return kOk;
  if (cipherLength % 8 != 0 || cipherLength > kMaxPinCipher) return kRefused;
  uint8_t plain[kMaxPinCipher];
  Status st = kRefused;
  if (TripleDesEcbDecrypt(key, block.pin, cipherLength, plain)) {
    const uint32_t pinLength = static_cast<uint32_t>(plain[0]) << 8 | plain[1];
    if (pinLength <= kMaxPin && pinLength <= cipherLength - 2) {
      std::memcpy(block.pin, plain + 2, pinLength);
      block.length = pinLength;
      st = kOk;
    }
  }
  Wipe(plain, sizeof plain);
  return st;
}

Status DecryptPinBlock(PinBlock& block) {
  if (block.length == 0) return kOk;
  const KeySettings* keys = ProcessKeySettings();
  if (keys == nullptr) return kRefused;
  std::array<uint8_t, 16> key = keys->PinTransportKey();
  Status st = DecryptPinBlock(block, key.data());
  Wipe(key.data(), key.size());
  return st;
}

Status FinishBody(PinBlock& b) { return DecryptPinBlock(b); }

Status FinishBody(PinChange& b) {
  // Both blocks or neither: a half-decrypted record must not reach an operation.
  PinChange copy = b;
  Status st = DecryptPinBlock(copy.oldPin);
  if (st == kOk) st = DecryptPinBlock(copy.newPin);
  if (st == kOk) b = copy;
  Wipe(&copy, sizeof copy);
  return st;
}

Status FinishBody(CertificateData& b) { return Fits(b.certLength <= sizeof b.cert); }
Status FinishBody(RsaData& b) { return Fits(b.length <= sizeof b.data); }
Status FinishBody(PinCipherKey& b) { return Fits(BitsFit(b.bits, sizeof b.modulus)); }
Status FinishBody(RandomLength& b) { return Fits(b.length <= 32); }
Status FinishBody(EccKeyPair& b) { return Fits(BitsFit(b.bits, sizeof b.x)); }
Status FinishBody(EccSignatureCheck& b) { return Fits(BitsFit(b.bits, sizeof b.r)); }
Status FinishBody(EccData& b) { return Fits(b.length <= sizeof b.data); }
Status FinishBody(SymmetricJob& b) { return Fits(b.keyLength <= sizeof b.key && b.inputLength <= sizeof b.input); }
Status FinishBody(EccCipherIn& b) { return Fits(b.cipherLength <= sizeof b.cipher); }
Status FinishBody(TransactionText& b) { return Fits(b.length <= sizeof b.data); }

Status PackRaw(const RequestHeader& header, Status status, const void* body, size_t bodySize, uint8_t* out,
               uint32_t* length) {
  const size_t total = kAnswerBodyOffset + bodySize;
  if (out == nullptr || length == nullptr || *length < total || (body == nullptr && bodySize != 0)) return kRefused;
  std::memcpy(out, &header, kHeaderSize);
  std::memcpy(out + kStatusOffset, &status, sizeof status);
  if (bodySize != 0) std::memcpy(out + kAnswerBodyOffset, body, bodySize);
  *length = static_cast<uint32_t>(total);
  return kOk;
}

}  // namespace qx::rec
