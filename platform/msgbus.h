#pragma once
// Window messages between the user's processes. A "window" is an endpoint registered under a title
// and/or a class; other processes find it by either and post it messages or send it WM_COPYDATA
// records. The wire format is written down in docs/ipc.md. Every receiver drops messages whose
// sender is another user.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qx::msgbus {

inline constexpr uint32_t kWmNull = 0x0000;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmCopyData = 0x004A;
inline constexpr uint32_t kWmUser = 0x0400;
inline constexpr size_t kMaxCopyData = 64 * 1024;

struct Message {
  uint32_t id = 0;
  uint64_t wParam = 0;
  uint64_t lParam = 0;  // the dwData of a WM_COPYDATA
  std::vector<uint8_t> data;  // the record of a WM_COPYDATA
  pid_t senderPid = 0;
  uid_t senderUid = 0;
};

// How a sender names a window: the address found by FindWindow.
using WindowRef = std::string;

enum class SendResult { kSent, kNoWindow, kTooLarge, kFailed };

class Window {
 public:
  // Registers a window under title and/or class (either may be empty, not both). A stale endpoint of
  // a dead process under the same names is removed first. nullptr (error set) on failure.
  static std::unique_ptr<Window> Register(const std::string& title, const std::string& className,
                                          std::string* error = nullptr);
  ~Window();  // unregisters
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // For an event loop: readable when a message waits.
  int fd() const;
  // Takes the next message; waits at most timeoutMs (-1: without limit). false on time-out or
  // failure. Messages of other users are dropped without being returned.
  bool Receive(Message& out, int timeoutMs);
  // Alternatively: a thread of the window's own calls handler for each message until the window is
  // destroyed (the destructor stops and joins it; from inside the handler it is left to end by
  // itself). Receive must not be called once the thread runs.
  void StartThread(std::function<void(const Message&)> handler);

  const WindowRef& address() const;
  const std::string& title() const;
  const std::string& className() const;

  struct Impl;

 private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Finds a live window by class and/or title (an empty text matches any); empty when none.
WindowRef FindWindow(const std::string& className, const std::string& title);
// Posts a message without data.
SendResult PostMessage(const WindowRef& to, uint32_t id, uint64_t wParam, uint64_t lParam);
// Sends a WM_COPYDATA record: wParam, dwData and up to kMaxCopyData bytes (more is refused with
// kTooLarge, never cut). Returns within a short bound even when the receiver is dead or stuck.
SendResult SendCopyData(const WindowRef& to, uint64_t wParam, uint64_t dwData, const void* data, size_t len);

// How long a send waits for room in a slow receiver's queue before it gives up (kFailed); a dead
// receiver is reported at once (kNoWindow). Process-wide; returns the previous value.
inline constexpr int kDefaultSendTimeoutMs = 1000;
int SetSendTimeoutMs(int ms);

// A process keeps a connected socket to each of the last receivers it sent to, at most this many, so
// that a conversation does not pay for a socket per message; one that has gone is forgotten at the
// next send to it, or pushed out by newer ones.
inline constexpr size_t kRememberedReceivers = 32;

}  // namespace qx::msgbus
