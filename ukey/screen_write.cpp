#include "ukey/screen_text.h"
#include "ukey/ukey.h"

namespace qx {
namespace {

DisplayBlockWriter KeyWriter(CUKey* key) {
  return [key](uint8_t page, uint8_t column, const uint8_t block[kDisplayBlockBytes]) {
    return key->WriteDisplayBlock(page, column, block);
  };
}

}  // namespace

Status WriteScreenLine(CUKey* key, const uint8_t* text, size_t length, int line) {
  if (key == nullptr) return kRefused;
  return WriteScreenLine(KeyWriter(key), text, length, line);
}

Status WriteFullScreen(CUKey* key, const uint8_t* text) {
  if (key == nullptr) return kRefused;
  return WriteFullScreen(KeyWriter(key), text);
}

}  // namespace qx
