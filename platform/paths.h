#pragma once
// Where things live: the program's folder, the shipped settings and data, and the per-user folders.
#include <sys/types.h>

#include <functional>
#include <string>

namespace qx {

// Folder of the running program (no trailing slash). QXUKEY_PROGRAM_DIR overrides it for tests
// that stand a program in another folder.
std::string ProgramDir();

// A shipped file: beside the program when it is there (the build tree keeps it so), else in the
// folder of the install: <sysconfdir>/qxukey for settings, <datadir>/qxukey for data.
std::string SettingsFilePath(const std::string& name);
std::string DataFilePath(const std::string& name);

// The user's home: $HOME, else the account's home folder.
std::string HomeDir();

// The customer's own settings: $XDG_CONFIG_HOME/qxukey, else ~/.config/qxukey. Not created.
std::string UserSettingsDir();

// Where <runtime> is, without making or checking it.
std::string RuntimeDirPath();
// Where <runtime> is for a process of the user uid whose environment variable NAME is env(NAME).
std::string RuntimeDirPathFor(const std::function<std::string(const char* name)>& env, uid_t uid);

// <runtime>: $QXUKEY_RUNTIME_DIR, else $XDG_RUNTIME_DIR/qxukey, else /tmp/qxukey-<uid>. Created 0700;
// refused (false, error set) when it belongs to another user or is open to group or others.
bool RuntimeDir(std::string& dir, std::string& error);
// <runtime>/<sub>, created 0700 like the runtime folder itself.
bool RuntimeSubdir(const std::string& sub, std::string& dir, std::string& error);

// <data>: $QXUKEY_DATA_DIR, else $XDG_DATA_HOME/qxukey, else ~/.local/share/qxukey; created 0700.
bool DataDir(std::string& dir, std::string& error);

}  // namespace qx
