// The doctor's checks of files and folders: the udev rule, the runtime folder, the settings and the
// PKCS#11 module's registration.
#include "tools/qxukey/doctor_checks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "support/settings.h"

namespace qxcli::doctor {
namespace {

// A small text file; false when it cannot be read.
bool ReadText(const std::string& path, std::string& out, size_t max = 64 * 1024) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string s(max + 1, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  if (s.size() > max) return false;
  out.swap(s);
  return true;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Octal(mode_t mode) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(mode & 07777));
  return b;
}

const char* kTriggerUdev = "udevadm control --reload && udevadm trigger --subsystem-match=hidraw";

}  // namespace

Who Who::Me() {
  Who w;
  w.uid = ::getuid();
  w.gid = ::getgid();
  int n = ::getgroups(0, nullptr);
  if (n > 0) {
    w.groups.resize(static_cast<size_t>(n));
    n = ::getgroups(n, w.groups.data());
    w.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return w;
}

std::vector<std::string> UdevRuleFolders() {
  return {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
          "/lib/udev/rules.d"};
}

Finding CheckUdevRule(const std::vector<std::string>& folders) {
  Finding f;
  f.check = "udev rule";
  for (const std::string& folder : folders) {
    const std::string path = folder + "/" + kRuleFile;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    f.facts["path"] = path;
    // udev takes the first file of a name in its order of folders; one linked to /dev/null masks it.
    char target[64] = {};
    if (S_ISLNK(st.st_mode) && ::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::strcmp(target, "/dev/null") == 0) {
      f.verdict = Verdict::kFix;
      f.detail = path + " masks the rule (a link to /dev/null)";
      f.fix = "remove " + path + ", then `" + kTriggerUdev + "`";
      return f;
    }
    std::string text;
    if (!ReadText(path, text)) {
      f.verdict = Verdict::kFix;
      f.detail = path + " cannot be read: " + std::strerror(errno);
      f.fix = "make it readable (chmod 0644 " + path + ")";
      return f;
    }
    if (text.find("uaccess") == std::string::npos || text.find("0925") == std::string::npos) {
      f.verdict = Verdict::kFix;
      f.detail = path + " does not give the key (0925:1234) the uaccess tag";
      f.fix = "install the rule shipped with QXUKey in its place, then `" + std::string(kTriggerUdev) + "`";
      return f;
    }
    f.detail = path + " gives the logged-in user access to the key";
    return f;
  }
  f.verdict = Verdict::kFix;
  f.detail = std::string(kRuleFile) + " is in none of the udev rules folders";
  f.fix = std::string("install it in /etc/udev/rules.d (it comes with QXUKey), then `") + kTriggerUdev + "`";
  return f;
}

Finding CheckRuntimeFolder(const std::string& path, const Who& who) {
  Finding f;
  f.check = "runtime folder";
  f.facts["path"] = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    f.verdict = errno == ENOENT ? Verdict::kAbsent : Verdict::kFix;
    f.detail = path + (errno == ENOENT ? ": not made yet (the manager and the monitor make it)"
                                       : std::string(": ") + std::strerror(errno));
    if (f.verdict == Verdict::kFix) f.fix = "check the folders above it";
    return f;
  }
  f.facts["owner_uid"] = st.st_uid;
  f.facts["mode"] = Octal(st.st_mode);
  if (!S_ISDIR(st.st_mode)) {
    f.verdict = Verdict::kFix;
    f.detail = path + " is not a folder";
    f.fix = "remove " + path + " (the manager makes the folder again)";
  } else if (st.st_uid != who.uid) {
    f.verdict = Verdict::kFix;
    f.detail = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
    f.fix = "remove " + path + " as its owner (the manager makes it again for this user)";
  } else if ((st.st_mode & 077) != 0) {
    f.verdict = Verdict::kFix;
    f.detail = path + " is open to other users (mode " + Octal(st.st_mode) + ")";
    f.fix = "chmod 0700 " + path;
  } else {
    f.detail = path + ", this user's, mode " + Octal(st.st_mode);
  }
  return f;
}

