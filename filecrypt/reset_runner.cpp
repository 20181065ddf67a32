#include "filecrypt/reset_runner.h"

#include "base/source_place.h"
#include "platform/named_mutex.h"
#include "support/thread_rules.h"
#include "support/trace.h"
#include "ukey/ukey.h"

namespace qx {
namespace {

class HeldMutex {
 public:
  HeldMutex(NamedMutex* m, qx::SourcePlace where) : mutex_(m) {
    if (mutex_) threads::CardMutexTaken(mutex_, where);
  }
  ~HeldMutex() {
    if (mutex_) {
      threads::CardMutexReleased(mutex_);
      mutex_->Unlock();
    }
  }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  NamedMutex* mutex_;
};

}  // namespace

ResetOutcome RunKeyReset(CUKey& key, NamedMutex* cardMutex, const std::vector<std::u16string>& lines,
                         const ResetProgress& progress) {
  const qx::SourcePlace where = qx::SourcePlace::current();
  if (cardMutex) {
    threads::BeforeCardMutexWait(cardMutex, where);
    NamedMutex::WaitResult w = cardMutex->Lock();
    if (w != NamedMutex::WaitResult::kAcquired && w != NamedMutex::WaitResult::kAbandoned) {
      ResetOutcome failed;
      failed.status = kScardUnexpected;
      return failed;
    }
  }
  ResetOutcome outcome;
  {
    HeldMutex held(cardMutex, where);
    outcome = RunResetScript(
        lines, [&key](const uint8_t* command, uint32_t length) { return key.Transmit(command, length); }, progress);
  }
  if (outcome.status != kOk)
    TraceLine(kTraceError, "RunKeyReset line %zu dwRet = 0x%08X", outcome.failedLine, outcome.status);
  return outcome;
}

}  // namespace qx
