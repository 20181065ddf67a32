// Any bytes as a client's request record through the dispatcher, against an emulated key held in
// this process. Every answer must fit the answer buffer, carry one of the three dispatch results and
// come at most once per request. The key's waits run on a fake clock, so keypad and button waits
// end at once with their time-out.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "broker/dispatcher.h"
#include "broker/key_list.h"
#include "broker/record_layout.h"
#include "emulator/emulated_device.h"
#include "emulator/virtual_key.h"
#include "support/clock.h"
#include "support/settings.h"

namespace {

struct World {
  qx::FakeClock clock;
  std::unique_ptr<qx::ScopedClock> scope;
  qx::emu::EmulatedBackend backend;
  std::unique_ptr<qx::CKeyList> keys;
  std::unique_ptr<qx::CDispatcher> dispatcher;
  int replies = 0;
};

World& Get() {
  static World* w = [] {
    auto* world = new World;
    world->scope = std::make_unique<qx::ScopedClock>(&world->clock);
    // State writes of the key go to memory-backed storage where there is one.
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/qxukey-fuzz-records-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ::chmod(tmpl.c_str(), 0700);
    ::setenv("QXUKEY_RUNTIME_DIR", tmpl.c_str(), 1);
    ::setenv("QXUKEY_KEYS", QXUKEY_SOURCE_DIR "/config/qxukey-keys.ini", 1);
    qx::KeySettings settings;
    std::string error;
    if (!qx::LoadKeySettings(QXUKEY_SOURCE_DIR "/config/qxukey-keys.ini", settings, error)) std::abort();
    qx::emu::CreateOptions options;
    options.name = "fuzz";
    options.label = "Fuzz key";
    options.pin = "24681357";
    const std::string file = tmpl + "/fuzz.key";
    if (!qx::emu::VirtualKey::Create(file, options, settings, error)) std::abort();
    std::shared_ptr<qx::emu::VirtualKey> key = qx::emu::VirtualKey::Load(file, settings, error);
    if (!key) std::abort();
    world->backend.Plug(key);
    qx::hid::SetBackend(&world->backend);
    world->keys = std::make_unique<qx::CKeyList>();
    world->keys->AddKey(qx::emu::VirtualDevicePath(key->Name()).c_str());
    world->dispatcher = std::make_unique<qx::CDispatcher>(
        *world->keys, 1, [world](const std::string&, uint32_t result, uint32_t, const uint8_t*, uint32_t length) {
          if (length > qx::rec::kAnswerCapacity) std::abort();
          if (result != qx::rec::kDispatchRan && result != qx::rec::kDispatchNoKey &&
              result != qx::rec::kDispatchReserved)
            std::abort();
          ++world->replies;
        });
    return world;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > qx::rec::kMaxRequest) return 0;  // the message window drops these before dispatch
  World& w = Get();
  w.replies = 0;
  w.dispatcher->Dispatch(data, size);
  if (w.replies > 1) std::abort();
  return 0;
}
