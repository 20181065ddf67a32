// Operations on the key's containers, certificates, label and PIN keyset.
#include <algorithm>
#include <cstring>

#include "keys/cert_hooks.h"
#include "keys/key_operations.h"
#include "keys/key_ops_common.h"

namespace qx::keyops {
namespace {

constexpr uint32_t kRsaModulusMax = 256;
// The PIN keyset's blob, its length and exponent (four bytes each) before the modulus, goes in one
// protected write; a modulus that would not fit it is refused before anything is written.
constexpr uint32_t kPinKeyBlobHeader = 8;
constexpr uint32_t kPinKeyModulusMax = CUKey::kMaxProtectedData - kPinKeyBlobHeader;

// The certificates of the containers that a new container replaces leave the user's store.
void ForgetStoredCertificates(CKeyContext& ctx) {
  for (const KeyEntry& c : ctx.Containers().Snapshot()) {
    for (uint32_t spec : {kKeySpecSignature, kKeySpecExchange}) {
      for (const KeyPairEntry& p : c.pairs) {
        if (p.keySpec != spec || !p.certificatePresent || p.certificateLength == 0) continue;
        if (p.certificateLength > sizeof p.certificate) continue;
        ctx.CertHooks().DeleteReplacedCertificate(ctx.DevicePath(), p.certificate, p.certificateLength);
      }
    }
  }
}

}  // namespace

Status CreateContainer(CKeyContext& ctx, const char* name) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (name == nullptr) return kScardInvalidValue;
  const size_t length = NameLength(name);
  // The name and its NUL are written with one-byte lengths: a longer name would wrap and corrupt
  // the name file.
  if (length >= kNameMax) return kScardInvalidValue;

  ForgetStoredCertificates(ctx);
  CGuardedEntryList& list = ctx.Containers();
  ModelRebuild rebuild(ctx);
  list.Clear();
  CUKey& key = *ctx.UKey();
  for (int i = 0; i < 2; ++i) {
    uint8_t dir[2];
    uint8_t count = 0;
    Status r = ReadDirectoryIndex(key, i, dir, &count);
    if (r == kOk) r = key.SelectFile(FileId(dir));
    if (r != kOk) return r;
    list.SetDirectoryId(i, dir);
    list.SetCapacity(count);
    uint8_t record[kRecordSize];
    r = ReadRecordExact(key, 1, record);
    if (r != kOk) return r;
    record[0] = kSlotInUse;
    record[1] = record[2] = record[3] = 0;
    r = key.UpdateRecord(1, record, kRecordSize);
    if (r == kOk) r = WriteNameFile(key, record + 4, name, length);
    if (r != kOk) return r;
    std::lock_guard g(list.Lock());
    KeyEntry* c = list.Find(name);
    if (c == nullptr) c = list.Add(name, 0);
    if (c != nullptr) c->pairs.push_back(PairFromRecord(record, i == 0 ? kKeySpecSignature : kKeySpecExchange));
  }
  return kOk;
}

Status DeleteContainer(CKeyContext& ctx, const char* name) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (NameLength(name) == 0) return kOk;
  CGuardedEntryList& list = ctx.Containers();
  uint32_t index;
  {
    std::lock_guard g(list.Lock());
    KeyEntry* c = list.Find(name);
    if (c == nullptr) return kOk;
    index = c->index;
  }
  CUKey& key = *ctx.UKey();
  for (int i = 0; i < 2; ++i) {
    uint8_t dir[2];
    list.DirectoryId(i, dir);
    uint8_t record[kRecordSize];
    Status r = key.SelectFile(FileId(dir));
    if (r == kOk) r = ReadRecordExact(key, static_cast<uint8_t>(index + 1), record);
    if (r != kOk) return r;
    std::memset(record, 0, 4);
    r = key.UpdateRecord(static_cast<uint8_t>(index + 1), record, kRecordSize);
    if (r != kOk) return r;
  }
  list.Remove(name);
  return kOk;
}

