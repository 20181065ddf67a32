/*
 * Each test lists device paths through a FakeBackend that ScopedBackend installs for the test's
 * scope, then drives CHidEnumerater. GetKeyCount(1) rescans and returns how many keys were found,
 * GetKeyCount(0) returns the count from the last scan, and GetKeyInfo copies one record into a
 * CUKeyInfo and returns 1, or 0 for a missing record. The tests check which paths count as keys
 * and in what order, the identifier fields, out-of-range indexes, the path length limit, and that
 * a failed or repeated scan replaces the stored list.
 */
#include "transport/hid_enumerater.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/fake_key.h"

using qx::testing::FakeBackend;
using qx::testing::KeyPath;

namespace {

// The suffix appended to the built paths, so that they differ from a key path only in the parts
// under test.
const std::string kClass = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Reads a CUKeyInfo text field through qx::FieldText so it can be compared with a std::string.
std::string Field(const char* f) { return qx::FieldText(f, qx::kTextField); }

TEST(HidEnumerater, ListsOnlyKeysInDiscoveryOrderWithTheirIdentifiers) {
  // Only vid_0925 with pid_1234 is listed, in any letter case and in either order. Another vendor
  // or product, a missing pid, or a truncated pid are skipped, and the skipped paths must not
  // break the order of the listed ones.
  struct Case {
    std::string path;
    bool listed;
    const char* vendor;
    const char* product;
  } cases[] = {
      {KeyPath("a"), true, "0925", "1234"},
      {"\\\\?\\hid#vid_046d&pid_c52b#0003:046D:C52B.0001" + kClass, false, "", ""},
      {"\\\\?\\HID#VID_0925&PID_1234#0003:0925:1234.0004" + kClass, true, "0925", "1234"},
      {"\\\\?\\hid#vid_0925&pid_1235#emu&other-product" + kClass, false, "", ""},
      {"\\\\?\\hid#vid_0926&pid_1234#emu&other-vendor" + kClass, false, "", ""},
      {"\\\\?\\hid#vid_0925#emu&no-product" + kClass, false, "", ""},
      {"\\\\?\\hid#pid_1234&vid_0925#emu&swapped" + kClass, true, "0925", "1234"},
      {"vid_0925&pid_123", false, "", ""},
      {KeyPath("b"), true, "0925", "1234"},
  };
  FakeBackend backend;
  for (const Case& c : cases) backend.Add(c.path);
  qx::testing::ScopedBackend scoped(&backend);

  CHidEnumerater e;
  EXPECT_EQ(e.GetKeyCount(0), 0);  // nothing scanned yet
  std::vector<const Case*> expected;
  for (const Case& c : cases)
    if (c.listed) expected.push_back(&c);
  ASSERT_EQ(e.GetKeyCount(1), static_cast<int>(expected.size()));
  EXPECT_EQ(e.GetKeyCount(0), static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    CUKeyInfo info;
    // The 'x' bytes have no terminator, so the empty szSpare2 checked below shows that GetKeyInfo
    // writes the spare fields rather than leaving what the caller had.
    std::memset(info.szSpare2, 'x', 10);
    ASSERT_EQ(e.GetKeyInfo(static_cast<int>(i), &info), 1);
    EXPECT_EQ(Field(info.szDevicePath), expected[i]->path);  // in the letter case reported
    EXPECT_EQ(Field(info.szVendorId), expected[i]->vendor);
    EXPECT_EQ(Field(info.szProductId), expected[i]->product);
    EXPECT_EQ(Field(info.szSpare2), "");
    EXPECT_EQ(Field(info.szSpare3), "");
  }
}

// Lower-case hex is upper-cased before the comparison, so pid_12ab becomes 12AB, which differs
// from 1234, and only the second path is listed.
TEST(HidEnumerater, IdentifiersAreComparedAsUpperCasedText) {
  FakeBackend backend;
  backend.Add("\\\\?\\hid#vid_0925&pid_12ab#emu&x" + kClass);
  backend.Add(KeyPath("lower"));
  qx::testing::ScopedBackend scoped(&backend);
  CHidEnumerater e;
  ASSERT_EQ(e.GetKeyCount(1), 1);
  CUKeyInfo info;
  ASSERT_EQ(e.GetKeyInfo(0, &info), 1);
  EXPECT_EQ(Field(info.szDevicePath), KeyPath("lower"));
}

TEST(HidEnumerater, IndexesBeyondTheLastRecordLeaveTheInfoUntouched) {
  FakeBackend backend;
  backend.Add(KeyPath("a"));
  qx::testing::ScopedBackend scoped(&backend);
  CHidEnumerater e;
  ASSERT_EQ(e.GetKeyCount(1), 1);
  // Negative indexes and any index at or past the record count return 0 without writing to the
  // info.
  for (int index : {1, 2, 1000, -1}) {
    CUKeyInfo info;
    std::strcpy(info.szDevicePath, "untouched");
    EXPECT_EQ(e.GetKeyInfo(index, &info), 0) << index;
    EXPECT_EQ(Field(info.szDevicePath), "untouched");
  }
}

TEST(HidEnumerater, APathTooLongForTheFieldEndsTheScanWithNoKeys) {
  std::string prefix = "\\\\?\\hid#vid_0925&pid_1234#emu&";
  // fits is exactly 259 characters and tooLong is 260, built from the same prefix and suffix.
  std::string fits = prefix + std::string(259 - prefix.size() - kClass.size(), 'f') + kClass;
  std::string tooLong = prefix + std::string(260 - prefix.size() - kClass.size(), 'l') + kClass;
  ASSERT_EQ(fits.size(), 259u);
  {
    FakeBackend backend;
    backend.Add(fits);
    qx::testing::ScopedBackend scoped(&backend);
    CHidEnumerater e;
    EXPECT_EQ(e.GetKeyCount(1), 1);
    CUKeyInfo info;
    ASSERT_EQ(e.GetKeyInfo(0, &info), 1);
    EXPECT_EQ(Field(info.szDevicePath), fits);
  }
  {
    FakeBackend backend;
    backend.Add(fits);
    backend.Add(tooLong);
    backend.Add(KeyPath("after"));
    qx::testing::ScopedBackend scoped(&backend);
    CHidEnumerater e;
    // One path that is too long makes the whole scan report 0, even though fits and after would
    // each be listed on their own.
    EXPECT_EQ(e.GetKeyCount(1), 0);
  }
}

TEST(HidEnumerater, AFailedEnumerationAndARescanReplaceTheList) {
  FakeBackend backend;
  backend.Add(KeyPath("a"));
  backend.Add(KeyPath("b"));
  qx::testing::ScopedBackend scoped(&backend);
  CHidEnumerater e;
  ASSERT_EQ(e.GetKeyCount(1), 2);
  ASSERT_EQ(e.GetKeyCount(1), 2);  // not appended to the last scan
  backend.failEnumerate = true;
  // The failed enumeration drops the earlier list, so both the count and GetKeyInfo(0) report
  // nothing.
  EXPECT_EQ(e.GetKeyCount(1), 0);
  EXPECT_EQ(e.GetKeyCount(0), 0);
  CUKeyInfo info;
  EXPECT_EQ(e.GetKeyInfo(0, &info), 0);
}

}  // namespace
