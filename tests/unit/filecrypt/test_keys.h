#pragma once
// The shipped key settings, as the programs next to them use them.
#include <gtest/gtest.h>

#include <string>

#include "filecrypt/protected_file_keys.h"
#include "support/settings.h"

namespace qx::test {

inline const ProtectedFileKeys& ShippedKeys() {
  static const ProtectedFileKeys keys = [] {
    KeySettings settings;
    std::string error;
    bool ok = LoadKeySettings(QXUKEY_SOURCE_DIR "/config/qxukey-keys.ini", settings, error);
    EXPECT_TRUE(ok) << error;
    return ProtectedFileKeys::FromSettings(settings);
  }();
  return keys;
}

}  // namespace qx::test
