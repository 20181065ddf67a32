/*
 * Builds and maintains the emulated key's file system and PIN. BuildFiles lays out a fixed tree of
 * directories, an index, record directories and zero-filled per-slot name, key and certificate
 * files. FactoryState and WipeToFactory both rely on it. The PIN is kept only as a SHA-256 of a
 * fresh random salt followed by the PIN bytes: SetPin sets it and PinMatches compares it in
 * constant time. RecordOf gives bounds-checked access to one 12-byte record.
 */
#include "emulator/key_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "emulator/emu_crypto.h"

namespace qx::emu {
namespace {

// Writes big-endian, high byte first, as record fields store file identifiers.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

EmuFile Binary(size_t n, FileKind kind = FileKind::kBinary) {
  EmuFile f;
  f.kind = kind;
  f.data.assign(n, 0);
  return f;
}

void PinHash(const PinState& pin, const uint8_t* value, size_t n, uint8_t out[32]) {
  // The hash input is the salt followed by the PIN. The concatenation holds the PIN, so it is
  // wiped afterwards.
  ByteBuffer in(pin.salt.begin(), pin.salt.end());
  in.insert(in.end(), value, value + n);
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, EVP_sha256(), nullptr);
  Wipe(in.data(), in.size());
}

void BuildFiles(KeyState& s) {
  // Clearing first drops every file, including any outside the factory layout, so a rebuild leaves
  // exactly this tree.
  s.files.clear();
  s.files[kFileMaster] = EmuFile{FileKind::kDirectory, {}};
  s.files[kFileApplication] = EmuFile{FileKind::kDirectory, {}};
  s.files[kFilePinState] = Binary(kPinStateLength);
  s.files[kFileLabel] = Binary(kLabelLength);
  EmuFile index = Binary(12);
  // Index entries are 3 bytes each: the directory id, then the slot count. The third entry stays
  // zero, and four entries fill the 12 bytes.
  const uint16_t dirs[4] = {kDirSignature, kDirExchange, 0, kDirPinKeyset};
  for (int i = 0; i < 4; ++i) {
    if (!dirs[i]) continue;
    Put16(&index.data[i * 3], dirs[i]);
    index.data[i * 3 + 2] = kSlots;
  }
  s.files[kFileIndex] = index;
  for (int d = 0; d < 2; ++d) {
    bool exchange = d == 1;
    // d = 0 builds the signature directory and d = 1 the exchange one. Both point at the same name
    // file per slot, because NameFileOf ignores exchange.
    EmuFile dir{FileKind::kRecords, ByteBuffer(kSlots * kRecordLength, 0)};
    for (uint8_t slot = 0; slot < kSlots; ++slot) {
      // The static_asserts pin DirectoryRecord to the 12-byte layout, so the cast writes at
      // offsets 4, 6, 8 and 10. Flags and algorithm stay zero, so kRecInUse is not set.
      auto* rec = reinterpret_cast<DirectoryRecord*>(&dir.data[slot * kRecordLength]);
      Put16(rec->nameFile, NameFileOf(slot));
      Put16(rec->publicFile, PublicFileOf(exchange, slot));
      Put16(rec->privateFile, PrivateFileOf(exchange, slot));
      Put16(rec->certFile, CertFileOf(exchange, slot));
      s.files[NameFileOf(slot)] = Binary(kNameFileLength);
      s.files[PublicFileOf(exchange, slot)] = Binary(kPublicFileLength, FileKind::kPublicKey);
      // Private key files start with no bytes, unlike the fixed-size binary files.
      s.files[PrivateFileOf(exchange, slot)] = Binary(0, FileKind::kPrivateKey);
      s.files[CertFileOf(exchange, slot)] = Binary(kCertFileLength);
    }
    s.files[exchange ? kDirExchange : kDirSignature] = dir;
  }
  EmuFile pinDir{FileKind::kRecords, ByteBuffer(kSlots * kRecordLength, 0)};
  for (uint8_t slot = 0; slot < kSlots; ++slot) {
    uint8_t* rec = &pinDir.data[slot * kRecordLength];
    Put16(rec + 4, PinKeysetPublicOf(slot));
    Put16(rec + 6, PinKeysetPrivateOf(slot));
    Put16(rec + 10, PinKeysetNameOf(slot));
    s.files[PinKeysetPublicOf(slot)] = Binary(kPublicFileLength, FileKind::kPublicKey);
    s.files[PinKeysetPrivateOf(slot)] = Binary(0, FileKind::kPrivateKey);
    s.files[PinKeysetNameOf(slot)] = Binary(kNameFileLength);
  }
  s.files[kDirPinKeyset] = pinDir;
}

}  // namespace

KeyState FactoryState(const std::string& name, const std::string& serial) {
  KeyState s;
  s.name = name;
  s.serial = serial;
  BuildFiles(s);
  return s;
}

void WipeToFactory(KeyState& state) {
  // Private key bytes are cleansed before BuildFiles clears the map, so they do not linger in
  // released buffers.
  for (auto& [id, f] : state.files)
    if (f.kind == FileKind::kPrivateKey) Wipe(f.data.data(), f.data.size());
  BuildFiles(state);
}

bool SetPin(PinState& pin, const uint8_t* value, size_t n) {
  // On failure this returns false before the hash and the counter are touched. A fresh salt means
  // the same PIN gets a different hash each time it is set.
  if (!RandomBytes(pin.salt.data(), pin.salt.size())) return false;
  PinHash(pin, value, n, pin.hash.data());
  // Setting a PIN also refills the retry counter.
  pin.triesLeft = pin.maxTries;
  return true;
}

bool PinMatches(const PinState& pin, const uint8_t* value, size_t n) {
  uint8_t h[32];
  PinHash(pin, value, n, h);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  bool same = CRYPTO_memcmp(h, pin.hash.data(), 32) == 0;
  Wipe(h, sizeof h);
  return same;
}

bool ValidKeyName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

uint8_t* RecordOf(KeyState& state, uint16_t dir, uint8_t slot) {
  auto it = state.files.find(dir);
  if (it == state.files.end() || it->second.kind != FileKind::kRecords) return nullptr;
  size_t off = static_cast<size_t>(slot) * kRecordLength;
  // For example, slot 4 in a 48-byte directory gives off = 48, which is past the end, so the
  // function returns nullptr.
  if (off + kRecordLength > it->second.data.size()) return nullptr;
  return &it->second.data[off];
}

}  // namespace qx::emu