Status EnumContainers(CKeyContext& ctx, uint32_t mode, uint32_t index, rec::ContainerInfo* out) {
  if (out == nullptr) return kScardInvalidValue;
  // No key command: the answer is the model's, which operations change under the list's lock.
  auto fromModel = [&]() -> std::optional<Status> {
    CGuardedEntryList& list = ctx.Containers();
    std::lock_guard g(list.Lock());
    if ((mode & 0xFF) != 0) {
      out->count = static_cast<uint32_t>(list.Count());
      return kOk;
    }
    KeyEntry* c = list.At(index);
    if (c == nullptr) return kScardNoKeyContainer;
    rec::ContainerInfo info{};
    std::memcpy(info.name, c->name, kTextField);
    if (const KeyPairEntry* p = c->Pair(kKeySpecSignature)) {
      info.sigKey = p->present && p->usable;
      info.sigCert = p->certificatePresent;
      info.sigKeyLength = p->keyLength;
      info.sigAlg = p->algorithm;
    }
    if (const KeyPairEntry* p = c->Pair(kKeySpecExchange)) {
      info.exKey = p->present && p->usable;
      info.exCert = p->certificatePresent;
      info.exKeyLength = p->keyLength;
      info.exAlg = p->algorithm;
    }
    *out = info;
    return kOk;
  };
  return AnswerQuery(
      ctx, [&] { return *fromModel(); }, [&] { return FromKnownModel(ctx, fromModel); });
}

Status GenRsaKeyPair(CKeyContext& ctx, const char* name, uint32_t keySpec, uint32_t bits, const Requester& who) {
  CCachedCardMutex guard(ctx.CardMutex());
  KeyEntry* c = nullptr;
  KeyPairEntry* p = nullptr;
  uint8_t ids[4];
  Status r = FindPairToGenerate(ctx, name, keySpec, &c, &p, ids);
  if (r == kOk) r = MayUseVerification(ctx, who);
  if (r != kOk) return r;
  CUKey& key = *ctx.UKey();
  ForgetPublicKey(ctx, *p);
  r = key.GenerateKeyPair(ids, bits);
  if (r == kOk) r = SelectDirectory(ctx, keySpec);
  if (r != kOk) return r;
  {
    std::lock_guard g(ctx.Containers().Lock());
    p->algorithm = keySpec == kKeySpecSignature ? kAlgRsaSign : kAlgRsaKeyx;
    p->privateSize = bits / 16 * 5;
    p->present = p->usable = true;
    p->keyLength = bits / 8;
    p->keyBits = bits;
  }
  return UpdatePairRecord(ctx, *c, *p);
}

Status ExportRsaPublicKey(CKeyContext& ctx, const char* name, uint32_t keySpec, rec::RsaPublicKey* out) {
  if (out == nullptr) return kScardInvalidValue;
  rec::RsaPublicKey k{};
  const Status r = AnswerPairQuery(
      ctx, name, keySpec, true,
      [&](KeyPairEntry& p) {
        CUKey& key = *ctx.UKey();
        Status st = key.SelectFile(FileId(p.publicFile));
        if (st != kOk) return st;
        uint8_t answer[kAnswerRoom] = {};
        uint32_t n = 0;
        st = key.ReadRsaPublicKey(FileId(p.publicFile), answer, &n, sizeof answer);
        if (st != kOk) return st;
        if (n < 4 || n - 4 > kRsaModulusMax) return kScardUnexpected;
        k.bits = (n - 4) * 8;
        std::memcpy(k.modulus, answer + 4, n - 4);
        std::lock_guard g(ctx.Containers().Lock());
        std::memcpy(p.rsaModulus, answer + 4, n - 4);
        p.rsaModulusLength = n - 4;
        return kOk;
      },
      [&](KeyPairEntry& p) -> std::optional<Status> {
        if (p.rsaModulusLength == 0) return std::nullopt;
        k.bits = p.rsaModulusLength * 8;
        std::memcpy(k.modulus, p.rsaModulus, p.rsaModulusLength);
        return kOk;
      });
  if (r != kOk) return r;
  k.exponent = 65537;  // the key answers only the modulus
  *out = k;
  return kOk;
}

