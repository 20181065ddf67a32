#pragma once
// The customer in tests: records every dialog, prompt, change of the buttons and rebuild of the key
// tree. Dialogs answer from a queue, then with the default answer. A dialog waits for the customer
// on the window thread, as the windows do: asking one while holding a card mutex breaks the thread
// rules and ends the test program.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "keys/ui.h"
#include "support/thread_rules.h"

namespace qx::test {

struct InfoCall {
  std::string title;
  std::string text;
  int layout = 0;
};

class ScriptedUi : public IUi {
 public:
  // answerWhenEmpty: true answers the first button (OK) once the queue is empty, false the second.
  explicit ScriptedUi(bool answerWhenEmpty = false) : answerWhenEmpty_(answerWhenEmpty) {}

  bool ShowInfo(const std::string& title, const std::string& text, int layout) override {
    threads::BeforeWindowHandOff();
    if (whileShown) whileShown();
    std::lock_guard g(lock_);
    infos.push_back({title, text, layout});
    if (answers.empty()) return answerWhenEmpty_;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
  bool ShowMessage(const std::string& title, const std::string& text, int layout) override {
    return ShowInfo(title, text, layout);
  }
  uint64_t OpenPrompt(int mode, const Requester& who) override {
    std::lock_guard g(lock_);
    prompts.push_back(mode);
    askedBy.push_back(who);
    ++open;
    return prompts.size();
  }
  void ClosePrompt(uint64_t) override {
    std::lock_guard g(lock_);
    --open;
  }
  void RebuildKeyTree() override { ++rebuilds; }
  void EnableButtons(bool enable) override {
    std::lock_guard g(lock_);
    buttons.push_back(enable);
  }

  // Every dialog as "title|text", in the order asked.
  std::vector<std::string> Messages() {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (const InfoCall& c : infos) out.push_back(c.title + "|" + c.text);
    return out;
  }

  std::deque<bool> answers;
  // What happens elsewhere while a dialog is open, before it is answered.
  std::function<void()> whileShown;
  std::vector<InfoCall> infos;
  std::vector<int> prompts;
  std::vector<Requester> askedBy;  // whom each prompt names
  std::vector<bool> buttons;
  int open = 0;
  std::atomic<int> rebuilds{0};

 private:
  const bool answerWhenEmpty_;
  std::mutex lock_;
};

}  // namespace qx::test
