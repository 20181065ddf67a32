#include "keys/change_pin_thread.h"

#include <cstdio>
#include <system_error>

#include "keys/key_operations.h"
#include "keys/prompt.h"
#include "keys/ui.h"

namespace qx {

std::string ChangePinMessage(Status status, uint32_t triesLeft) {
  char text[200];
  switch (status) {
    case kOk:
      return "修改PIN码成功，请牢记您的PIN码";
    case kScardCancelledByUser:
      return "修改PIN码已取消";
    case kScardInvalidChv:
      if (triesLeft == 0) return "原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行";
      if (triesLeft == 1) {
        std::snprintf(text, sizeof text, "原密码不正确，修改PIN码失败，您只可以再尝试[%d]次，若失败USB KEY将被锁定", 1);
        return text;
      }
      std::snprintf(text, sizeof text, "原密码不正确，修改PIN码失败，您还可以尝试[%u]次", triesLeft);
      return text;
    case kScardChvBlocked:
      return "原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行";
    case kScardUnexpected:
      return "USB KEY被移除、密码锁定或未知异常，操作未能完成";
    default:
      return "修改USB KEY密码失败";
  }
}

Status RunChangePin(CKeyContext& ctx, bool defaultPin) {
  IUi& ui = ctx.Ui();
  ui.EnableButtons(false);
  PromptJob prompt;
  OpenPrompt(ui, defaultPin ? kPromptChangeFactoryPin : kPromptChangePin, Requester::None(), prompt);
  uint32_t triesLeft = 0;
  const Status st = keyops::ChangePinOnKeypad(ctx, &triesLeft);
  const std::string message = ChangePinMessage(st, triesLeft);
  // The prompt goes before the message shows, and is forgotten with it.
  DestroyPrompt(prompt);
  ui.ShowMessage("提示", message, kLayoutOneButton);
  ui.EnableButtons(true);
  return st;
}

CChangePinThreads::~CChangePinThreads() { Join(); }

void CChangePinThreads::Start(std::shared_ptr<CKeyContext> ctx, bool defaultPin) {
  if (!ctx) return;
  ++running_;
  std::lock_guard g(lock_);
  try {
    threads_.emplace_back([this, ctx = std::move(ctx), defaultPin]() mutable {
      RunChangePin(*ctx, defaultPin);
      // A key pulled meanwhile is torn down here, before the thread counts as ended.
      ctx.reset();
      --running_;
      if (onEnded_) onEnded_();
    });
  } catch (const std::system_error&) {
    --running_;  // no thread: the buttons stay as they were
  }
}

void CChangePinThreads::Join() {
  for (;;) {
    std::thread t;
    {
      std::lock_guard g(lock_);
      if (threads_.empty()) return;
      t = std::move(threads_.front());
      threads_.pop_front();
    }
    if (t.joinable()) t.join();
  }
}

}  // namespace qx
