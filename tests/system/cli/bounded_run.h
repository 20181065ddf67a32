#pragma once
// A program run to its end with standard output and error kept apart, in its own process group, and
// killed with everything it started if it is still running after a bound far beyond what its work
// takes: a program that should only have printed its usage cannot hang the test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

// A command line as a trace shows it: the programs by their names.
inline std::string Shown(const std::vector<std::string>& line) {
  std::string s;
  for (size_t i = 0; i < line.size(); ++i) s += (i ? " " : "") + std::filesystem::path(line[i]).filename().string();
  return s;
}

struct SuiteKey {
  std::string name;
  bool withCerts = false;
};

// A whole system for a suite: the keys (the test PIN; certificates when asked) served by the
// emulator and a manager that lists them and has registered their certificates. nullptr (the fault
// reported) when it does not come up.
inline std::unique_ptr<SystemEnv> StartSystem(const std::vector<SuiteKey>& keys) {
  auto env = std::make_unique<SystemEnv>();
  std::vector<std::string> names;
  int certificates = 0;
  for (const SuiteKey& k : keys) {
    if (!env->CreateKey(k.name, false, k.withCerts)) return nullptr;
    names.push_back(k.name);
    certificates += k.withCerts ? 3 : 0;
  }
  if (!env->StartEmulator(names) || !env->StartManager(static_cast<int>(keys.size()))) {
    ADD_FAILURE() << ReadFile(env->ManagerLog());
    return nullptr;
  }
  // The certificates registered: the manager has read the whole of every key.
  if (!Eventually([&] {
        return JsonField(Run({Bin("qxukey"), "certs", "--json"}).out, "count") == std::to_string(certificates);
      }))
    return nullptr;
  return env;
}

}  // namespace qxtest
