/*
 * Maps a resource type and number to a span of embedded bytes through a fixed table, so
 * FindResource is a plain linear search with no setup and no mutable state.
 */
#include <cstring>

#include "resources/resources.h"
#include "resources/embedded.h"

namespace qx {
namespace {

struct Entry {
  const char* type;
  int id;
  const uint8_t* begin;
  const uint8_t* end;
};

const Entry kEntries[] = {
    {kResourceTypeDat, kResourceFullWidthFont, qx_res_font16_begin, qx_res_font16_end},
    {kResourceTypeFont, kResourceHalfWidthFont, qx_res_font8_begin, qx_res_font8_end},
};

}  // namespace

bool FindResource(const char* type, int id, const uint8_t** data, size_t* size) {
  const uint8_t* foundData = nullptr;
  size_t foundSize = 0;
  if (type != nullptr) {
    for (const Entry& e : kEntries) {
      // An entry whose end does not lie past its begin counts as absent, so an empty embedded file
      // is reported as not found instead of a zero-size success.
      if (e.id == id && std::strcmp(e.type, type) == 0 && e.end > e.begin) {
        foundData = e.begin;
        foundSize = static_cast<size_t>(e.end - e.begin);
        break;
      }
    }
  }
  if (data) *data = foundData;
  if (size) *size = foundSize;
  return foundData != nullptr;
}

}  // namespace qx
