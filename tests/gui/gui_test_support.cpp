#include "gui_test_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/app_main.h"
#include "platform/hid.h"
#include "support/thread_rules.h"
#include "tests/paths/test_paths.h"

namespace qx::test {

const KeySettings& ShippedKeySettings() {
  static const KeySettings s = [] {
    KeySettings k;
    std::string error;
    if (!LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), k, error)) {
      ADD_FAILURE() << error;
      std::abort();
    }
    return k;
  }();
  return s;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qxukey-gui-XXXXXX";
  path_ = ::mkdtemp(tmpl);
  ::chmod(path_.c_str(), 0700);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

std::string MakeTemplateKey(bool factoryPin) {
    static TempDir dir;
    emu::CreateOptions options;
    options.name = "salary";
    options.label = kEmuLabel;
    if (!factoryPin) options.pin = kEmuPin;
    options.withCerts = true;
    options.caFolder = dir.path();
    std::string error;
    std::string f = dir.path() + (factoryPin ? "/factory/salary.key" : "/salary.key");
    std::filesystem::create_directories(std::filesystem::path(f).parent_path());
    if (!emu::VirtualKey::Create(f, options, ShippedKeySettings(), error)) {
      ADD_FAILURE() << error;
      std::abort();
    }
    return f;
}

const std::string& TemplateKey(bool factoryPin) {
  static const std::string withPin = MakeTemplateKey(false);
  if (!factoryPin) return withPin;
  static const std::string factory = MakeTemplateKey(true);
  return factory;
}

}  // namespace

void KeypadClock::SleepMs(uint32_t ms) {
  now_ += ms;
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
  if (!key || !haveInput) return;
  std::string error;
  if (typed.empty() ? key->KeypadCancel(error) : key->KeypadDigits(typed, error)) {
    std::lock_guard g(lock_);
    keypad_.pop_front();
  }
}

void KeypadClock::Attach(std::shared_ptr<emu::VirtualKey> key) {
  std::lock_guard g(lock_);
  key_ = std::move(key);
}

void KeypadClock::Type(const std::string& keys) {
  std::lock_guard g(lock_);
  keypad_.push_back(keys);
}

const std::string& FactoryPin() { return ShippedKeySettings().factoryPin; }

EmuKeyEnv::EmuKeyEnv(bool factoryPin) : clockScope_(&clock_) {
  const std::string copy = dir_.path() + "/salary.key";
  std::filesystem::copy_file(TemplateKey(factoryPin), copy);
  std::string error;
  key_ = emu::VirtualKey::Load(copy, ShippedKeySettings(), error);
  EXPECT_TRUE(key_) << error;
  backend_.Plug(key_);
  clock_.Attach(key_);
  previous_ = hid::SetBackend(&backend_);
  path_ = emu::VirtualDevicePath(key_->Name());
}

EmuKeyEnv::~EmuKeyEnv() {
  // Contexts let go on the window thread are torn down elsewhere: before the key goes.
  CKeyContext::WaitForTeardowns();
  clock_.Attach(nullptr);
  hid::SetBackend(previous_);
}

ScopedDataDir::ScopedDataDir() {
  const char* old = ::getenv("QXUKEY_DATA_DIR");
  old_ = old ? old : "";
  ::setenv("QXUKEY_DATA_DIR", dir_.path().c_str(), 1);
}

ScopedDataDir::~ScopedDataDir() { ::setenv("QXUKEY_DATA_DIR", old_.c_str(), 1); }

std::vector<QString> GuiTest::ShownTexts() {
  std::vector<QString> out;
  for (const app::ShownDialog& d : app::DialogHook::Shown()) out.push_back(d.text);
  return out;
}

QTreeWidgetItem* Child(QTreeWidgetItem* parent, int i) {
  return parent != nullptr && i < parent->childCount() ? parent->child(i) : nullptr;
}

Watchdog::Watchdog(int seconds, std::string what) {
  thread_ = std::thread([this, seconds, what = std::move(what)] {
    std::unique_lock g(lock_);
    if (!done_.wait_for(g, std::chrono::seconds(seconds), [this] { return ended_; })) {
      std::fprintf(stderr, "hangs: %s\n", what.c_str());
      std::abort();
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard g(lock_);
    ended_ = true;
  }
  done_.notify_all();
  thread_.join();
}

bool WaitUntil(const std::function<bool()>& pred) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

void Settle(app::QXUKeyManagerDlg& dlg) {
  dlg.Presence().WaitIdle();
  dlg.WaitForKeyCommands();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

}  // namespace qx::test

// The windows run on the offscreen platform with the program's own folders kept apart from the user's.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qx::test::TempDir* home = new qx::test::TempDir;  // lives until the process ends
  ::setenv("QXUKEY_RUNTIME_DIR", (home->path() + "/run").c_str(), 1);
  ::setenv("QXUKEY_DATA_DIR", (home->path() + "/data").c_str(), 1);
  ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
  ::mkdir((home->path() + "/run").c_str(), 0700);
  ::mkdir((home->path() + "/data").c_str(), 0700);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // As in the program: this thread runs the windows, and the thread rules hold for it.
  qx::threads::MarkWindowThread();
  qx::app::InitAppResources();
  qx::app::UseCjkFont();
  qx::app::DialogHook::Enable(true);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  qx::threads::ClearWindowThread();
  qx::CKeyContext::WaitForTeardowns();
  delete home;
  return rc;
}
