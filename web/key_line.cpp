#include "web/key_line.h"

namespace qx::web {
namespace {

// How often a long wait looks whether the manager is still there: the manager ends when the last key
// is pulled, and then never answers.
constexpr int kManagerCheckMs = 500;

class ClientLine : public KeyLine {
 public:
  explicit ClientLine(int32_t session) : session_(session) {}
  client::CallResult Call(client::Request& request, client::Answer& answer, int timeoutMs) override {
    if (!conn_) conn_ = client::Connection::Open(session_);
    if (!conn_) return client::CallResult::kFailed;
    const client::CallResult r = conn_->Call(request, answer, timeoutMs, kManagerCheckMs);
    if (r == client::CallResult::kFailed) conn_.reset();
    return r;
  }

 private:
  int32_t session_;
  std::unique_ptr<client::Connection> conn_;
};

}  // namespace

int32_t HostSession(pid_t pid) { return kHostSessionBase | static_cast<int32_t>(pid & 0x3FFFFFFF); }

std::unique_ptr<KeyLine> MakeClientLine(int32_t session) { return std::make_unique<ClientLine>(session); }

}  // namespace qx::web
