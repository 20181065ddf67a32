#pragma once
// Emulated keys in-process for the presence tests: keys made once per test program (see TemplateFile),
// copied for every test and plugged in behind the HID backend. Each test has its own runtime and data
// folders, a clock that never sleeps and types queued keypad input, a recording user interface, and a
// monitor that listens on the virtual key bus of its runtime folder only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "keys/key_services.h"
#include "keys/ui.h"
#include "emulator/emulated_device.h"
#include "emulator/virtual_key.h"
#include "platform/certstore.h"
#include "platform/hid.h"
#include "presence/cert_registration.h"
#include "presence/usb_monitor_wnd.h"
#include "base/clock.h"
#include "support/settings.h"
#include "tests/support/scripted_ui.h"
#include "tests/unit/platform/temp_folders.h"
#include "tests/paths/test_paths.h"

namespace qx::test {

inline const KeySettings& PresenceKeySettings() {
  static KeySettings settings = [] {
    ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
    KeySettings s;
    std::string error;
    if (!LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), s, error)) std::abort();
    return s;
  }();
  return settings;
}

inline constexpr const char* kCustomerPin = "24681357";

// What the customer types on the keypad to replace the factory PIN.
inline std::string FactoryPinChangeInput() { return PresenceKeySettings().factoryPin + "#13572468"; }

// The state file of a key, made once per program when a test first plugs it: "alpha" and "bravo"
// with the customer's PIN and certificates, "fresh" with the factory PIN; "xal", "al" and "al2" with
// certificates whose names are contained in one another ("XAl ...", "Al ...") or equal ("al" and
// "al2" are two keys of one customer).
inline std::string TemplateFile(const std::string& name) {
  struct Make {
    const char* name;
    const char* label;
    const char* pin;
    bool certs;
  } static const keys[] = {{"alpha", "Alpha", kCustomerPin, true}, {"bravo", "Bravo", kCustomerPin, true},
                           {"fresh", "Fresh", "", false},          {"xal", "XAl", kCustomerPin, true},
                           {"al", "Al", kCustomerPin, true},       {"al2", "Al", kCustomerPin, true}};
  static std::mutex lock;
  static std::set<std::string> made;
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qxpresence-keys-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  const std::string file = dir + "/" + name + ".key";
  std::lock_guard g(lock);
  if (made.count(name) != 0) return file;
  const Make* k = std::find_if(std::begin(keys), std::end(keys), [&](const Make& m) { return name == m.name; });
  if (k == std::end(keys)) {
    ADD_FAILURE() << "no template key " << name;
    std::abort();
  }
  emu::CreateOptions o;
  o.name = k->name;
  o.label = k->label;
  o.pin = k->pin;
  o.withCerts = k->certs;
  o.caFolder = dir;
  std::string error;
  if (!emu::VirtualKey::Create(file, o, PresenceKeySettings(), error)) {
    ADD_FAILURE() << error;
    std::abort();
  }
  made.insert(name);
  return file;
}

// Never sleeps; where the host waits for a key's keypad, types what the test queued for that key
// ("" cancels).
class KeypadClock : public IClock {
 public:
  uint64_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t ms) override {
    now_ += ms;
    std::lock_guard g(lock_);
    for (auto& [name, queue] : typed_) {
      if (queue.empty()) continue;
      auto it = keys_.find(name);
      if (it == keys_.end()) continue;
      std::string error;
      const std::string& input = queue.front();
      if (input.empty() ? it->second->KeypadCancel(error) : it->second->KeypadDigits(input, error)) queue.pop_front();
    }
  }
  void Attach(const std::shared_ptr<emu::VirtualKey>& key) {
    std::lock_guard g(lock_);
    keys_[key->Name()] = key;
  }
  void Type(const std::string& name, const std::string& input) {
    std::lock_guard g(lock_);
    typed_[name].push_back(input);
  }

 private:
  std::atomic<uint64_t> now_{1000};
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<emu::VirtualKey>> keys_;
  std::map<std::string, std::deque<std::string>> typed_;
};

class BusOnlyMonitor : public CUSBMonitorWnd {
 protected:
  std::unique_ptr<devnotify::Source> OpenSource() override {
    devnotify::Source::Options o;
    o.kernel = false;
    return devnotify::Source::Start(o);
  }
};

class EmulatedKeysFixture : public ::testing::Test {
 protected:
  EmulatedKeysFixture() {
    PresenceKeySettings();
    previousClock_ = SetClock(&clock_);
    previousBackend_ = hid::SetBackend(&backend_);
  }
  ~EmulatedKeysFixture() override {
    hid::SetBackend(previousBackend_);
    SetClock(previousClock_);
    for (int fd : sockets_) ::close(fd);
  }

  // Copies the key's template and plugs it in.
  std::shared_ptr<emu::VirtualKey> Plug(const std::string& name) {
    const std::string file = folders_.root() + "/" + name + ".key";
    std::error_code ec;
    if (!std::filesystem::exists(file)) std::filesystem::copy_file(TemplateFile(name), file, ec);
    std::string error;
    std::shared_ptr<emu::VirtualKey> key = emu::VirtualKey::Load(file, PresenceKeySettings(), error);
    EXPECT_TRUE(key) << error;
    if (!key) return nullptr;
    backend_.Plug(key);
    clock_.Attach(key);
    return key;
  }
  void Unplug(const std::string& name) { EXPECT_TRUE(backend_.Unplug(name)); }

  static std::u16string KeyPath16(const std::string& name) {
    const std::string p = emu::VirtualDevicePath(name);
    return std::u16string(p.begin(), p.end());
  }
  // The broadcast of the key's HID interface, as the monitor receives it.
  void Broadcast(CUSBMonitorWnd& monitor, uint32_t code, const std::string& name) {
    monitor.OnDeviceChange(code, devnotify::kDbtDevtypDeviceInterface, KeyPath16(name), 0);
  }
  // Makes the key's socket appear on the virtual bus, so that the monitor's listener reports it.
  std::string AppearOnBus(const std::string& name) {
    std::filesystem::create_directories(folders_.runtime() + "/hidbus");
    const std::string path = folders_.runtime() + "/hidbus/" + name + ".key";
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    sockets_.push_back(fd);
    return path;
  }

  // The common names in a store, sorted.
  static std::vector<std::string> StoreNames(const std::string& store) {
    std::vector<std::string> names;
    auto db = certstore::Database::Open();
    EXPECT_NE(db, nullptr);
    std::vector<certstore::Certificate> certs;
    if (db) {
      EXPECT_TRUE(db->List(store, certs));
    }
    for (const auto& c : certs) names.push_back(certstore::DisplayName(c.der.data(), c.der.size()));
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<certstore::Certificate> Store(const std::string& store) {
    std::vector<certstore::Certificate> certs;
    auto db = certstore::Database::Open();
    if (db) {
      EXPECT_TRUE(db->List(store, certs));
    }
    return certs;
  }

  TempFolders folders_;
  KeypadClock clock_;
  IClock* previousClock_ = nullptr;
  emu::EmulatedBackend backend_;
  hid::IBackend* previousBackend_ = nullptr;
  // Every dialog answers OK; the services of contexts built here reach it.
  ScriptedUi ui_{true};
  std::shared_ptr<CKeyServices> services_ = std::make_shared<CKeyServices>();
  ScopedUi uiScope_{*services_, &ui_};
  std::vector<int> sockets_;
};

}  // namespace qx::test