namespace {

// A settings file that was read (ok) or not (error names the file and the faulty line).
Finding FileVerdict(const char* check, const std::string& path, bool read, const std::string& error,
                    const char* readText, const char* fix) {
  Finding f;
  f.check = check;
  f.facts["path"] = path;
  if (read) {
    f.detail = path + readText;
  } else {
    f.verdict = Verdict::kFix;
    f.detail = error;
    f.fix = fix;
  }
  return f;
}

}  // namespace

Finding CheckSettings(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0)
    return FileVerdict("settings", path, true, "", " is not there: the defaults apply", "");
  std::string error;
  return FileVerdict("settings", path, qx::CheckManagerSettings(error, path), error, " reads",
                     "correct the named line, or remove the file to use the defaults");
}

Finding CheckKeySettings(const std::string& path) {
  qx::KeySettings settings;
  std::string error;
  return FileVerdict("key settings", path, qx::LoadKeySettings(path, settings, error), error,
                     " reads and is complete", "install qxukey-keys.ini as it comes with QXUKey, readable by this user");
}

std::vector<std::string> P11ModuleFolders() {
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty()) config = Env("HOME") + "/.config";
  return {"/etc/pkcs11/modules", QXUKEY_P11_MODULE_CONFIGS, config + "/pkcs11/modules"};
}

std::vector<std::string> P11LibraryFolders() {
  const std::string lib = qx::ProgramDir() + "/../lib";
  return {QXUKEY_P11_MODULE_PATH, QXUKEY_P11_MODULE_PATH "/..", "/usr/local/lib/pkcs11", "/usr/local/lib",
          lib + "/pkcs11", lib};
}

Finding CheckPkcs11Module(const std::vector<std::string>& moduleFolders, const std::vector<std::string>& libraryFolders) {
  Finding f;
  f.check = "PKCS#11 module";
  std::string library;
  for (const std::string& folder : libraryFolders) {
    const std::string p = folder + "/" + kModuleLibrary;
    if (::access(p.c_str(), R_OK) == 0) {
      library = p;
      break;
    }
  }
  // p11-kit's module files: "module: <library>", an absolute path or a name in its module folder.
  std::string moduleFile, named;
  for (const std::string& folder : moduleFolders) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() < 8 || name.compare(name.size() - 7, 7, ".module") != 0) continue;
      std::string text;
      if (!ReadText(folder + "/" + name, text)) continue;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("module:", 0) != 0) continue;
        std::string value = line.substr(7);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        const size_t slash = value.rfind('/');
        if (value.substr(slash == std::string::npos ? 0 : slash + 1) == kModuleLibrary && moduleFile.empty()) {
          moduleFile = folder + "/" + name;
          named = value;
        }
      }
    }
    ::closedir(d);
  }
  if (!named.empty() && named[0] == '/') library = ::access(named.c_str(), R_OK) == 0 ? named : "";
  f.facts["library"] = library.empty() ? nlohmann::json(nullptr) : nlohmann::json(library);
  f.facts["module_file"] = moduleFile.empty() ? nlohmann::json(nullptr) : nlohmann::json(moduleFile);
  if (moduleFile.empty() && library.empty()) {
    f.verdict = Verdict::kAbsent;
    f.detail = "not installed";
  } else if (moduleFile.empty()) {
    f.verdict = Verdict::kFix;
    f.detail = library + " is installed but not registered with p11-kit";
    f.fix = "write `module: " + library + "` to ~/.config/pkcs11/modules/qxukey.module (or install its module file)";
  } else if (library.empty()) {
    f.verdict = Verdict::kFix;
    f.detail = moduleFile + " names " + named + ", which is not there";
    f.fix = "install the module library again, or remove " + moduleFile;
  } else {
    f.detail = "registered with p11-kit in " + moduleFile + " (" + library + ")";
  }
  return f;
}

}  // namespace qxcli::doctor
