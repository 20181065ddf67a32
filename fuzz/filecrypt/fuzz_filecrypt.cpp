// Any bytes as a protected file; the same bytes as a plain text written in both layouts and read back.
// Seeds: corpus/ (files made with qxukey-protect and the shipped keys).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filecrypt/file_crypt.h"
#include "filecrypt/protected_file_writer.h"
#include "support/encodings.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace {

const qx::ProtectedFileKeys& Keys() {
  static const qx::ProtectedFileKeys keys = [] {
    qx::KeySettings settings;
    std::string error;
    if (!qx::LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), settings, error)) std::abort();
    return qx::ProtectedFileKeys::FromSettings(settings);
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QXFileCrypt crypt(Keys());
  std::u16string text = u"x";
  std::u16string error;
  int rc = crypt.ReadProtectedData(data, size, text, error);
  if (rc == 0 && text != u"x") std::abort();  // a failed read leaves the text alone
  if (!error.empty() && (rc != 0 || error != kHashValueNotMatch)) std::abort();

  std::string plain(reinterpret_cast<const char*>(data), size);
  std::u16string expected;
  if (plain.empty() || plain.find('\0') != std::string::npos ||
      !qx::AnsiToWideText(plain, expected))
    return 0;
  for (auto layout : {qx::ProtectedLayout::kCurrent, qx::ProtectedLayout::kLegacy}) {
    qx::ByteBuffer file;
    std::string writeError;
    if (!qx::EncodeProtectedFile(plain, layout, Keys(), file, writeError)) continue;
    std::u16string back;
    if (crypt.ReadProtectedData(file.data(), file.size(), back, error) != 1 || back != expected) std::abort();
  }
  return 0;
}
