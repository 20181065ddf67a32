// The command layer reads its keys from the key settings file next to the program; the test binary
// does not stand there, so point it at the shipped file before any test runs.
#include <cstdlib>
#include <string>
#include "tests/paths/test_paths.h"

namespace {

const bool kKeySettingsSet = [] {
  ::setenv("QXUKEY_KEYS", (qxtest::SourcePath() + "/config/qxukey-keys.ini").c_str(), 0);
  return true;
}();

}  // namespace
