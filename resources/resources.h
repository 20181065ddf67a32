#pragma once
// The program's built-in resources, found by type and number as the key code asks for them.
#include <cstddef>
#include <cstdint>

namespace qx {

inline constexpr const char* kResourceTypeDat = "Dat";
inline constexpr int kResourceFullWidthFont = 170;  // 22,136 glyphs x 32 bytes, GBK order
inline constexpr const char* kResourceTypeFont = "Font";
inline constexpr int kResourceHalfWidthFont = 816;  // 128 cells x 16 bytes

// Finds resource id of type (compared exactly); false, with *data = nullptr and *size = 0, when the
// program holds no such resource. The memory lives as long as the program.
bool FindResource(const char* type, int id, const uint8_t** data, size_t* size);

}  // namespace qx