Status WriteCertificate(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* certificate,
                        uint32_t length) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (keySpec == kKeySpecExchange) ctx.pinVerified.store(0);
  KeyEntry* c = nullptr;
  KeyPairEntry* p = nullptr;
  Status r = FindPair(ctx, name, keySpec, true, &c, &p);
  if (r != kOk) return r;
  // A certificate is cached whole or not at all; a longer one would be stored cut.
  if (certificate == nullptr || length == 0 || length > kCertificateCacheSize) return kScardInvalidValue;
  CUKey& key = *ctx.UKey();
  r = key.SelectFile(FileId(p->certificateFile));
  for (uint32_t offset = 0; r == kOk && offset < length; offset += kFilePiece) {
    const auto piece = static_cast<uint8_t>(std::min(kFilePiece, length - offset));
    r = key.UpdateBinaryInCipherMac(static_cast<uint16_t>(offset), certificate + offset, piece);
  }
  if (r == kOk) r = SelectDirectory(ctx, keySpec);
  if (r != kOk) return r;
  {
    std::lock_guard g(ctx.Containers().Lock());
    p->certificatePresent = true;
    std::memcpy(p->certificate, certificate, length);
    p->certificateLength = length;
  }
  return UpdatePairRecord(ctx, *c, *p);
}

Status ReadCertificate(CKeyContext& ctx, const char* name, uint32_t keySpec, uint8_t* out, uint32_t capacity,
                       uint32_t* outLength) {
  // No key command: the certificates were read with the key and are written through the model.
  auto fromModel = [&](KeyPairEntry& p) -> std::optional<Status> {
    std::lock_guard g(ctx.Containers().Lock());
    // A certificate that could not be read at start-up has no bytes to give.
    if (!p.certificatePresent || p.certificateLength == 0) return kScardNoSuchCertificate;
    if (out == nullptr || outLength == nullptr) return kScardInvalidValue;
    if (capacity < p.certificateLength) return kScardInsufficientBuffer;
    std::memcpy(out, p.certificate, p.certificateLength);
    *outLength = p.certificateLength;
    return kOk;
  };
  return AnswerPairQuery(
      ctx, name, keySpec, true, [&](KeyPairEntry& p) { return *fromModel(p); }, fromModel);
}

Status SetPinCipherKey(CKeyContext& ctx, const char* name, const uint8_t* modulus, uint32_t bits, uint32_t exponent) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (name == nullptr) return kScardInvalidValue;
  if (!SameText(name, kPinKeysetName)) return kOk;
  const uint32_t modulusLength = bits / 8;
  if (modulus == nullptr || modulusLength > kPinKeyModulusMax) return kScardInvalidValue;

  CUKey& key = *ctx.UKey();
  uint8_t dir[2];
  ctx.PinKeysets().DirectoryId(0, dir);
  uint8_t record[kRecordSize];
  Status r = key.SelectFile(FileId(dir));
  if (r == kOk) r = ReadRecordExact(key, 1, record);
  if (r != kOk) return r;
  record[0] = 0x00;
  record[1] = 0x0C;
  record[2] = 0xA4;
  record[3] = 0x00;
  r = key.UpdateRecord(1, record, kRecordSize);
  if (r != kOk) return r;

  // This record keeps its name file in bytes 10, 11 and its public key file in bytes 4, 5.
  char stored[kTextField];
  r = ReadNameFile(key, record + 10, stored);
  if (r != kOk) return r;
  if (!SameText(stored, kPinKeysetName)) {
    r = WriteNameFile(key, record + 10, name, NameLength(name));
    if (r != kOk) return r;
  }

  uint8_t blob[kPinKeyBlobHeader + kPinKeyModulusMax];
  PutBe32(blob, modulusLength + 4);
  PutBe32(blob + 4, exponent);
  std::memcpy(blob + kPinKeyBlobHeader, modulus, modulusLength);
  r = key.SelectFile(FileId(record + 4));
  if (r != kOk) return r;
  return key.UpdateBinaryInCipherMac(0, blob, static_cast<uint8_t>(kPinKeyBlobHeader + modulusLength));
}

Status SetLabel(CKeyContext& ctx, const char* text) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (text == nullptr) return kScardInvalidValue;
  CUKey& key = *ctx.UKey();
  Status r = key.SelectFile(kLabelFile);
  if (r != kOk) return r;
  const size_t length = NameLength(text);
  if (length > kLabelMax) return kScardUnexpected;
  uint8_t label[kLabelMax] = {};
  std::memcpy(label, text, length);
  r = key.UpdateBinary(0, label, kLabelMax);
  if (r != kOk) return r;
  ctx.SetLabelText(std::string(text, length).c_str());
  return kOk;
}

}  // namespace qx::keyops
