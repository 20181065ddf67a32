#pragma once
// The folder of windows: one socket "s.<id>" per window and one record
// "n.<title hash>.<class hash>.<id>" naming it, so that a window is found by either name without the
// names themselves ever becoming part of a path.
#include <cstdint>
#include <string>

namespace qx::msgbus::registry {

inline constexpr size_t kMaxNameBytes = 4096;

// <runtime>/wnd, created when missing.
bool Folder(std::string& dir, std::string& error);
// 16 hexadecimal digits of a 64-bit hash of a name; "-" for an empty name.
std::string NameHash(const std::string& name);
// A fresh identifier unique among the user's windows.
std::string NewId();
std::string SocketPath(const std::string& dir, const std::string& id);

// Writes the record of a window (atomically: a temporary file renamed into place).
bool WriteRecord(const std::string& dir, const std::string& id, const std::string& title,
                 const std::string& className, std::string& recordPath, std::string& error);

// Whether a socket still has its receiver: false only when the kernel says nobody is bound to it.
bool SocketAlive(const std::string& socketPath);
// Removes the files of windows whose processes are gone.
void RemoveStale(const std::string& dir);
// Removes the socket and record of one window given by its socket path, if it lies in the folder.
void RemoveEndpoint(const std::string& socketPath);

// The socket path of the newest live window with these names (empty: any); empty when none.
std::string Find(const std::string& className, const std::string& title);

}  // namespace qx::msgbus::registry
