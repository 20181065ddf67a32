// Operations with the key pairs inside the key: RSA, SM2, the symmetric command and random bytes.
#include <algorithm>
#include <cstring>

#include "keys/key_operations.h"
#include "keys/key_ops_common.h"

namespace qx::keyops {
namespace {

constexpr uint32_t kEccBits = 256;
constexpr uint32_t kEccValue = 32;
// The largest inputs whose commands fit one frame; C1 and C3 travel in front of the cipher text.
constexpr uint32_t kEccSignInputMax = CUKey::kMaxEccSignData;
constexpr uint32_t kEccEncryptInputMax = CUKey::kMaxEccPlain;
constexpr uint32_t kEccDecryptCipherMax = CUKey::kMaxEccCipher - 3 * kEccValue;
constexpr int kEccGenerateTries = 3;

using PsoCommand = Status (CUKey::*)(const uint8_t*, const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t);

// A private key's operation is asked by who (public-key operations pass nullptr).
Status RunPso(CKeyContext& ctx, const char* name, uint32_t keySpec, const Requester* who, PsoCommand command,
              const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t capacity, uint32_t* outLength,
              bool clearsPin) {
  // Nothing to work on, or more than the record's field: refused before anything waits for the key,
  // and a verification stays as it was.
  if (in == nullptr || inLength == 0 || inLength > kRsaInputMax || outLength == nullptr) return kScardInvalidValue;
  CCachedCardMutex guard(ctx.CardMutex());
  KeyPairEntry* p = nullptr;
  Status r = FindPair(ctx, name, keySpec, true, nullptr, &p);
  if (r == kOk && who != nullptr) r = MayUseVerification(ctx, *who);
  if (r != kOk) return r;
  uint8_t keyId[2];
  std::memcpy(keyId, who != nullptr ? p->privateFile : p->publicFile, 2);
  uint32_t n = 0;
  r = (ctx.UKey()->*command)(keyId, in, inLength, out, &n, capacity);
  if (r != kOk) return r;
  *outLength = n;
  if (clearsPin) ctx.VerificationEnded();
  return kOk;
}

// Big-endian 32-bit value followed by the given parts.
uint32_t WithBitCount(uint8_t* out, uint32_t bits) {
  PutBe32(out, bits);
  return 4;
}

bool ValidEccBits(uint32_t bits) { return bits != 0 && bits <= kEccBits && bits % 8 == 0; }

Status ReadEccPoint(CUKey& key, const uint8_t publicFile[2], uint8_t x[32], uint8_t y[32]) {
  uint8_t answer[kAnswerRoom] = {};
  uint32_t n = 0;
  Status r = key.ReadEccPublicKey(FileId(publicFile), answer, &n, sizeof answer);
  if (r != kOk) return r;
  if (n < 4 + 2 * kEccValue) return kScardUnexpected;
  std::memcpy(x, answer + 4, kEccValue);
  std::memcpy(y, answer + 4 + kEccValue, kEccValue);
  return kOk;
}

// SELECT the directory, set the pair to a present SM2 pair and store its record.
Status StoreEccPair(CKeyContext& ctx, uint32_t keySpec, KeyEntry& c, KeyPairEntry& p, const uint8_t x[32],
                    const uint8_t y[32]) {
  Status r = SelectDirectory(ctx, keySpec);
  if (r != kOk) return r;
  {
    std::lock_guard g(ctx.Containers().Lock());
    std::memcpy(p.eccX, x, kEccValue);
    std::memcpy(p.eccY, y, kEccValue);
    p.eccPublicKnown = true;
    p.algorithm = keySpec == kKeySpecSignature ? kAlgEccSign : kAlgEccKeyx;
    p.present = p.usable = true;
    p.privateSize = 32;
    p.keyBits = kEccBits;
    p.keyLength = 64;
  }
  return UpdatePairRecord(ctx, c, p);
}

}  // namespace

Status RsaPublicEncrypt(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* in, uint32_t inLength,
                        uint8_t* out, uint32_t capacity, uint32_t* outLength) {
  return RunPso(ctx, name, keySpec, nullptr, &CUKey::RsaEncipher, in, inLength, out, capacity, outLength, false);
}

Status RsaPrivateDecrypt(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* in, uint32_t inLength,
                         uint8_t* out, uint32_t capacity, uint32_t* outLength, const Requester& who) {
  return RunPso(ctx, name, keySpec, &who, &CUKey::RsaDecipher, in, inLength, out, capacity, outLength, false);
}

Status RsaSign(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* in, uint32_t inLength,
               uint8_t* out, uint32_t capacity, uint32_t* outLength, const Requester& who) {
  return RunPso(ctx, name, keySpec, &who, &CUKey::RsaComputeSignature, in, inLength, out, capacity, outLength, true);
}

Status RsaVerify(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* in, uint32_t inLength,
                 uint8_t* out, uint32_t capacity, uint32_t* outLength) {
  return RunPso(ctx, name, keySpec, nullptr, &CUKey::RsaVerifySignature, in, inLength, out, capacity, outLength,
                false);
}

Status GetRandom(CKeyContext& ctx, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* outLength) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (length > kRandomMax || out == nullptr || outLength == nullptr || capacity < length) return kScardInvalidValue;
  Status r = ctx.UKey()->GetChallenge(static_cast<uint8_t>(length), out);
  if (r != kOk) return r;
  *outLength = length;
  return kOk;
}

