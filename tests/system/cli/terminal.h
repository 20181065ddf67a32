#pragma once
// A program run on a terminal of its own (a pseudo-terminal that is its controlling terminal), as a
// person at a keyboard runs it: each answer is typed once the program has asked for it.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../broker/processes.h"

namespace qxtest {

struct Exchange {
  std::string prompt;  // waited for in what the program wrote since the last answer
  std::string answer;  // then typed, followed by Enter
};

struct TerminalOutcome {
  int exit = -1;
  bool answered = true;  // every prompt came
  std::string screen;    // everything the program wrote to the terminal
};

inline TerminalOutcome RunOnTerminal(std::vector<std::string> args, const std::vector<Exchange>& script) {
  TerminalOutcome o;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return o;
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kReadinessSeconds);
  size_t next = 0, seen = 0;
  for (;;) {
    if (next < script.size()) {
      const size_t at = o.screen.find(script[next].prompt, seen);
      if (at != std::string::npos) {
        seen = at + script[next].prompt.size();
        const std::string line = script[next++].answer + "\r";
        if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        continue;
      }
    }
    if (std::chrono::steady_clock::now() > end) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the program ended and closed the terminal
    o.screen.append(buf, static_cast<size_t>(n));
  }
  o.answered = next == script.size();
  ::close(master);
  int st = 0;
  if (!Eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return o;
  }
  o.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

}  // namespace qxtest
