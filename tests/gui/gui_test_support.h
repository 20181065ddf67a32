#pragma once
// What the window tests share: a private runtime and data folder for the program, the shipped key
// settings, an emulated key behind the HID backend and a clock that never sleeps.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTreeWidget>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>

#include "app/dialog_hook.h"
#include "app/manager_dlg.h"
#include "keys/key_list.h"
#include "keys/key_context.h"
#include "keys/ui.h"
#include "emulator/emulated_device.h"
#include "emulator/virtual_key.h"
#include "base/clock.h"
#include "support/settings.h"

// Failures print the texts, not their code units.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace qx::test {

// The shipped key settings, as the manager loads them.
const KeySettings& ShippedKeySettings();
// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A clock that never sleeps, for several threads. Where the host waits for the key, the customer
// types the queued keypad input ("" presses cancel) once the key asks for it.
class KeypadClock : public IClock {
 public:
  uint64_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t ms) override;
  void Attach(std::shared_ptr<emu::VirtualKey> key);
  void Type(const std::string& keys);

 private:
  std::atomic<uint64_t> now_{1000};
  std::mutex lock_;
  std::shared_ptr<emu::VirtualKey> key_;
  std::deque<std::string> keypad_;
};

inline constexpr const char* kEmuLabel = "Salary";
inline constexpr const char* kEmuPin = "24681357";

// The factory PIN of the shipped key settings.
const std::string& FactoryPin();

// One emulated key with two containers and three certificates ("Salary Exchange", "Salary Signature",
// "Salary SM2 Signature"), copied from a key made once per program, plugged in behind the backend.
class EmuKeyEnv {
 public:
  // factoryPin: the key still has the factory PIN (and the same containers).
  explicit EmuKeyEnv(bool factoryPin = false);
  ~EmuKeyEnv();
  std::shared_ptr<emu::VirtualKey> key() const { return key_; }
  const std::string& path() const { return path_; }
  // What the customer types on the key's keypad when it next asks ("" cancels).
  void Type(const std::string& keys) { clock_.Type(keys); }
  void Plug() { backend_.Plug(key_); }
  // Pulls the key out: every open device fails from now on.
  void Unplug() { backend_.Unplug(key_->Name()); }

 private:
  KeypadClock clock_;
  ScopedClock clockScope_;
  TempDir dir_;
  emu::EmulatedBackend backend_;
  hid::IBackend* previous_;
  std::shared_ptr<emu::VirtualKey> key_;
  std::string path_;
};

// A certificate store of its own for a test (the data folder is set for the scope).
class ScopedDataDir {
 public:
  ScopedDataDir();
  ~ScopedDataDir();
  ScopedDataDir(const ScopedDataDir&) = delete;
  ScopedDataDir& operator=(const ScopedDataDir&) = delete;

 private:
  TempDir dir_;
  std::string old_;
};

// Every test starts with an empty answer queue and record.
class GuiTest : public ::testing::Test {
 protected:
  GuiTest() { app::DialogHook::Reset(); }
  ~GuiTest() override { app::DialogHook::Reset(); }
  // The texts of the dialogs shown so far.
  static std::vector<QString> ShownTexts();
};

QTreeWidgetItem* Child(QTreeWidgetItem* parent, int i);

// Runs work on a thread of its own and waits for it: key I/O that a test sets up or checks, which
// the window thread (this one) never does itself.
template <typename F>
auto Aside(F work) {
  using Result = decltype(work());
  if constexpr (std::is_void_v<Result>) {
    std::thread(std::move(work)).join();
  } else {
    Result r{};
    std::thread([&] { r = work(); }).join();
    return r;
  }
}
inline std::shared_ptr<CKeyContext> AddKeyAside(CKeyList& keys, const std::string& path) {
  return Aside([&] { return keys.AddKey(path.c_str()); });
}

// Ends the test program with what when the scope has not ended within seconds: a test of a hang
// fails instead of hanging.
class Watchdog {
 public:
  Watchdog(int seconds, std::string what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool ended_ = false;
  std::thread thread_;
};

// Serves the window's events until pred holds; false when it still does not after a minute.
bool WaitUntil(const std::function<bool()>& pred);

// Who the pictures' keypad prompts name: a browser with the bank's site for the prompts that a
// client's request opens (verification, transaction), nobody for the manager's own.
inline Requester PictureRequester(int mode) {
  Requester who;
  if (mode == kPromptVerifyPin || mode == kPromptTransaction) {
    who.id = ClientId{4242, 1};
    who.program = "firefox-esr";
    who.note = "bank.example.cn";
  }
  return who;
}
// Until the window's workers have served everything handed to them so far and the window thread
// has run what they handed back.
void Settle(app::QXUKeyManagerDlg& dlg);

}  // namespace qx::test
