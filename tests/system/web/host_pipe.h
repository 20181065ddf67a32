#pragma once
// qxukey-web run as a browser runs it: its standard input and output are the port, messages framed
// with a 4-byte length in the machine's order. Every read is bounded; the host is killed at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../broker/processes.h"

namespace qxtest {

using Json = nlohmann::ordered_json;

class HostPipe {
 public:
  explicit HostPipe(std::vector<std::string> args = {"chrome-extension://dndcecdddldclgchpklnhaklchogfkhb/"}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), Bin("qxukey-web"));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~HostPipe() {
    CloseInput();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HostPipe(const HostPipe&) = delete;
  HostPipe& operator=(const HostPipe&) = delete;

  bool SendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(to_, bytes.data() + done, bytes.size() - done);
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }
  static std::string Frame(const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string f(4, '\0');
    std::memcpy(f.data(), &n, 4);
    return f + body;
  }
  bool Send(const Json& message) { return SendRaw(Frame(message.dump())); }
  // A request of the page at origin, as the extension wraps it.
  bool Ask(const std::string& origin, const Json& request) { return Send(Json{{"origin", origin}, {"request", request}}); }

  // The next answer; a discarded value when none comes within bound or the host ended.
  Json Next(std::chrono::seconds bound = std::chrono::seconds(kReadinessSeconds)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    uint8_t header[4];
    if (!ReadFully(header, 4, end)) return Json::value_t::discarded;
    uint32_t n = 0;
    std::memcpy(&n, header, 4);
    std::string body(n, '\0');
    if (n > (1u << 20) || !ReadFully(reinterpret_cast<uint8_t*>(body.data()), n, end)) return Json::value_t::discarded;
    return Json::parse(body, nullptr, false);
  }
  // Whether the host ended its output (and so its run) within bound.
  bool Ended(std::chrono::seconds bound = std::chrono::seconds(kReadinessSeconds)) {
    uint8_t b;
    const auto end = std::chrono::steady_clock::now() + bound;
    return !ReadFully(&b, 1, end) && std::chrono::steady_clock::now() < end;
  }
  void CloseInput() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  bool ReadFully(uint8_t* buf, size_t n, std::chrono::steady_clock::time_point end) {
    size_t got = 0;
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t r = ::read(from_, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace qxtest
