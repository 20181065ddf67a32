#pragma once
// Everything a key keeps across unplugging: its files, its PIN and its identity. The layout of the
// file system is the key's own: the host finds the directories through the index file 5031.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/bytes.h"

namespace qx::emu {

inline constexpr uint16_t kFileMaster = 0x3F00;
inline constexpr uint16_t kFileApplication = 0x5000;
inline constexpr uint16_t kFilePinState = 0x5003;
inline constexpr uint16_t kFileLabel = 0x5004;
inline constexpr uint16_t kFileIndex = 0x5031;
inline constexpr uint16_t kDirSignature = 0x5032;
inline constexpr uint16_t kDirExchange = 0x5033;
inline constexpr uint16_t kDirPinKeyset = 0x5061;
inline constexpr uint8_t kSlots = 4;               // records per directory
inline constexpr size_t kRecordLength = 12;
inline constexpr size_t kLabelLength = 64;
inline constexpr size_t kNameFileLength = 256;
inline constexpr size_t kCertFileLength = 2048;
inline constexpr size_t kPublicFileLength = 272;   // 4 + 4 + 256 (RSA 2048) and the 68-byte SM2 form
inline constexpr size_t kPinStateLength = 8;
inline constexpr uint8_t kDefaultMaxTries = 6;

// File identifiers of slot s (0..3): one name file per slot, shared by the slot's two records.
inline uint16_t NameFileOf(uint8_t slot) { return static_cast<uint16_t>(0x5100 + slot); }
inline uint16_t PublicFileOf(bool exchange, uint8_t slot) { return static_cast<uint16_t>(0x5200 + (exchange ? 0x10 : 0) + slot); }
inline uint16_t PrivateFileOf(bool exchange, uint8_t slot) { return static_cast<uint16_t>(0x5300 + (exchange ? 0x10 : 0) + slot); }
inline uint16_t CertFileOf(bool exchange, uint8_t slot) { return static_cast<uint16_t>(0x5400 + (exchange ? 0x10 : 0) + slot); }
// The PIN keyset directory's record s: public key file (bytes 4-5), private key file (6-7), name
// file (10-11); bytes 8-9 are unused.
inline uint16_t PinKeysetPublicOf(uint8_t slot) { return static_cast<uint16_t>(0x5500 + slot); }
inline uint16_t PinKeysetPrivateOf(uint8_t slot) { return static_cast<uint16_t>(0x5510 + slot); }
inline uint16_t PinKeysetNameOf(uint8_t slot) { return static_cast<uint16_t>(0x5520 + slot); }

// Record of a container directory, as the host reads it.
struct DirectoryRecord {
  uint8_t flags;
  uint8_t zero;
  uint8_t algorithm[2];
  uint8_t nameFile[2];
  uint8_t publicFile[2];
  uint8_t privateFile[2];
  uint8_t certFile[2];
};
static_assert(sizeof(DirectoryRecord) == kRecordLength);
static_assert(offsetof(DirectoryRecord, algorithm) == 2);
static_assert(offsetof(DirectoryRecord, nameFile) == 4);
static_assert(offsetof(DirectoryRecord, certFile) == 10);

inline constexpr uint8_t kRecInUse = 0x08;
inline constexpr uint8_t kRecKeyPresent = 0x20;
inline constexpr uint8_t kRecKeyUsable = 0x40;
inline constexpr uint8_t kRecCertPresent = 0x80;

enum class FileKind : uint8_t {
  kDirectory = 0,  // 3F00, 5000: selectable, no content
  kBinary = 1,     // read and written with READ / UPDATE BINARY
  kRecords = 2,    // 12-byte records
  kPublicKey = 3,  // binary, holds a public key blob
  kPrivateKey = 4, // never leaves the key: neither read nor written with the binary commands
};

struct EmuFile {
  FileKind kind = FileKind::kBinary;
  ByteBuffer data;  // fixed size; records: count × 12
};

struct PinState {
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 32> hash{};  // SHA-256 of salt and PIN: the PIN itself is never stored
  uint8_t maxTries = kDefaultMaxTries;
  uint8_t triesLeft = kDefaultMaxTries;
};

struct KeyState {
  std::string name;
  std::string serial;  // the identification text answered by 80 F6
  std::map<uint16_t, EmuFile> files;
  PinState pin;
};

// A key straight from the factory: empty directories, empty label, PIN state flag 0; the PIN itself
// is set with SetPin.
KeyState FactoryState(const std::string& name, const std::string& serial);
// Restores files, label and PIN state flag to the factory layout, keeping name and serial.
void WipeToFactory(KeyState& state);

bool SetPin(PinState& pin, const uint8_t* value, size_t n);
bool PinMatches(const PinState& pin, const uint8_t* value, size_t n);

// Key names: 1 to 32 of A-Z a-z 0-9 _ - (they become socket and file names and device paths).
bool ValidKeyName(const std::string& name);

// The directory record of slot s in directory dir (nullptr when either is missing).
uint8_t* RecordOf(KeyState& state, uint16_t dir, uint8_t slot);

}  // namespace qx::emu
