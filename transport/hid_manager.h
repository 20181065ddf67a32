#pragma once
// The only path between the manager and one key: command frames carried in feature reports.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/hid.h"
#include "base/bytes.h"

class CHidManager {
 public:
  // Frame and answer limits of the key's report protocol.
  static constexpr size_t kMaxFrame = 256;
  static constexpr size_t kMaxCommand = kMaxFrame - 3;
  static constexpr size_t kMaxAnswer = 1024;
  static constexpr uint32_t kDefaultSettleMs = 20;
  static constexpr uint32_t kBusyPollMs = 80;
  static constexpr uint8_t kReportId = 3;

  CHidManager();
  virtual ~CHidManager();

  // What SendRcvCmd returns when the key was busy at its keypad and EndKeypadWaits ended the wait.
  static constexpr int kKeypadWaitEnded = 2;

  // 1 when the device opened and its report length is usable; 0 otherwise.
  int Open(const char* devicePath);
  // Closes the device; every later exchange fails until the key context is rebuilt. Safe while
  // another thread is inside an exchange: that exchange fails at its next report.
  void Close();
  bool IsOpen() const;
  // The key is gone or the manager ends: a wait for the busy key (the customer at its keypad) ends
  // at its next poll, now and in every later exchange, with kKeypadWaitEnded. The key itself is not
  // told; the device stays open until Close.
  void EndKeypadWaits();
  bool KeypadWaitsEnded() const { return keypadWaitsEnded_.load(); }

  // Sends a command (1 to 253 bytes) and collects the answer data and status word (SW1 high).
  // 1 on success; 0 on failure, leaving answer and sw as they were; kKeypadWaitEnded as above.
  int SendRcvCmd(const qx::ByteBuffer& command, qx::ByteBuffer& answer, uint16_t& sw);
  // The same with the settle delay given for this exchange alone, so that no other thread's delay
  // can slip in between arming and sending.
  int SendRcvCmd(const qx::ByteBuffer& command, qx::ByteBuffer& answer, uint16_t& sw, uint32_t settleDelayMs);

  // One-shot wait before the first answer poll of the next exchange; 0 means the default 20 ms.
  void SetSettleDelay(uint32_t ms) { dwSettleDelay = ms; }

  size_t FeatureReportLength() const;
  const std::string& DevicePath() const { return devicePath_; }

 private:
  enum class Transfer { kDone, kFailed, kWaitEnded };
  int Exchange(const qx::ByteBuffer& command, qx::ByteBuffer& answer, uint16_t& sw);
  Transfer ExchangeFrame(const uint8_t* command, size_t n, qx::ByteBuffer& answer, uint16_t& sw);
  Transfer TransferReports(const uint8_t* frame, size_t n, uint8_t* answer, size_t capacity, size_t& count);
  std::shared_ptr<qx::hid::IDevice> CurrentDevice() const;
  bool StillOpen(const qx::hid::IDevice* device) const;

  std::shared_ptr<qx::hid::IDevice> device_;
  std::string devicePath_;
  std::atomic<uint32_t> dwSettleDelay{0};
  size_t reportLength_ = 0;
  std::atomic<bool> keypadWaitsEnded_{false};
  // Guards device_ alone, briefly; Close never waits for an exchange in progress.
  mutable std::mutex state_;
  // Two threads must never interleave the reports of two frames on one device, whatever locks the
  // callers hold.
  std::mutex exchange_;
};
