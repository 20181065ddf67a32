#pragma once
// The table of named character references used by the XML reader.
#include <cstddef>

namespace qx {

inline constexpr size_t kXmlEntityBucketCount = 130;
inline constexpr size_t kXmlEntityCount = 253;
extern const char* const kXmlEntityBuckets[kXmlEntityBucketCount];

}  // namespace qx
