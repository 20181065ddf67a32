#pragma once
// The host's line to the key manager. Each host process is a session of its own: browsers start
// their hosts in one Unix session, and a key that one page reserved must stay closed to another.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "client/connection.h"
#include "client/request.h"

namespace qx::web {

// Session numbers of the hosts: above every process and session id the kernel hands out (at most
// 2^22), so that no other client's session can be one of them.
inline constexpr int32_t kHostSessionBase = 0x40000000;
int32_t HostSession(pid_t pid);

class KeyLine {
 public:
  virtual ~KeyLine() = default;
  // One request and its answer within timeoutMs; a manager that ends meanwhile ends the wait.
  virtual client::CallResult Call(client::Request& request, client::Answer& answer, int timeoutMs) = 0;
};

// Makes a line for one thread of the host; tests put a scripted manager in its place.
using LineFactory = std::function<std::unique_ptr<KeyLine>()>;

// Client connections of session, opened on the first call (again after a failure).
std::unique_ptr<KeyLine> MakeClientLine(int32_t session);

}  // namespace qx::web
