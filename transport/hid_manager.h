#pragma once
// The only path between the manager and one key: command frames carried in feature reports.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/hid.h"
#include "support/bytes.h"

class CHidManager {
 public:
  CHidManager();
  virtual ~CHidManager();

  // 1 when the device opened and its report length is usable; 0 otherwise.
  int Open(const char* devicePath);
  // Closes the device; every later exchange fails until the key context is rebuilt.
  void Close();
  bool IsOpen() const;

  // Sends a command (1 to 253 bytes) and collects the answer data and status word (SW1 high).
  // 1 on success; 0 on failure, leaving answer and sw as they were.
  int SendRcvCmd(const qx::ByteBuffer& command, qx::ByteBuffer& answer, uint16_t& sw);

  // One-shot wait before the first answer poll of the next exchange; 0 means the default 20 ms.
  void SetSettleDelay(uint32_t ms) { dwSettleDelay = ms; }

  size_t FeatureReportLength() const;
  const std::string& DevicePath() const { return devicePath_; }

 private:
  bool ExchangeFrame(const uint8_t* command, size_t n, qx::ByteBuffer& answer, uint16_t& sw);
  bool TransferReports(const uint8_t* frame, size_t n, uint8_t* answer, size_t capacity, size_t& count);

  std::unique_ptr<qx::hid::IDevice> device_;
  std::string devicePath_;
  uint32_t dwSettleDelay = 0;
  // Two threads must never interleave the reports of two frames on one device, whatever locks the
  // callers hold.
  std::mutex exchange_;
};
