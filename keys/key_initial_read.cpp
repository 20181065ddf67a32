// The key's initial read: texts, containers and certificates into a freshly built context.
#include <algorithm>
#include <cstring>

#include "keys/key_operations.h"
#include "keys/key_ops_common.h"

namespace qx::keyops {
namespace {

constexpr uint32_t kKeyInformationRoom = 2000;
constexpr uint8_t kCertificateHeader = 4;

void ReadSerialText(CKeyContext& ctx) {
  uint8_t info[kKeyInformationRoom + 1] = {};
  uint32_t got = 0;
  if (ctx.UKey()->GetKeyInformation(info, kKeyInformationRoom, &got) != kOk) return;
  got = std::min(got, kKeyInformationRoom);
  // A key without identification answers sixteen 0xFF bytes.
  if (got >= 16 && std::all_of(info, info + 16, [](uint8_t b) { return b == 0xFF; })) return;
  info[got] = 0;
  char text[kTextField] = {};
  std::memcpy(text, info, strnlen(reinterpret_cast<const char*>(info), kTextField - 1));
  ctx.SetSerialText(text);
}

void ReadLabel(CKeyContext& ctx) {
  CUKey& key = *ctx.UKey();
  if (key.SelectFile(kLabelFile) != kOk) return;
  uint8_t label[kLabelMax + 1] = {};
  uint32_t got = 0;
  if (key.ReadBinary(0, kLabelMax, label, &got) != kOk) return;
  char text[kTextField] = {};
  std::memcpy(text, label, strnlen(reinterpret_cast<const char*>(label), kLabelMax));
  ctx.SetLabelText(text);
}

// Caches the certificate of pair; a certificate that cannot be read or is too long stays uncached.
void ReadCertificate(CUKey& key, KeyPairEntry& pair) {
  if (key.SelectFile(FileId(pair.certificateFile)) != kOk) return;
  uint8_t header[kCertificateHeader] = {};
  if (key.ReadBinaryInCipherMac(0, kCertificateHeader, header) != kOk) return;
  const uint32_t total = (header[2] << 8 | header[3]) + kCertificateHeader;
  if (total > kCertificateCacheSize) return;
  uint8_t cert[kCertificateCacheSize];
  for (uint32_t offset = 0; offset < total; offset += kFilePiece) {
    const auto piece = static_cast<uint8_t>(std::min(kFilePiece, total - offset));
    if (key.ReadBinaryInCipherMac(static_cast<uint16_t>(offset), piece, cert + offset) != kOk) return;
  }
  std::memcpy(pair.certificate, cert, total);
  pair.certificateLength = total;
}

// Step through both key directories; false when a command failed on the way.
bool ReadContainers(CKeyContext& ctx) {
  CUKey& key = *ctx.UKey();
  CGuardedEntryList& list = ctx.Containers();
  for (int i = 0; i < 2; ++i) {
    const uint32_t keySpec = i == 0 ? kKeySpecSignature : kKeySpecExchange;
    uint8_t dir[2];
    uint8_t count = 0;
    if (ReadDirectoryIndex(key, i, dir, &count) != kOk) return false;
    list.SetDirectoryId(i, dir);
    list.SetCapacity(count);
    for (uint32_t r = 1; r <= count; ++r) {
      uint8_t record[kRecordSize] = {};
      if (key.SelectFile(FileId(dir)) != kOk) return false;
      if (ReadRecordExact(key, static_cast<uint8_t>(r), record) != kOk) return false;
      if ((record[0] & kSlotInUse) == 0) continue;
      KeyPairEntry pair = PairFromRecord(record, keySpec);
      char name[kTextField];
      if (ReadNameFile(key, pair.nameFile, name) != kOk) return false;
      if (pair.certificatePresent) ReadCertificate(key, pair);
      std::lock_guard g(list.Lock());
      KeyEntry* c = list.Find(name);
      if (c == nullptr) c = list.Add(name, r - 1);
      if (c != nullptr) c->pairs.push_back(pair);
    }
  }
  return true;
}

}  // namespace

bool InitialRead(CKeyContext& ctx) {
  CUKey& key = *ctx.UKey();
  if (key.SelectFile(kMasterFile) != kOk || key.SelectFile(kApplicationDir) != kOk ||
      key.ExternalAuthenticate() != kOk)
    return false;
  ReadSerialText(ctx);
  ReadLabel(ctx);
  bool complete;
  {
    ModelRebuild rebuild(ctx);
    ctx.Containers().Clear();
    complete = ReadContainers(ctx);
  }

  uint8_t dir[2];
  uint8_t count = 0;
  if (ReadDirectoryIndex(key, 3, dir, &count) != kOk) return false;
  ctx.PinKeysets().SetDirectoryId(0, dir);
  ctx.PinKeysets().SetCapacity(count);
  return complete;
}

}  // namespace qx::keyops
