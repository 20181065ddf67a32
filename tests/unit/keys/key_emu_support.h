#pragma once
// An emulated key in-process for the key operation tests: made once per test program with two
// containers and three certificates, copied for every test, plugged in behind the HID backend. The
// clock never sleeps: where the host waits for the key, it types the queued keypad input or waits
// for a running key generation to finish.
#include <filesystem>
#include <mutex>

#include "emulator/emulated_device.h"
#include "emulator/test_ca.h"
#include "emulator/virtual_key.h"
#include "key_test_support.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace qx::test {

class EmuClock : public IClock {
 public:
  uint64_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t ms) override {
    now_ += ms;
    slept_ += ms;
    ++sleeps_;
    std::shared_ptr<emu::VirtualKey> key;
    std::string typed;
    bool haveInput = false;
    {
      std::lock_guard g(lock_);
      key = key_;
      if (!keypad_.empty()) {
        typed = keypad_.front();
        haveInput = true;
      }
    }
    if (!key) return;
    std::string error;
    {
      // A queued button is pressed at the first wait after the key armed its buttons.
      std::lock_guard g(lock_);
      if (!presses_.empty() && key->Press(presses_.front(), error)) {
        presses_.pop_front();
        return;
      }
    }
    if (haveInput && (typed.empty() ? key->KeypadCancel(error) : key->KeypadDigits(typed, error))) {
      std::lock_guard g(lock_);
      keypad_.pop_front();
      return;
    }
    key->WaitUntilIdle();
  }
  void Attach(std::shared_ptr<emu::VirtualKey> key) {
    std::lock_guard g(lock_);
    key_ = std::move(key);
  }
  // Keys the customer types when the key next waits for the keypad; "" cancels.
  void Type(const std::string& keys) {
    std::lock_guard g(lock_);
    keypad_.push_back(keys);
  }
  // A button the customer presses on the key as soon as the key is waiting for one.
  void PressWhenArmed(emu::Button b) {
    std::lock_guard g(lock_);
    presses_.push_back(b);
  }
  uint64_t totalSleptMs() const { return slept_.load(); }

 private:
  std::atomic<uint64_t> now_{1000};
  std::atomic<uint64_t> slept_{0};
  std::atomic<uint64_t> sleeps_{0};
  std::mutex lock_;
  std::shared_ptr<emu::VirtualKey> key_;
  std::deque<std::string> keypad_;
  std::deque<emu::Button> presses_;
};

inline const KeySettings& ShippedKeySettings() {
  static KeySettings settings = [] {
    KeySettings s;
    std::string error;
    if (!LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), s, error)) std::abort();
    return s;
  }();
  return settings;
}

inline constexpr const char* kEmuPin = "24681357";
inline constexpr const char* kEmuLabel = "Emu key";

// The state file of a key with the test containers, made once per program.
inline const std::string& TemplateStateFile() {
  static std::string path = [] {
    PrepareProcessEnvironment();
    std::string dir = MakeTemporaryFolder("qxukey-keyops-emu");
    emu::CreateOptions options;
    options.name = "keyops";
    options.label = kEmuLabel;
    options.pin = kEmuPin;
    options.withCerts = true;
    options.caFolder = dir;
    std::string error;
    std::string file = dir + "/keyops.key";
    if (!emu::VirtualKey::Create(file, options, ShippedKeySettings(), error)) {
      ADD_FAILURE() << error;
      std::abort();
    }
    return file;
  }();
  return path;
}

class EmuKeyFixture : public ::testing::Test {
 protected:
  EmuKeyFixture() : clockScope_(&clock_), backendScope_(&backend_), uiScope_(*services_, &ui_) {
    PrepareProcessEnvironment();
    dir_ = MakeTemporaryFolder("qxukey-keyops-key");
    std::filesystem::copy_file(TemplateStateFile(), dir_ + "/keyops.key");
    std::string error;
    key_ = emu::VirtualKey::Load(dir_ + "/keyops.key", ShippedKeySettings(), error);
    if (!key_) ADD_FAILURE() << error;
    backend_.Plug(key_);
    clock_.Attach(key_);
    path_ = emu::VirtualDevicePath(key_->Name());
  }
  ~EmuKeyFixture() override {
    clock_.Attach(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<CKeyContext> Build() { return CKeyContext::Build(path_.c_str(), services_); }

  EmuClock clock_;
  ScopedClock clockScope_;
  emu::EmulatedBackend backend_;
  ScopedBackend backendScope_;
  std::shared_ptr<CKeyServices> services_ = std::make_shared<CKeyServices>();
  ScriptedUi ui_;
  ScopedUi uiScope_;
  std::string dir_;
  std::shared_ptr<emu::VirtualKey> key_;
  std::string path_;
};

}  // namespace qx::test
