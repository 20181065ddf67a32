/*
 * Runs reset scripts against a key while its card mutex is held. HeldMutex takes the mutex for the
 * scope of one public call. RunScript feeds the script lines to RunResetScript with the key's
 * Transmit and traces any failure. AuthenticateAndResetKey performs the external authentication
 * inside that same hold.
 */
#include "filecrypt/reset_runner.h"

#include "base/source_place.h"
#include "platform/named_mutex.h"
#include "support/thread_rules.h"
#include "support/trace.h"
#include "ukey/ukey.h"

namespace qx {
namespace {

// Holds the card mutex (may be null) for a scope; Held() is false when the wait failed.
class HeldMutex {
 public:
  HeldMutex(NamedMutex* m, qx::SourcePlace where) {
    // A null mutex means there is nothing to lock: the scope counts as held and nothing is
    // released.
    if (m == nullptr) {
      held_ = true;
      return;
    }
    // The thread-rule hooks bracket the wait, so each wait, take and release is reported.
    threads::BeforeCardMutexWait(m, where);
    const NamedMutex::WaitResult w = m->Lock();
    // Abandoned is accepted just like acquired; any other result leaves Held() false and nothing
    // to unlock.
    if (w != NamedMutex::WaitResult::kAcquired && w != NamedMutex::WaitResult::kAbandoned) return;
    threads::CardMutexTaken(m, where);
    mutex_ = m;
    held_ = true;
  }
  ~HeldMutex() {
    if (mutex_) {
      threads::CardMutexReleased(mutex_);
      mutex_->Unlock();
    }
  }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;
  bool Held() const { return held_; }

 private:
  NamedMutex* mutex_ = nullptr;
  bool held_ = false;
};

ResetOutcome Failed(Status status) {
  ResetOutcome failed;
  failed.status = status;
  return failed;
}

ResetOutcome RunScript(CUKey& key, const std::vector<std::u16string>& lines, const ResetProgress& progress) {
  ResetOutcome outcome = RunResetScript(
      lines, [&key](const uint8_t* command, uint32_t length) { return key.Transmit(command, length); }, progress);
  if (outcome.status != kOk)
    TraceLine(kTraceError, "RunKeyReset line %zu dwRet = 0x%08X", outcome.failedLine, outcome.status);
  return outcome;
}

}  // namespace

ResetOutcome RunKeyReset(CUKey& key, NamedMutex* cardMutex, const std::vector<std::u16string>& lines,
                         const ResetProgress& progress) {
  HeldMutex held(cardMutex, qx::SourcePlace::current());
  // The mutex wait failed, so no command is sent.
  if (!held.Held()) return Failed(kScardUnexpected);
  return RunScript(key, lines, progress);
}

ResetOutcome AuthenticateAndResetKey(CUKey& key, NamedMutex* cardMutex, const std::vector<std::u16string>& lines,
                                     const ResetProgress& progress) {
  HeldMutex held(cardMutex, qx::SourcePlace::current());
  if (!held.Held()) return Failed(kScardUnexpected);
  // A failure returns before the script starts; the mutex is released by held's destructor on
  // every return.
  const Status st = key.ExternalAuthenticate();
  if (st != kOk) {
    TraceLine(kTraceError, "reset: external authentication dwRet = 0x%08X", st);
    return Failed(st);
  }
  return RunScript(key, lines, progress);
}

}  // namespace qx
