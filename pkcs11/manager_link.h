#pragma once
// The module's line to the manager: one request out, its answer back within a time-out. The real
// line is a pool of client connections; tests and the fuzz target put a scripted manager in its place.
#include <chrono>
#include <functional>
#include <memory>

#include "client/connection.h"
#include "client/request.h"

namespace qx::p11 {

class ManagerLink {
 public:
  virtual ~ManagerLink() = default;
  // Thread-safe: several calls may run at once (a keypad entry must not hold up other requests).
  virtual client::CallResult Call(client::Request& request, client::Answer& answer, int timeoutMs) = 0;
  // How long a pulled key may still be listed after its command failed: the manager learns of the
  // removal a moment after the key stops answering.
  virtual std::chrono::milliseconds RemovalSettles() const { return std::chrono::seconds(3); }
};

// Client connections, one per call in flight, kept for reuse.
std::unique_ptr<ManagerLink> MakeClientLink();

// What C_Initialize uses to make its line; an empty factory restores the client connections.
using LinkFactory = std::function<std::unique_ptr<ManagerLink>()>;
void SetLinkFactory(LinkFactory factory);
std::unique_ptr<ManagerLink> MakeLink();

}  // namespace qx::p11
