#pragma once
// The host's command layer on an emulated key served by a real qxukey-emu process: discovery by
// CHidEnumerater through the default HID backend, CHidManager over the key's bus socket, CUKey on
// top. The customer's side (keypad, buttons, screen, pulling the key) goes through qxukey-emu.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/status.h"
#include "support/hid_settings.h"
#include "tests/system/common/system_env.h"
#include "transport/hid_enumerater.h"
#include "transport/hid_manager.h"
#include "ukey/ukey.h"
#include "tests/paths/test_paths.h"

namespace qxbus {

using qx::ByteBuffer;
using qx::Status;

inline ByteBuffer Hex(const std::string& text) {
  ByteBuffer b;
  EXPECT_TRUE(qx::FromHex(text, b)) << text;
  return b;
}
inline ByteBuffer Bytes(const std::string& text) { return ByteBuffer(text.begin(), text.end()); }
inline const uint8_t* U8(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// File identifiers of the key made with --with-certs.
inline constexpr uint16_t kIndex = 0x5031, kSignatureDir = 0x5032, kExchangeDir = 0x5033, kPinKeysetDir = 0x5061;
inline constexpr uint16_t kLabel = 0x5004;
inline constexpr uint8_t kRsaSignPublic[2] = {0x52, 0x00}, kRsaSignPrivate[2] = {0x53, 0x00};
inline constexpr uint8_t kRsaExchangePublic[2] = {0x52, 0x10}, kRsaExchangePrivate[2] = {0x53, 0x10};
inline constexpr uint8_t kSm2Public[2] = {0x52, 0x01}, kSm2Private[2] = {0x53, 0x01};

inline uint16_t Id(const uint8_t id[2]) { return static_cast<uint16_t>(id[0] << 8 | id[1]); }

class KeyOnBus : public ::testing::Test {
 protected:
  static constexpr const char* kName = "k1";

  void SetUp() override {
    // The emulator and this process personalise secure messaging from the same key settings, and
    // this process's default HID backend takes the emulator's keys.
    ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
    ::setenv("QXUKEY_VIRTUAL_KEYS", "1", 1);
    qx::ConnectHidToSettings();
    ASSERT_TRUE(env_.CreateKey(kName, false, true));
    ASSERT_TRUE(env_.StartEmulator({kName})) << qxtest::ReadFile(env_.EmulatorLog());
    ASSERT_TRUE(OpenKey());
  }

  // Finds the key among the HID devices present and opens it.
  bool OpenKey() {
    const int count = enumerater_.GetKeyCount(1);
    for (int i = 0; i < count; ++i) {
      CUKeyInfo info;
      if (enumerater_.GetKeyInfo(i, &info) != 1) continue;
      if (std::string(info.szDevicePath).find(std::string("emu&") + kName + "#") == std::string::npos) continue;
      EXPECT_STREQ(info.szVendorId, "0925");
      EXPECT_STREQ(info.szProductId, "1234");
      return hid_.Open(info.szDevicePath) == 1;
    }
    return false;
  }

  qxtest::Result Emu(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), qxtest::Bin("qxukey-emu"));
    return qxtest::Run(args, input);
  }
  std::string StatusJson() const { return Emu({"status", kName, "--json"}).out; }
  std::string Field(const std::string& name) const { return qxtest::JsonField(StatusJson(), name); }

  // The screen as 64 rows of 128 characters, '#' lit.
  std::vector<std::string> Screen() const {
    std::vector<std::string> rows;
    const std::string text = Emu({"screen", kName, "--text"}).out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      if (line.size() == 130 && line.front() == '|' && line.back() == '|') rows.push_back(line.substr(1, 128));
      at = end + 1;
    }
    return rows;
  }

  // Selects a binary file and reads n bytes from offset in reads of at most 128 bytes.
  ByteBuffer ReadKeyFile(uint16_t file, size_t offset, size_t n) {
    ByteBuffer out;
    if (key_.SelectFile(file) != qx::kOk) return out;
    while (out.size() < n) {
      uint8_t piece[128];
      const auto want = static_cast<uint8_t>(std::min<size_t>(sizeof piece, n - out.size()));
      uint32_t got = 0;
      if (key_.ReadBinary(static_cast<uint16_t>(offset + out.size()), want, piece, &got) != qx::kOk || got != want)
        return {};
      out.insert(out.end(), piece, piece + got);
    }
    return out;
  }
  ByteBuffer ReadKeyRecord(uint16_t file, uint8_t record) {
    uint8_t rec[12] = {};
    uint32_t got = 0;
    if (key_.SelectFile(file) != qx::kOk || key_.ReadRecord(record, 12, rec, &got) != qx::kOk) return {};
    return ByteBuffer(rec, rec + got);
  }

  Status VerifyTestPin() {
    uint8_t left = 0xEE;
    return key_.Verify(U8(qxtest::kTestPin), static_cast<uint8_t>(std::strlen(qxtest::kTestPin)), &left);
  }

  // Runs a command that waits for the customer; once the key reports the wait, acts as the customer
  // and gives the command's status. A key that never waits is pulled so that the command ends.
  Status WithCustomer(const std::function<Status()>& command, const std::string& wait,
                      const std::function<void()>& customer) {
    auto running = std::async(std::launch::async, command);
    if (!qxtest::Eventually([&] { return Field("waiting") == wait; })) {
      ADD_FAILURE() << "the key never waited for " << wait << ": " << StatusJson();
      Emu({"unplug", kName});
      running.get();
      return qx::kRefused;
    }
    customer();
    return running.get();
  }
  // Types on the keypad; the digits go to the program's standard input, never its command line.
  void Type(const std::string& keys) { EXPECT_EQ(Emu({"keypad", kName}, keys + "\n").exit, 0); }

  qxtest::SystemEnv env_;
  CHidEnumerater enumerater_;
  CHidManager hid_;
  CUKey key_{&hid_};
};

}  // namespace qxbus
