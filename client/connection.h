#pragma once
// A client's line to the manager: its own reply window, requests out, answers matched by tag.
#include <cstdint>
#include <memory>
#include <string>

#include "client/request.h"
#include "platform/msgbus.h"

namespace qx::client {

enum class CallResult {
  kAnswered,   // an answer with the request's tag came back
  kNoManager,  // no window titled as the manager's
  kTimeout,    // sent, nothing came back in time (unknown codes are never answered)
  kFailed,     // the request could not be sent or the reply window failed
};

const char* CallResultText(CallResult r);

// How long a client waits for an answer unless told otherwise: a request queues behind the other
// programs' requests to the same key and may wait for the key itself.
inline constexpr int kDefaultAnswerTimeoutMs = 60000;

class Connection {
 public:
  // Registers the reply window of session. nullptr (error set) on failure.
  static std::unique_ptr<Connection> Open(int32_t session, std::string* error = nullptr);
  // The session of the calling process when none is given: its session id.
  static int32_t DefaultSession();
  ~Connection();

  // Fills in the tag and the reply window class (and nothing else), sends the request and waits at
  // most timeoutMs for its answer. Answers to earlier requests that came too late are skipped.
  // With hostCheckMs > 0 the wait also ends (kNoManager) once the manager it was sent to is no longer
  // registered, checked every hostCheckMs: a manager that ends while a long request runs (the last
  // key pulled during a keypad entry) never answers.
  CallResult Call(Request& request, Answer& answer, int timeoutMs, int hostCheckMs = 0);

  int32_t session() const { return session_; }
  const std::string& replyClass() const { return replyClass_; }

 private:
  Connection(std::unique_ptr<msgbus::Window> window, int32_t session, std::string replyClass, uint32_t firstTag);
  std::unique_ptr<msgbus::Window> window_;
  int32_t session_;
  std::string replyClass_;
  uint32_t nextTag_;
  msgbus::WindowRef host_;
};

}  // namespace qx::client
