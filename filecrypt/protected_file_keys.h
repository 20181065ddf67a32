#pragma once
// The keys and masks of protected files, taken from the key settings file (never literals).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {
struct KeySettings;

// Files larger than this are refused before anything is read into memory.
inline constexpr size_t kMaxProtectedFileSize = 1024 * 1024;

inline constexpr char kProtectedFileMagic[] = "FileEncrypt_2_0_";
inline constexpr size_t kProtectedHeaderSize = 16;
inline constexpr size_t kProtectedDigestOffset = 16;
inline constexpr size_t kProtectedCipherOffset = 36;
static_assert(sizeof(kProtectedFileMagic) - 1 == kProtectedHeaderSize);
static_assert(kProtectedDigestOffset + 16 + 4 == kProtectedCipherOffset);

struct ProtectedFileKeys {
  std::array<uint8_t, 16> headerMask{};
  uint8_t legacyMask = 0;
  std::array<uint8_t, 16> tripleDesKey{};  // two-key triple DES, current layout
  std::array<uint8_t, 8> desKey{};         // single DES CBC-MAC, legacy layout

  ProtectedFileKeys() = default;
  ProtectedFileKeys(const ProtectedFileKeys&) = default;
  ProtectedFileKeys& operator=(const ProtectedFileKeys&) = default;
  ~ProtectedFileKeys();

  static ProtectedFileKeys FromSettings(const KeySettings& settings);
  // The keys of the process's key settings file; false (error set, naming no secret) when it is missing
  // or faulty.
  static bool FromProcessSettings(ProtectedFileKeys& out, std::string* error = nullptr);
};

}  // namespace qx
