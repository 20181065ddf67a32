#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/install_dirs.h"

namespace qx {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Creates path (and its parents) 0700 when missing; refuses a folder that is not the user's own or
// that others can reach.
bool EnsurePrivateDir(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "empty folder name";
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      std::string parent = path.substr(0, slash);
      struct stat pst {};
      if (::stat(parent.c_str(), &pst) != 0 && ::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
        // Parents of the data folder (~/.local/share) may be missing on a fresh account.
        std::string ignored;
        if (!EnsurePrivateDir(parent, ignored)) {
          error = parent + ": " + ignored;
          return false;
        }
      }
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    if (::lstat(path.c_str(), &st) != 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    error = path + ": not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = path + ": belongs to another user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    error = path + ": open to other users (must be 0700)";
    return false;
  }
  return true;
}

std::string BesideProgramOr(const std::string& installedDir, const std::string& name) {
  const std::string beside = ProgramDir() + "/" + name;
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
  return installedDir + "/" + name;
}

}  // namespace

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  if (struct passwd* pw = ::getpwuid(::geteuid())) return pw->pw_dir;
  return "/tmp";
}

std::string ProgramDir() {
  std::string over = Env("QXUKEY_PROGRAM_DIR");
  if (!over.empty()) return over;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.find_last_of('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string SettingsFilePath(const std::string& name) { return BesideProgramOr(kInstalledSettingsDir, name); }

std::string DataFilePath(const std::string& name) { return BesideProgramOr(kInstalledDataDir, name); }

std::string UserSettingsDir() {
  const std::string xdg = Env("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME must be absolute; a relative value is ignored, as freedesktop.org asks.
  return (!xdg.empty() && xdg[0] == '/' ? xdg : HomeDir() + "/.config") + "/qxukey";
}

std::string RuntimeDirPath() { return RuntimeDirPathFor(Env, ::geteuid()); }

std::string RuntimeDirPathFor(const std::function<std::string(const char* name)>& env, uid_t uid) {
  std::string d = env("QXUKEY_RUNTIME_DIR");
  if (d.empty()) {
    std::string xdg = env("XDG_RUNTIME_DIR");
    d = xdg.empty() ? "/tmp/qxukey-" + std::to_string(uid) : xdg + "/qxukey";
  }
  return d;
}

bool RuntimeDir(std::string& dir, std::string& error) {
  std::string d = RuntimeDirPath();
  if (!EnsurePrivateDir(d, error)) return false;
  dir = d;
  return true;
}

bool RuntimeSubdir(const std::string& sub, std::string& dir, std::string& error) {
  std::string root;
  if (!RuntimeDir(root, error)) return false;
  std::string d = root + "/" + sub;
  if (!EnsurePrivateDir(d, error)) return false;
  dir = d;
  return true;
}

bool DataDir(std::string& dir, std::string& error) {
  std::string d = Env("QXUKEY_DATA_DIR");
  if (d.empty()) {
    std::string xdg = Env("XDG_DATA_HOME");
    d = (xdg.empty() ? HomeDir() + "/.local/share" : xdg) + "/qxukey";
  }
  if (!EnsurePrivateDir(d, error)) return false;
  dir = d;
  return true;
}

}  // namespace qx