Status GenEccKeyPair(CKeyContext& ctx, const char* name, uint32_t keySpec, const Requester& who) {
  CCachedCardMutex guard(ctx.CardMutex());
  KeyEntry* c = nullptr;
  KeyPairEntry* p = nullptr;
  uint8_t ids[4];
  Status r = FindPairToGenerate(ctx, name, keySpec, &c, &p, ids);
  if (r == kOk) r = MayUseVerification(ctx, who);
  if (r != kOk) return r;
  CUKey& key = *ctx.UKey();
  uint8_t x[kEccValue] = {}, y[kEccValue] = {};
  auto leadingZeros = [](const uint8_t* v) { return std::all_of(v, v + 4, [](uint8_t b) { return b == 0; }); };
  ForgetPublicKey(ctx, *p);
  // Some keys hand out points whose coordinates start with four zero bytes; clients cannot use them.
  for (int attempt = 0; attempt < kEccGenerateTries; ++attempt) {
    r = key.GenerateEccKeyPair(ids);
    if (r == kOk) r = ReadEccPoint(key, p->publicFile, x, y);
    if (r != kOk) return r;
    if (!leadingZeros(x) && !leadingZeros(y)) break;
  }
  return StoreEccPair(ctx, keySpec, *c, *p, x, y);
}

Status ExportEccPublicKey(CKeyContext& ctx, const char* name, uint32_t keySpec, rec::EccPoint* out) {
  if (out == nullptr) return kScardInvalidValue;
  rec::EccPoint point{};
  const Status r = AnswerPairQuery(
      ctx, name, keySpec, false,
      [&](KeyPairEntry& p) {
        CUKey& key = *ctx.UKey();
        Status st = key.SelectFile(FileId(p.publicFile));
        if (st == kOk) st = ReadEccPoint(key, p.publicFile, point.first, point.second);
        if (st != kOk) return st;
        std::lock_guard g(ctx.Containers().Lock());
        std::memcpy(p.eccX, point.first, kEccValue);
        std::memcpy(p.eccY, point.second, kEccValue);
        p.eccPublicKnown = true;
        return kOk;
      },
      [&](KeyPairEntry& p) -> std::optional<Status> {
        if (!p.eccPublicKnown) return std::nullopt;
        std::memcpy(point.first, p.eccX, kEccValue);
        std::memcpy(point.second, p.eccY, kEccValue);
        return kOk;
      });
  if (r != kOk) return r;
  point.bits = kEccBits;
  *out = point;
  return kOk;
}

