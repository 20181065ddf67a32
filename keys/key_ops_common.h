#pragma once
// Helpers shared by the key operations: the key's files and directory records.
#include <cstddef>
#include <cstdint>

#include "keys/key_context.h"
#include "base/status.h"

namespace qx::keyops {

inline constexpr uint16_t kMasterFile = 0x3F00;
inline constexpr uint16_t kApplicationDir = 0x5000;
inline constexpr uint16_t kPinStateFile = 0x5003;
inline constexpr uint16_t kLabelFile = 0x5004;
inline constexpr uint16_t kDirectoryIndex = 0x5031;
inline constexpr uint8_t kRecordSize = 12;
inline constexpr uint32_t kNameMax = 255;  // a name file holds the name and its NUL in 256 bytes
inline constexpr uint32_t kFilePiece = 128;

// Directory record flags.
inline constexpr uint8_t kSlotInUse = 0x08;
inline constexpr uint8_t kPairPresent = 0x20;
inline constexpr uint8_t kPairUsable = 0x40;
inline constexpr uint8_t kCertificatePresent = 0x80;

// Room for any answer a command frame can carry.
inline constexpr size_t kAnswerRoom = CHidManager::kMaxAnswer;

inline uint16_t FileId(const uint8_t id[2]) { return static_cast<uint16_t>(id[0] << 8 | id[1]); }
inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Directory list index of a key spec: 0 for signature keys, 1 for exchange keys.
inline int DirectoryOf(uint32_t keySpec) { return keySpec == kKeySpecExchange ? 1 : 0; }

// Length of a text field's text (never reading past its 260 bytes).
size_t NameLength(const char* name);
bool SameText(const char* a, const char* b);

// READ BINARY / READ RECORD that insist on the whole requested length.
Status ReadExact(CUKey& key, uint16_t offset, uint8_t length, uint8_t* out);
Status ReadRecordExact(CUKey& key, uint8_t record, uint8_t* out);

// Reads the NUL-terminated name (up to 255 bytes) of the name file into a 260-byte field; selects it first.
Status ReadNameFile(CUKey& key, const uint8_t file[2], char* name);
// Writes name and its NUL into the name file in 128-byte pieces; selects it first. The name must be
// shorter than 255 bytes, so that its length and NUL fit the one-byte length of the writes.
Status WriteNameFile(CUKey& key, const uint8_t file[2], const char* name, size_t length);

// Reads directory index entry slot (0 signature, 1 exchange, 3 PIN keyset): identifier and record count.
Status ReadDirectoryIndex(CUKey& key, int slot, uint8_t id[2], uint8_t* count);

KeyPairEntry PairFromRecord(const uint8_t record[12], uint32_t keySpec);
void RecordFromPair(const KeyPairEntry& pair, uint8_t record[12]);

// Finds the container (kScardNoKeyContainer) and its pair of keySpec (kNoSuchKeyPair); with
// needPresent the pair's present flag must be set too (kNoSuchKeyPair).
Status FindPair(CKeyContext& ctx, const char* name, uint32_t keySpec, bool needPresent, KeyEntry** container,
                KeyPairEntry** pair);

// Finds the pair that a key generation fills (kScardNoKeyContainer when the container or the pair is
// missing) and the identifiers of its key files: public, then private.
Status FindPairToGenerate(CKeyContext& ctx, const char* name, uint32_t keySpec, KeyEntry** container,
                          KeyPairEntry** pair, uint8_t ids[4]);

// SELECT the directory of the key spec.
Status SelectDirectory(CKeyContext& ctx, uint32_t keySpec);
// UPDATE RECORD (index + 1) of the selected directory with the pair's record.
Status UpdatePairRecord(CKeyContext& ctx, const KeyEntry& container, const KeyPairEntry& pair);

// Wipes a buffer that held a secret.
void Wipe(void* p, size_t n);

}  // namespace qx::keyops
