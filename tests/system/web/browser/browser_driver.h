#pragma once
// A browser driven for a test by tests/browser/web/driver.js (puppeteer-core): one JSON command per
// line in, one JSON answer per line out. The browser runs in its own process group in the test's own
// home folder, where the host manifests point at the build's qxukey-web; every answer is waited for
// within a bound, and the whole group is killed when the driver goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../broker/processes.h"
#include "tests/paths/test_paths.h"

namespace qxtest {

using Json = nlohmann::ordered_json;

// The user's native messaging host manifests of both browsers in home.
inline bool InstallHostManifests(const std::string& home) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path chromium = fs::path(home) / ".config/chromium/NativeMessagingHosts";
  const fs::path firefox = fs::path(home) / ".mozilla/native-messaging-hosts";
  fs::create_directories(chromium, ec);
  fs::create_directories(firefox, ec);
  fs::copy_file(fs::path(qxtest::BuildPath("/web/native-messaging")) / "chromium/com.qxukey.web.json", chromium / "com.qxukey.web.json",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::copy_file(fs::path(qxtest::BuildPath("/web/native-messaging")) / "firefox/com.qxukey.web.json", firefox / "com.qxukey.web.json",
                fs::copy_options::overwrite_existing, ec);
  return !ec;
}

class BrowserDriver {
 public:
  // How long the browser has to start and serve the first page, and any one command.
  static constexpr std::chrono::seconds kStartBound{120};
  static constexpr std::chrono::seconds kCommandBound{150};

  // site: the folder of pages served (the tests' own page unless given).
  BrowserDriver(const std::string& browser, const std::string& home, const std::string& log,
                const std::string& site = qxtest::SourcePath() + "/tests/browser/web/site") {
    const std::string dir = qxtest::SourcePath() + "/tests/browser/web";
    std::vector<std::string> args = {"/usr/bin/node", dir + "/driver.js", "--browser", browser,
                                     "--extension", qxtest::SourcePath() + "/web/extension",
                                     "--site", site,
                                     "--page-script", qxtest::SourcePath() + "/web/page/qxukey-web.js"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    env.push_back("HOME=" + home);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    const Json ready = Line(kStartBound);
    if (ready.is_object() && ready.value("ready", false)) {
      allowed_ = ready.value("allowed", "");
      other_ = ready.value("other", "");
    } else {
      fault_ = ready.dump();
    }
  }
  ~BrowserDriver() {
    if (to_ >= 0) {
      const std::string quit = "{\"cmd\":\"quit\"}\n";
      const ssize_t w = ::write(to_, quit.data(), quit.size());
      (void)w;
      ::close(to_);
    }
    if (pid_ > 0) {
      // The browser closes itself; whatever is left of the group goes at the bound.
      int st = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (::waitpid(pid_, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
        ::usleep(20000);
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &st, WNOHANG);
    }
    if (from_ >= 0) ::close(from_);
  }
  BrowserDriver(const BrowserDriver&) = delete;
  BrowserDriver& operator=(const BrowserDriver&) = delete;

  bool ready() const { return !allowed_.empty(); }
  const std::string& fault() const { return fault_; }
  // The origin of the page the test's settings allow, and of the one they do not.
  const std::string& allowed() const { return allowed_; }
  const std::string& other() const { return other_; }

  // One command and its answer; a discarded value when none comes within the bound.
  Json Command(const Json& command, std::chrono::seconds bound = kCommandBound) {
    const std::string line = command.dump() + "\n";
    if (to_ < 0 || ::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return Json::value_t::discarded;
    return Line(bound);
  }
  bool Open(const std::string& tab, const std::string& site = "allowed", const std::string& path = "/") {
    const Json r = Command(Json{{"cmd", "open"}, {"tab", tab}, {"site", site}, {"path", path}});
    return r.is_object() && !r.contains("fault");
  }
  // Starts QXUKeyWeb[method](args) in the tab; the call's number, or 0.
  int Call(const std::string& tab, const std::string& method, const Json& args = Json::object()) {
    const Json r = Command(Json{{"cmd", "call"}, {"tab", tab}, {"method", method}, {"args", args}});
    return r.is_object() ? r.value("call", 0) : 0;
  }
  // The text of the element once it holds part; empty when it does not within the time.
  std::string Text(const std::string& tab, const std::string& selector, const std::string& part = "") {
    const Json r = Command(Json{{"cmd", "text"}, {"tab", tab}, {"selector", selector}, {"contains", part}});
    return r.is_object() ? r.value("text", "") : "";
  }
  bool Click(const std::string& tab, const std::string& selector) {
    const Json r = Command(Json{{"cmd", "click"}, {"tab", tab}, {"selector", selector}});
    return r.is_object() && !r.contains("fault");
  }
  bool Screenshot(const std::string& tab, const std::string& file) {
    const Json r = Command(Json{{"cmd", "screenshot"}, {"tab", tab}, {"file", file}});
    return r.is_object() && !r.contains("fault");
  }
  // {"value": ...} or {"error": {"code", "message", "triesLeft"}}.
  Json Result(const std::string& tab, int call, int timeoutMs = 120000) {
    return Command(Json{{"cmd", "result"}, {"tab", tab}, {"call", call}, {"timeoutMs", timeoutMs}});
  }

 private:
  Json Line(std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return Json::parse(line, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_ < 0) return Json::value_t::discarded;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t r = ::read(from_, buf, sizeof buf);
      if (r <= 0) return Json::value_t::discarded;
      buffer_.append(buf, static_cast<size_t>(r));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_, allowed_, other_, fault_;
};

}  // namespace qxtest
