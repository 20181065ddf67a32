#pragma once
// Starting programs and looking at the running ones: posix_spawn and the process file system.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx::process {

struct SpawnOptions {
  bool searchPath = false;    // argv[0] is looked up in PATH
  bool cleanSignals = false;  // the child starts with no signal blocked and every one at its default
};

// Starts argv[0] with the arguments argv, in the caller's environment and folder, without waiting for
// it. 0 with the new process's id in pid, else the error number.
int Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t& pid);

// Whether a process runs whose executable's base name equals name without regard to letter case.
// Processes whose executable cannot be read (another user's, a kernel thread, gone meanwhile) are
// skipped. procRoot is the process file system.
bool IsProgramRunning(const std::string& name, const std::string& procRoot = "/proc");

// When the process pid started, in clock ticks after boot (the 22nd field of its stat file): with the
// pid it names one process, since a pid is given again only to a process that starts later. false
// when the process is gone or its stat file does not read as one.
bool StartTimeOf(pid_t pid, uint64_t& startTicks, const std::string& procRoot = "/proc");
// The base name of the program that process pid runs (its executable's link); empty when it cannot
// be read. A replaced or deleted executable keeps its name.
std::string ExecutableNameOf(pid_t pid, const std::string& procRoot = "/proc");

// The ids of the processes named name (compared without letter case) whose real user is uid.
std::vector<pid_t> ProcessesOf(const std::string& name, uid_t uid, const std::string& procRoot = "/proc");

}  // namespace qx::process
