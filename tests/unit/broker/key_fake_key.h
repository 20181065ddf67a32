#pragma once
// A scripted key behind the HID backend: the report layer, a small file system, the PIN with its
// counter and keypad, secure messaging checked against the personalised keys, and a hook for the
// commands a test answers itself. Every command that reaches it is logged.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "base/bytes.h"

namespace qx::test {

struct FakeAnswer {
  ByteBuffer data;
  uint16_t sw = 0x9000;
};

class FakeKey {
 public:
  using Record = std::array<uint8_t, 12>;
  // Returns an answer for commands the test handles itself; nullopt lets the key handle it.
  using Hook = std::function<std::optional<FakeAnswer>(const ByteBuffer& command)>;

  FakeKey();

  // The file system as a freshly personalised key has it: directory index, two key directories of
  // four records, a PIN keyset directory, label, PIN state, with no container.
  void Personalise(const std::string& label, const std::string& pin);
  // Puts a container into slot index of the directory of keySpec with the given flags, algorithm and
  // optional certificate.
  void AddContainer(const std::string& name, uint32_t keySpec, uint8_t index, uint8_t flags, uint16_t algorithm,
                    const ByteBuffer& certificate = {});

  std::mutex lock;
  std::map<uint16_t, ByteBuffer> binaries;
  std::map<uint16_t, std::vector<Record>> records;
  ByteBuffer keyInformation;
  ByteBuffer pin;
  uint8_t triesLeft = 6;
  uint8_t maxTries = 6;
  // PINs the customer types at the keypad, one per keypad verification; empty: cancelled (6984).
  std::deque<ByteBuffer> keypadEntries;
  // Status word of a keypad PIN change.
  uint16_t keypadChangeSw = 0x9000;
  uint8_t keyState = 0;
  Hook hook;
  bool present = true;

  // Every command received, in order, and the protected commands that did not follow their own
  // challenge or whose MAC was wrong.
  std::vector<ByteBuffer> log;
  int protocolViolations = 0;
  uint32_t verifyCount = 0;  // VERIFY commands that carried a PIN

  FakeAnswer Process(const ByteBuffer& command);
  // Commands of the log with this INS byte.
  size_t CountIns(uint8_t ins);
  size_t CountCommands();
  void ClearLog();

 private:
  FakeAnswer Plain(const ByteBuffer& c);
  FakeAnswer Protected(const ByteBuffer& c);
  FakeAnswer VerifyPin(const ByteBuffer& entered);
  ByteBuffer* Selected();

  uint16_t selected_ = 0x3F00;
  uint8_t challenge_[16] = {};
  size_t challengeLength_ = 0;  // 0 once any other command came
};

class FakeBackend : public hid::IBackend {
 public:
  bool Enumerate(std::vector<hid::DeviceInfo>& out) override;
  std::unique_ptr<hid::IDevice> Open(const std::string& path) override;

  std::map<std::string, std::shared_ptr<FakeKey>> keys;  // by device path
  size_t reportLength = 64;
};

// Installs a backend for a scope.
class ScopedBackend {
 public:
  explicit ScopedBackend(hid::IBackend* b) : previous_(hid::SetBackend(b)) {}
  ~ScopedBackend() { hid::SetBackend(previous_); }

 private:
  hid::IBackend* previous_;
};

std::string FakePath(const std::string& name);

}  // namespace qx::test
