#pragma once
// Starting the programs of a system test and reading what they print.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "tests/paths/test_paths.h"

extern char** environ;

namespace qxtest {

inline std::string Bin(const std::string& name) { return qxtest::BinPath() + "/" + name; }

// How long a test waits for something that should come: far beyond what any step takes on a machine
// busy with other work. It only ends the wait for something that never comes; every wait returns as
// soon as its condition holds.
inline constexpr int kReadinessSeconds = 180;

// Polls pred until it holds, at most seconds.
template <typename Pred>
bool Eventually(Pred pred, int seconds = kReadinessSeconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A program running in the background; ended (SIGTERM, then SIGKILL) when the object goes.
class Background {
 public:
  explicit Background(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() { Stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Ends the program; its exit status, or -1.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    if (Eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; })) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Result {
  int exit = -1;
  std::string out;
};

// Runs a program to its end with input on its standard input.
inline Result Run(std::vector<std::string> args, const std::string& input = "") {
  // Close-on-exec, so that a program started meanwhile from another thread does not hold these
  // pipes open (and the reader waiting for their end).
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  Result r;
  if (rc == 0) {
    ssize_t w = ::write(in[1], input.data(), input.size());
    (void)w;
  }
  ::close(in[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  if (rc == 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.exit = WEXITSTATUS(st);
  return r;
}

// A field of a JSON document as text: a string's value, a number or literal as written. The first
// field of that name in document order, at any depth; empty when there is none or there is no JSON
// document. A program's log holds its standard error too, so when the whole text is not one document
// the first line that is one is read.
inline std::string JsonField(const std::string& json, const std::string& key) {
  using Json = nlohmann::ordered_json;
  Json doc = Json::parse(json, nullptr, false);
  for (size_t at = 0; doc.is_discarded() && at < json.size();) {
    const size_t end = std::min(json.find('\n', at), json.size());
    doc = Json::parse(json.substr(at, end - at), nullptr, false);
    at = end + 1;
  }
  if (doc.is_discarded()) return "";
  std::function<const Json*(const Json&)> find = [&](const Json& v) -> const Json* {
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == key) return &it.value();
        if (const Json* in = find(it.value())) return in;
      }
    } else if (v.is_array()) {
      for (const Json& e : v)
        if (const Json* in = find(e)) return in;
    }
    return nullptr;
  };
  const Json* found = find(doc);
  if (found == nullptr) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace qxtest
