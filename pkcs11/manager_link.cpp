#include "pkcs11/manager_link.h"

#include <mutex>
#include <vector>

namespace qx::p11 {
namespace {

// How often a long wait checks that the manager it was sent to still runs.
constexpr int kHostCheckMs = 500;
// Idle connections kept; more calls at once open more and close them afterwards.
constexpr size_t kIdleKept = 4;

class ClientLink : public ManagerLink {
 public:
  client::CallResult Call(client::Request& request, client::Answer& answer, int timeoutMs) override {
    std::unique_ptr<client::Connection> c = Take();
    if (!c) return client::CallResult::kFailed;
    client::CallResult r = c->Call(request, answer, timeoutMs, kHostCheckMs);
    // A connection whose request went unanswered may still receive that answer later; its tags keep
    // it apart, so it can serve again.
    Give(std::move(c));
    return r;
  }

 private:
  std::unique_ptr<client::Connection> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return client::Connection::Open(client::Connection::DefaultSession());
  }
  void Give(std::unique_ptr<client::Connection> c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kIdleKept) idle_.push_back(std::move(c));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<client::Connection>> idle_;
};

std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}
LinkFactory& Factory() {
  static LinkFactory f;
  return f;
}

}  // namespace

std::unique_ptr<ManagerLink> MakeClientLink() { return std::make_unique<ClientLink>(); }

void SetLinkFactory(LinkFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = std::move(factory);
}

std::unique_ptr<ManagerLink> MakeLink() {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  return Factory() ? Factory()() : MakeClientLink();
}

}  // namespace qx::p11
