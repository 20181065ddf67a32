#pragma once
// A scripted key behind the HID backend. The report layer records every report written to it,
// reassembles the command frames and answers them with answer reports, optionally preceded by busy
// reports; raw answer reports can also be queued by hand, and writes and reads fail on demand.
// A command is answered, in this order, by the test's hook, by the table of exact commands, or by
// the key's own card: once personalised, a small file system, the PIN with its counter and keypad,
// and secure messaging checked against the personalised keys. Anything else gets 6D00.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "platform/hid.h"
#include "tests/support/key_path.h"

namespace qx::testing {

ByteBuffer Hex(const std::string& h);
// n bytes that differ from their neighbours, so that a shifted or dropped byte shows.
ByteBuffer Pattern(size_t n, uint8_t seed = 1);

struct KeyAnswer {
  ByteBuffer data;
  uint16_t sw = 0x9000;
  int busyReports = 0;
  bool manual = false;  // the responder queued the answer reports itself
};
inline KeyAnswer Manual() { return KeyAnswer{{}, 0, 0, true}; }

// An answer frame: one unexamined byte, L = data + 3 (big-endian), data, SW1 SW2, one trailing byte.
ByteBuffer AnswerFrame(const ByteBuffer& data, uint16_t sw);

class FakeKey {
 public:
  using Record = std::array<uint8_t, 12>;
  // Returns an answer for commands the test handles itself; nullopt passes the command on.
  using Hook = std::function<std::optional<KeyAnswer>(const ByteBuffer& command)>;

  explicit FakeKey(size_t reportLength = 64) : r_(reportLength) {}

  size_t reportLength() const { return r_; }
  size_t payloadCapacity() const { return r_ - 9; }

  // Answers by exact command bytes (hex, upper or lower case), in turn; the last one stays.
  void On(const std::string& commandHex, KeyAnswer answer);
  // Answers every command through a function (takes precedence over the table and the card).
  void Respond(std::function<KeyAnswer(const ByteBuffer&)> f);
  // Queues an answer report exactly as given (R bytes, zero-padded).
  void QueueReport(ByteBuffer report);
  // Queues the reports that carry an answer frame, count payload bytes per report (default C).
  void QueueFrame(const ByteBuffer& frame, size_t perReport = 0, int busy = 0);
  // The reports themselves fail from now on (a pulled key).
  void FailWrites(bool f) { failWrites_ = f; }
  void FailReads(bool f) { failReads_ = f; }
  // Writes throw, as an allocation failure deep in the transport would.
  void ThrowOnWrite(bool f) { throwOnWrite_ = f; }
  // Busy forever: every read answers busy until the key is pulled.
  void BusyForever(bool f) { busyForever_ = f; }
  // With a fake clock: records, per command, the time slept between its last report and the
  // first answer poll.
  void UseClock(FakeClock* clock) { clock_ = clock; }

  // Everything the host wrote and the commands it sent, in order.
  std::vector<ByteBuffer> reports() const;
  std::vector<ByteBuffer> commands() const;
  std::vector<uint64_t> settleDelays() const;
  size_t reads() const;
  bool interleaved() const { return interleaved_; }
  // Blocks until at least n reads were served.
  void WaitForReads(size_t n);

  bool SetFeature(const uint8_t* report, size_t len);
  bool GetFeature(uint8_t* report, size_t len);

  // The card. The file system as a freshly personalised key has it: directory index, two key
  // directories of four records, a PIN keyset directory, label, PIN state, with no container.
  void Personalise(const std::string& label, const std::string& pin);
  // Puts a container into slot index of the directory of keySpec with the given flags, algorithm and
  // optional certificate.
  void AddContainer(const std::string& name, uint32_t keySpec, uint8_t index, uint8_t flags, uint16_t algorithm,
                    const ByteBuffer& certificate = {});
  // Commands of the log with this INS byte.
  size_t CountIns(uint8_t ins);
  size_t CountCommands();
  // Forgets the commands, reports and settle delays recorded so far.
  void ClearLog();

  // Guards everything below and the report layer; the hook runs under it.
  mutable std::recursive_mutex lock;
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
  // A pulled key: not listed, not opened, its reports fail.
  std::atomic<bool> present{true};

  // Every command received, in order, and the protected commands that did not follow their own
  // challenge or whose MAC was wrong.
  std::vector<ByteBuffer> log;
  int protocolViolations = 0;
  uint32_t verifyCount = 0;  // VERIFY commands that carried a PIN

 private:
  KeyAnswer Answer(const ByteBuffer& command);
  void QueueFrameLocked(const ByteBuffer& frame, size_t perReport, int busy);
  KeyAnswer Card(const ByteBuffer& c);
  KeyAnswer Plain(const ByteBuffer& c);
  KeyAnswer Protected(const ByteBuffer& c);
  KeyAnswer VerifyPin(const ByteBuffer& entered);
  ByteBuffer* Selected();

  size_t r_;
  std::condition_variable_any cv_;
  std::map<ByteBuffer, std::vector<KeyAnswer>> table_;
  std::deque<ByteBuffer> reads_;
  std::vector<ByteBuffer> reports_;
  std::vector<uint64_t> settle_;
  ByteBuffer partial_;
  FakeClock* clock_ = nullptr;
  uint64_t sentAt_ = 0;
  bool firstPoll_ = false;
  bool answerPending_ = false;
  bool interleaved_ = false;
  size_t readCount_ = 0;
  std::atomic<bool> failWrites_{false}, failReads_{false}, busyForever_{false}, throwOnWrite_{false};

  bool personalised_ = false;
  uint16_t selected_ = 0x3F00;
  uint8_t challenge_[16] = {};
  size_t challengeLength_ = 0;  // 0 once any other command came
};

// The HID interface over a FakeKey that the test keeps.
class FakeKeyDevice : public hid::IDevice {
 public:
  explicit FakeKeyDevice(std::shared_ptr<FakeKey> key) : key_(std::move(key)) {}
  size_t FeatureReportLength() const override { return key_->reportLength(); }
  bool SetFeature(const uint8_t* report, size_t len) override { return key_->SetFeature(report, len); }
  bool GetFeature(uint8_t* report, size_t len) override { return key_->GetFeature(report, len); }

 private:
  std::shared_ptr<FakeKey> key_;
};

// A backend listing given devices in the order added; those with a FakeKey attached can be opened
// (the path compared without letter case) while their key is present.
class FakeBackend : public hid::IBackend {
 public:
  void Add(const std::string& path, std::shared_ptr<FakeKey> key = nullptr, uint16_t vendor = 0,
           uint16_t product = 0);
  // Forgets every device.
  void Clear();
  bool failEnumerate = false;
  int opens = 0;
  bool Enumerate(std::vector<hid::DeviceInfo>& out) override;
  std::unique_ptr<hid::IDevice> Open(const std::string& path) override;

 private:
  struct Device {
    hid::DeviceInfo info;
    std::shared_ptr<FakeKey> key;
  };
  std::vector<Device> devices_;
};

// Installs a backend for a scope.
class ScopedBackend {
 public:
  explicit ScopedBackend(hid::IBackend* b) : previous_(hid::SetBackend(b)) {}
  ~ScopedBackend() { hid::SetBackend(previous_); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  hid::IBackend* previous_;
};

inline const std::string kKeyPath = KeyPath("test");

}  // namespace qx::testing
