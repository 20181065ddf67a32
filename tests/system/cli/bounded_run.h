#pragma once
// A program run to its end with standard output and error kept apart, in its own process group, and
// killed with everything it started if it is still running after a bound far beyond what its work
// takes: a program that should only have printed its usage cannot hang the test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../common/system_env.h"

namespace qxtest {

struct Outcome {
  int exit = -1;  // -1 also when it was killed at the bound
  bool killed = false;
  std::string out;
  std::string err;
};

inline Outcome RunBounded(std::vector<std::string> args, const std::string& folder, const std::string& input = "",
                          std::chrono::seconds bound = std::chrono::seconds(120)) {
  const std::string in = folder + "/bounded.in", out = folder + "/bounded.out", err = folder + "/bounded.err";
  {
    std::ofstream(in, std::ios::binary) << input;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  Outcome o;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return o;
  const auto end = std::chrono::steady_clock::now() + bound;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      o.killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!o.killed && WIFEXITED(st)) o.exit = WEXITSTATUS(st);
  o.out = ReadFile(out);
  o.err = ReadFile(err);
  return o;
}

}  // namespace qxtest