Status ImportEccKeyPair(CKeyContext& ctx, const char* name, uint32_t keySpec, uint32_t bits, const uint8_t x[32],
                        const uint8_t y[32], const uint8_t privateValue[32]) {
  CCachedCardMutex guard(ctx.CardMutex());
  KeyEntry* c = nullptr;
  KeyPairEntry* p = nullptr;
  Status r = FindPair(ctx, name, keySpec, false, &c, &p);
  if (r != kOk) return r;
  if (x == nullptr || y == nullptr || privateValue == nullptr || !ValidEccBits(bits)) return kScardInvalidValue;
  const uint32_t n = bits / 8;
  CUKey& key = *ctx.UKey();
  ForgetPublicKey(ctx, *p);

  uint8_t blob[4 + 2 * kEccValue];
  uint32_t len = WithBitCount(blob, bits);
  std::memcpy(blob + len, x, n);
  std::memcpy(blob + len + n, y, n);
  len += 2 * n;
  r = key.WriteEccKey(p->publicFile[0], p->publicFile[1], blob, static_cast<uint16_t>(len));
  if (r != kOk) return r;
  len = WithBitCount(blob, bits);
  std::memcpy(blob + len, privateValue, n);
  len += n;
  r = key.WriteEccKey(p->privateFile[0], p->privateFile[1], blob, static_cast<uint16_t>(len));
  Wipe(blob, sizeof blob);
  if (r != kOk) return r;

  uint8_t cx[kEccValue] = {}, cy[kEccValue] = {};
  std::memcpy(cx, x, n);
  std::memcpy(cy, y, n);
  r = StoreEccPair(ctx, keySpec, *c, *p, cx, cy);
  if (n != kEccValue) {
    // A shorter point lies in the key's file otherwise than the key gives it out: read it from there.
    std::lock_guard g(ctx.Containers().Lock());
    p->eccPublicKnown = false;
  }
  return r;
}

Status EccVerify(CKeyContext& ctx, const char* name, uint32_t keySpec, uint32_t bits, const uint8_t digest[32],
                 const uint8_t r[32], const uint8_t s[32], uint8_t* verified) {
  CCachedCardMutex guard(ctx.CardMutex());
  KeyPairEntry* p = nullptr;
  Status st = FindPair(ctx, name, keySpec, false, nullptr, &p);
  if (st != kOk) return st;
  if (digest == nullptr || r == nullptr || s == nullptr || verified == nullptr || !ValidEccBits(bits))
    return kScardInvalidValue;
  const uint32_t n = bits / 8;
  uint8_t data[8 + 3 * kEccValue];
  PutBe32(data, bits);
  PutBe32(data + 4, kEccValue);
  std::memcpy(data + 8, digest, kEccValue);
  std::memcpy(data + 8 + kEccValue, r, n);
  std::memcpy(data + 8 + kEccValue + n, s, n);
  uint8_t verdict = 0;
  st = ctx.UKey()->EccVerifySignature(p->publicFile, data, 8 + kEccValue + 2 * n, &verdict);
  if (st != kOk) return st;
  *verified = verdict;
  return kOk;
}

Status EccSign(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* data, uint32_t length,
               rec::EccPoint* out, const Requester& who) {
  if (data == nullptr || length == 0 || length > kEccSignInputMax || out == nullptr) return kScardInvalidValue;
  CCachedCardMutex guard(ctx.CardMutex());
  KeyPairEntry* p = nullptr;
  Status r = FindPair(ctx, name, keySpec, false, nullptr, &p);
  if (r == kOk) r = MayUseVerification(ctx, who);
  if (r != kOk) return r;
  uint8_t answer[kAnswerRoom] = {};
  uint32_t n = 0;
  r = ctx.UKey()->EccComputeSignature(p->privateFile, data, length, answer, &n, sizeof answer);
  if (r != kOk) return r;
  if (n < 2 * kEccValue) return kScardUnexpected;
  rec::EccPoint sig{};
  sig.bits = kEccBits;
  std::memcpy(sig.first, answer, kEccValue);
  std::memcpy(sig.second, answer + kEccValue, kEccValue);
  *out = sig;
  ctx.VerificationEnded();
  return kOk;
}

