#include "keys/key_ops_common.h"

#include <strings.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace qx::keyops {

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

Status MayUseVerification(CKeyContext& ctx, const Requester& who) {
  return ctx.VerifiedByAnother(who.id) ? kScardSecurityViolation : kOk;
}

size_t NameLength(const char* name) { return name ? strnlen(name, kTextField) : 0; }

bool SameText(const char* a, const char* b) { return strncasecmp(a, b, kTextField) == 0; }

Status ReadExact(CUKey& key, uint16_t offset, uint8_t length, uint8_t* out) {
  uint32_t got = 0;
  Status r = key.ReadBinary(offset, length, out, &got);
  if (r != kOk) return r;
  return got == length ? kOk : kScardUnexpected;
}

Status ReadRecordExact(CUKey& key, uint8_t record, uint8_t* out) {
  uint32_t got = 0;
  Status r = key.ReadRecord(record, kRecordSize, out, &got);
  if (r != kOk) return r;
  return got == kRecordSize ? kOk : kScardUnexpected;
}

Status ReadNameFile(CUKey& key, const uint8_t file[2], char* name) {
  Status r = key.SelectFile(FileId(file));
  if (r != kOk) return r;
  uint8_t text[kNameMax + 1] = {};
  uint32_t got = 0;
  r = key.ReadBinary(0, kFilePiece, text, &got);
  if (r != kOk) return r;
  // The second piece is only needed when the first holds no end of the name.
  if (got == kFilePiece && std::memchr(text, 0, kFilePiece) == nullptr) {
    r = key.ReadBinary(kFilePiece, kNameMax - kFilePiece, text + kFilePiece, &got);
    if (r != kOk) return r;
  }
  text[kNameMax] = 0;
  std::memset(name, 0, kTextField);
  std::memcpy(name, text, strnlen(reinterpret_cast<const char*>(text), kNameMax));
  return kOk;
}

Status WriteNameFile(CUKey& key, const uint8_t file[2], const char* name, size_t length) {
  if (length >= kNameMax) return kScardInvalidValue;
  Status r = key.SelectFile(FileId(file));
  if (r != kOk) return r;
  uint8_t text[kNameMax + 1] = {};
  std::memcpy(text, name, length);
  const size_t total = length + 1;
  for (size_t offset = 0; offset < total; offset += kFilePiece) {
    const auto piece = static_cast<uint8_t>(std::min<size_t>(kFilePiece, total - offset));
    r = key.UpdateBinary(static_cast<uint16_t>(offset), text + offset, piece);
    if (r != kOk) return r;
  }
  return kOk;
}

Status ReadDirectoryIndex(CUKey& key, int slot, uint8_t id[2], uint8_t* count) {
  Status r = key.SelectFile(kDirectoryIndex);
  if (r != kOk) return r;
  uint8_t entry[3] = {};
  r = ReadExact(key, static_cast<uint16_t>(3 * slot), 3, entry);
  if (r != kOk) return r;
  id[0] = entry[0];
  id[1] = entry[1];
  *count = entry[2];
  return kOk;
}

KeyPairEntry PairFromRecord(const uint8_t record[12], uint32_t keySpec) {
  KeyPairEntry p;
  p.keySpec = keySpec;
  p.present = (record[0] & kPairPresent) != 0;
  p.usable = (record[0] & kPairUsable) != 0;
  p.certificatePresent = (record[0] & kCertificatePresent) != 0;
  p.algorithm = static_cast<uint16_t>(record[2] << 8 | record[3]);
  // Keys written by older tools store 1 and 2 for the two RSA pairs.
  if (p.algorithm == 1) p.algorithm = kAlgRsaKeyx;
  if (p.algorithm == 2) p.algorithm = kAlgRsaSign;
  std::memcpy(p.nameFile, record + 4, 2);
  std::memcpy(p.publicFile, record + 6, 2);
  std::memcpy(p.privateFile, record + 8, 2);
  std::memcpy(p.certificateFile, record + 10, 2);
  return p;
}

void RecordFromPair(const KeyPairEntry& pair, uint8_t record[12]) {
  record[0] = static_cast<uint8_t>(kSlotInUse | (pair.present ? kPairPresent : 0) | (pair.usable ? kPairUsable : 0) |
                                   (pair.certificatePresent ? kCertificatePresent : 0));
  record[1] = 0;
  record[2] = static_cast<uint8_t>(pair.algorithm >> 8);
  record[3] = static_cast<uint8_t>(pair.algorithm);
  std::memcpy(record + 4, pair.nameFile, 2);
  std::memcpy(record + 6, pair.publicFile, 2);
  std::memcpy(record + 8, pair.privateFile, 2);
  std::memcpy(record + 10, pair.certificateFile, 2);
}

Status FindPair(CKeyContext& ctx, const char* name, uint32_t keySpec, bool needPresent, KeyEntry** container,
                KeyPairEntry** pair) {
  if (name == nullptr) return kScardInvalidValue;
  std::lock_guard g(ctx.Containers().Lock());
  KeyEntry* c = ctx.Containers().Find(name);
  if (c == nullptr) return kScardNoKeyContainer;
  KeyPairEntry* p = c->Pair(keySpec);
  if (p == nullptr || (needPresent && !p->present)) return kNoSuchKeyPair;
  if (container) *container = c;
  *pair = p;
  return kOk;
}

Status FindPairToGenerate(CKeyContext& ctx, const char* name, uint32_t keySpec, KeyEntry** container,
                          KeyPairEntry** pair, uint8_t ids[4]) {
  Status r = FindPair(ctx, name, keySpec, false, container, pair);
  if (r != kOk) return r == kNoSuchKeyPair ? kScardNoKeyContainer : r;
  ids[0] = (*pair)->publicFile[0];
  ids[1] = (*pair)->publicFile[1];
  ids[2] = (*pair)->privateFile[0];
  ids[3] = (*pair)->privateFile[1];
  return kOk;
}

void ForgetPublicKey(CKeyContext& ctx, KeyPairEntry& pair) {
  std::lock_guard g(ctx.Containers().Lock());
  pair.rsaModulusLength = 0;
  pair.eccPublicKnown = false;
}

Status SelectDirectory(CKeyContext& ctx, uint32_t keySpec) {
  uint8_t dir[2];
  ctx.Containers().DirectoryId(DirectoryOf(keySpec), dir);
  return ctx.UKey()->SelectFile(FileId(dir));
}

Status UpdatePairRecord(CKeyContext& ctx, const KeyEntry& container, const KeyPairEntry& pair) {
  uint8_t record[kRecordSize];
  {
    std::lock_guard g(ctx.Containers().Lock());
    RecordFromPair(pair, record);
  }
  return ctx.UKey()->UpdateRecord(static_cast<uint8_t>(container.index + 1), record, kRecordSize);
}


}  // namespace qx::keyops
