#pragma once
// A virtual key: the key's behaviour behind its one entry point, feature reports. Thread-safe (one
// internal mutex). Every change of what the key keeps is written to its state file at once.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/card.h"
#include "emulator/key_state.h"
#include "emulator/report_codec.h"
#include "support/settings.h"

namespace qx::emu {

inline constexpr size_t kReportLength = 65;

struct CreateOptions {
  std::string name;                  // the key's name; taken from the state file's name when empty
  std::string label;                 // UTF-8; stored as ANSI text of at most 64 bytes
  std::string pin;                   // the customer's PIN; empty keeps the factory PIN
  bool withCerts = false;
  std::string caFolder;              // where the test CA lives; the state file's folder when empty
};

class VirtualKey {
 public:
  static std::unique_ptr<VirtualKey> Load(const std::string& stateFile, std::string& error);
  static std::unique_ptr<VirtualKey> Load(const std::string& stateFile, const KeySettings& settings,
                                          std::string& error);
  static bool Create(const std::string& stateFile, const CreateOptions& options, std::string& error);
  static bool Create(const std::string& stateFile, const CreateOptions& options, const KeySettings& settings,
                     std::string& error);
  // A key without a state file (nothing is written), for fuzzing and quick tests.
  static std::unique_ptr<VirtualKey> CreateTransient(const std::string& name, const KeySettings& settings,
                                                     std::string& error);
  ~VirtualKey();
  VirtualKey(const VirtualKey&) = delete;
  VirtualKey& operator=(const VirtualKey&) = delete;

  std::string Name() const;
  size_t ReportLength() const { return kReportLength; }
  bool SetFeature(const uint8_t* report, size_t len);
  bool GetFeature(uint8_t* report, size_t len);

  // The customer at the key. false (error set) when the key is not waiting for it.
  bool KeypadDigits(const std::string& keys, std::string& error);
  bool KeypadCancel(std::string& error);
  bool Press(Button b, std::string& error);
  bool KeypadDigits(const std::string& keys) {
    std::string ignored;
    return KeypadDigits(keys, ignored);
  }
  bool KeypadCancel() {
    std::string ignored;
    return KeypadCancel(ignored);
  }
  bool Press(Button b) {
    std::string ignored;
    return Press(b, ignored);
  }

  // 128 × 64 pixels, row by row, 1 = lit.
  std::vector<uint8_t> ScreenPixels() const;
  std::string StatusJson(bool plugged = true) const;
  // The key was pulled: the session and any unanswered command are gone.
  void Unplug();
  // Blocks until no key generation runs (tests use it instead of polling).
  void WaitUntilIdle();
  bool Busy() const;

 private:
  VirtualKey(KeyState state, std::string stateFile, const KeySettings& settings);
  void ProcessLocked(const ByteBuffer& command);
  void CommitLocked(Response r, const KeyState& before);
  bool PersistLocked(std::string& error);
  void StartJobLocked();
  void WorkerLoop();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  KeyState state_;
  std::string stateFile_;
  Card card_;
  FrameAssembler assembler_;
  std::deque<ByteBuffer> answer_;

  // Key generation runs off the lock on one worker thread.
  std::thread worker_;
  bool stop_ = false;
  bool jobPending_ = false;   // handed to the worker, not yet finished
  GenerateJob job_;
  uint64_t jobEpoch_ = 0;
  uint64_t epoch_ = 0;        // counts unplugs: a result for an older session is thrown away
  KeyState jobBefore_;
  bool haveQueued_ = false;   // a command that came while an abandoned generation still ran
  ByteBuffer queued_;
};

// The device path of a virtual key.
std::string VirtualDevicePath(const std::string& name);

}  // namespace qx::emu