Status EccEncrypt(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* data, uint32_t length,
                  rec::EccCipher* out) {
  if (data == nullptr || length == 0 || length > kEccEncryptInputMax || out == nullptr) return kScardInvalidValue;
  CCachedCardMutex guard(ctx.CardMutex());
  KeyPairEntry* p = nullptr;
  Status r = FindPair(ctx, name, keySpec, false, nullptr, &p);
  if (r != kOk) return r;
  uint8_t cipher[96 + kEccEncryptInputMax] = {};
  uint32_t n = 0;
  r = ctx.UKey()->EccEncipher(p->publicFile, data, length, cipher, sizeof cipher, &n);
  if (r != kOk) return r;
  // A short answer leaves the output unset: that is no cipher text.
  if (n != 96 + length) return kScardUnexpected;
  rec::EccCipher c{};
  c.bits = kEccBits;
  std::memcpy(c.x, cipher, kEccValue);
  std::memcpy(c.y, cipher + 32, kEccValue);
  std::memcpy(c.digest, cipher + 64, kEccValue);
  c.cipherLength = length;
  std::memcpy(c.cipher, cipher + 96, length);
  *out = c;
  return kOk;
}

Status EccDecrypt(CKeyContext& ctx, const char* name, uint32_t keySpec, const rec::EccCipher& in, uint8_t* out,
                  uint32_t capacity, uint32_t* outLength, const Requester& who) {
  if (in.cipherLength == 0 || in.cipherLength > kEccDecryptCipherMax || out == nullptr || outLength == nullptr)
    return kScardInvalidValue;
  CCachedCardMutex guard(ctx.CardMutex());
  KeyPairEntry* p = nullptr;
  Status r = FindPair(ctx, name, keySpec, false, nullptr, &p);
  if (r == kOk) r = MayUseVerification(ctx, who);
  if (r != kOk) return r;
  uint8_t data[96 + kEccDecryptCipherMax];
  std::memcpy(data, in.x, kEccValue);
  std::memcpy(data + 32, in.y, kEccValue);
  std::memcpy(data + 64, in.digest, kEccValue);
  std::memcpy(data + 96, in.cipher, in.cipherLength);
  uint8_t plain[kAnswerRoom] = {};
  uint32_t n = 0;
  r = ctx.UKey()->EccDecipher(p->privateFile, data, 96 + in.cipherLength, plain, &n, sizeof plain);
  if (r == kOk && n > capacity) r = kScardInsufficientBuffer;
  if (r == kOk) {
    std::memcpy(out, plain, n);
    *outLength = n;
  }
  Wipe(plain, sizeof plain);
  return r;
}

Status SymmetricCrypt(CKeyContext& ctx, uint32_t selectorA, uint32_t selectorB, const uint8_t* key,
                      uint32_t keyLength, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t capacity,
                      uint32_t* outLength) {
  CCachedCardMutex guard(ctx.CardMutex());
  if ((keyLength != 8 && keyLength != 16) || key == nullptr || in == nullptr || inLength == 0 || out == nullptr ||
      capacity == 0 || outLength == nullptr || keyLength + inLength > CUKey::kMaxSymmetricInputs)
    return kScardInvalidValue;
  uint8_t answer[kAnswerRoom] = {};
  uint32_t n = 0;
  Status r = ctx.UKey()->SymmetricCipher(static_cast<uint8_t>(selectorB), static_cast<uint8_t>(selectorA), key,
                                         static_cast<uint8_t>(keyLength), in, static_cast<uint16_t>(inLength), answer,
                                         &n, sizeof answer);
  if (r == kOk && n > capacity) r = kScardInsufficientBuffer;
  if (r == kOk) {
    std::memcpy(out, answer, n);
    *outLength = n;
  }
  Wipe(answer, sizeof answer);
  return r;
}

}  // namespace qx::keyops
