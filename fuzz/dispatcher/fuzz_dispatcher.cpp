// Arbitrary request records, as the message window hands them on (1 to 3000 bytes) with their
// sender (this process), through the dispatcher to an emulated key in-process. Nobody is at the key:
// every keypad wait is cancelled, and the clock never sleeps.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "broker/dispatcher.h"
#include "records/record_layout.h"
#include "emulator/emulated_device.h"
#include "emulator/virtual_key.h"
#include "base/clock.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace {

class NobodyAtTheKey : public qx::IClock {
 public:
  uint64_t NowMs() override { return now_; }
  void SleepMs(uint32_t ms) override {
    now_ += ms;
    if (!key) return;
    std::string error;
    key->KeypadCancel(error);
    key->WaitUntilIdle();
  }
  std::shared_ptr<qx::emu::VirtualKey> key;

 private:
  uint64_t now_ = 1000;
};

struct World {
  World() {
    char tmpl[] = "/tmp/qxukey-fuzz-dispatcher-XXXXXX";
    ::setenv("QXUKEY_RUNTIME_DIR", ::mkdtemp(tmpl), 1);
    ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
    std::string error;
    const qx::KeySettings* settings = qx::ProcessKeySettings(&error);
    if (settings == nullptr) abort();
    key = qx::emu::VirtualKey::CreateTransient("fuzz", *settings, error);
    if (!key) abort();
    backend.Plug(key);
    qx::hid::SetBackend(&backend);
    clock.key = key;
    qx::SetClock(&clock);
    keys.AddKey(qx::emu::VirtualDevicePath(key->Name()).c_str());
  }
  std::shared_ptr<qx::emu::VirtualKey> key;
  qx::emu::EmulatedBackend backend;
  NobodyAtTheKey clock;
  qx::CKeyList keys;
  const qx::ClientId sender = qx::ClientIdOf(::getpid());
  int replies = 0;
  // Every answer fits the answer buffer and carries one of the three dispatch results.
  qx::CDispatcher dispatcher{keys, 1, [this](const std::string&, uint32_t result, uint32_t, const uint8_t*,
                                             uint32_t length) {
                               if (length > qx::rec::kAnswerCapacity) abort();
                               if (result != qx::rec::kDispatchRan && result != qx::rec::kDispatchNoKey &&
                                   result != qx::rec::kDispatchReserved)
                                 abort();
                               ++replies;
                             }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size == 0 || size > qx::rec::kMaxRequest) return 0;  // the window drops these
  world->replies = 0;
  world->dispatcher.Dispatch(data, size, world->sender);
  if (world->replies > 1) abort();  // one request, at most one answer
  return 0;
}
