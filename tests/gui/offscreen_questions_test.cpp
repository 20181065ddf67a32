// With no display nobody sees the manager's questions: a question is cancelled at once, with a trace
// line that says so, instead of holding the request until its client gives up. A keypad wait, where
// the customer is at the key, still waits.
#include <atomic>
#include <condition_variable>
#include <thread>

#include "app/key_input_dlg.h"
#include "app/qt_ui.h"
#include "keys/key_operations.h"
#include "gui_test_support.h"
#include "platform/msgbus.h"
#include "support/trace.h"

namespace qx::test {
namespace {

// The dialogs as the manager runs them on no display: the tests' hook off.
class OffscreenQuestionTest : public GuiTest {
 protected:
  OffscreenQuestionTest() {
    app::DialogHook::Enable(false);
    receiver_ = msgbus::Window::Register("QXXLOG_RECV_WND", "");
    ResetTraceWriterForTesting();
  }
  ~OffscreenQuestionTest() override {
    receiver_.reset();
    ResetTraceWriterForTesting();
    app::DialogHook::Enable(true);
  }
  std::vector<std::string> TraceLines() {
    std::vector<std::string> lines;
    msgbus::Message m;
    while (receiver_ && receiver_->Receive(m, 0)) lines.emplace_back(m.data.begin(), m.data.end());
    return lines;
  }

  std::unique_ptr<msgbus::Window> receiver_;
};

// Runs a keypad verification on its own thread, as a request does.
class Verification {
 public:
  explicit Verification(CKeyContext& ctx)
      : thread_([this, &ctx] {
          status_ = keyops::VerifyPin(ctx, nullptr, 0, nullptr);
          done_ = true;
          app::PostToMainThread([] {});
        }) {}
  ~Verification() { thread_.join(); }
  bool Done() const { return done_; }
  Status Result() const { return status_; }

 private:
  std::atomic<Status> status_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(OffscreenQuestionTest, TheRetryQuestionIsCancelledAtOnceWithATraceLine) {
  ASSERT_TRUE(receiver_);
  Watchdog dog(120, "the retry question on no display");
  EmuKeyEnv env;
  auto services = std::make_shared<CKeyServices>();
  CKeyList keys(CKeyList::BuildingWith(services));
  std::shared_ptr<CKeyContext> ctx = AddKeyAside(keys, env.path());
  ASSERT_TRUE(ctx);
  app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
  app::QtUi ui(&dlg);
  ScopedUi install(*services, &ui);
  env.Type("11111111");  // a wrong PIN: the key then asks whether to try again
  {
    Verification v(*ctx);
    ASSERT_TRUE(WaitUntil([&] { return v.Done(); }));
    // The documented answer of a declined retry: the wrong PIN.
    EXPECT_EQ(v.Result(), kScardInvalidChv);
  }
  const std::vector<app::ShownDialog> shown = app::DialogHook::Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].name, QStringLiteral("show_info_dialog"));
  bool traced = false;
  for (const std::string& line : TraceLines())
    traced = traced || line.find("no display: the dialog show_info_dialog \"提示\" is answered as cancelled") != std::string::npos;
  EXPECT_TRUE(traced);
}

TEST_F(OffscreenQuestionTest, TheHookStillAnswersOnNoDisplay) {
  app::DialogHook::Enable(true);
  app::DialogHook::SetNextAnswer(app::Button::kOk);
  app::QtUi ui;
  EXPECT_TRUE(ui.ShowInfo("提示", "您的PIN码输入有误，还有5次机会，\r\n请核对后重新输入", kLayoutTwoButtons));
  EXPECT_EQ(app::DialogHook::PendingAnswers(), 0u);
  for (const std::string& line : TraceLines()) EXPECT_EQ(line.find("answered as cancelled"), std::string::npos) << line;
}

TEST_F(OffscreenQuestionTest, TheManagerWithoutWindowsCancelsItsQuestionsWithATraceLine) {
  CKeyServices services;  // nothing put in: the manager without windows
  EXPECT_FALSE(services.Ui().ShowInfo("提示", "您的PIN码输入有误，还有5次机会，\r\n请核对后重新输入", kLayoutTwoButtons));
  EXPECT_FALSE(services.Ui().ShowMessage("提示", "修改PIN码成功，请牢记您的PIN码", kLayoutOneButton));
  int traced = 0;
  for (const std::string& line : TraceLines())
    traced += line.find("no display: the question \"提示\" is answered as cancelled") != std::string::npos;
  EXPECT_EQ(traced, 2);
}

// Time stands still while the key waits at its keypad, until the customer types: a keypad wait on
// no display lasts as long as the customer takes.
class CustomerClock : public IClock {
 public:
  explicit CustomerClock(std::shared_ptr<emu::VirtualKey> key) : key_(std::move(key)) {}
  uint64_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t ms) override {
    // Asked outside the lock: the key has a lock of its own.
    const bool atKeypad = key_->StatusJson().find("\"waiting\":\"keypad-verify\"") != std::string::npos;
    std::unique_lock g(lock_);
    if (!atKeypad) {
      now_ += ms;
      return;
    }
    waitingAtKeypad_ = true;
    typedCv_.wait(g, [this] { return !typed_.empty(); });
    std::string error;
    key_->KeypadDigits(typed_, error);
    typed_.clear();
  }
  bool WaitingAtKeypad() {
    std::lock_guard g(lock_);
    return waitingAtKeypad_;
  }
  void Type(const std::string& keys) {
    {
      std::lock_guard g(lock_);
      typed_ = keys;
    }
    typedCv_.notify_all();
  }

 private:
  std::shared_ptr<emu::VirtualKey> key_;
  std::atomic<uint64_t> now_{1000};
  std::mutex lock_;
  std::condition_variable typedCv_;
  std::string typed_;
  bool waitingAtKeypad_ = false;
};

TEST_F(OffscreenQuestionTest, AKeypadWaitStillWaitsForTheCustomer) {
  Watchdog dog(120, "the keypad wait on no display");
  EmuKeyEnv env;
  CustomerClock clock(env.key());
  ScopedClock clockScope(&clock);
  auto services = std::make_shared<CKeyServices>();
  CKeyList keys(CKeyList::BuildingWith(services));
  std::shared_ptr<CKeyContext> ctx = AddKeyAside(keys, env.path());
  ASSERT_TRUE(ctx);
  app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
  app::QtUi ui(&dlg);
  ScopedUi install(*services, &ui);
  Verification v(*ctx);
  // The prompt shows and the request keeps waiting for the key's keypad.
  ASSERT_TRUE(WaitUntil([&] { return clock.WaitingAtKeypad() && app::OpenPromptWindows().size() == 1; }));
  EXPECT_FALSE(v.Done());
  clock.Type(kEmuPin);
  ASSERT_TRUE(WaitUntil([&] { return v.Done(); }));
  EXPECT_EQ(v.Result(), kOk);
  EXPECT_TRUE(app::DialogHook::Shown().empty());
}

}  // namespace
}  // namespace qx::test
