#pragma once
// The checks of `qxukey doctor`: each looks at one thing a key needs on this machine and says whether
// it is in order, and if not, the one thing to do about it. Every check takes the places it looks at,
// so that tests can point it elsewhere; the defaults are the system's.
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qxcli::doctor {

enum class Verdict {
  kOk,      // in order
  kFix,     // something is wrong: fix says what to do
  kAbsent,  // nothing there to check (an optional part not installed, a folder not made yet)
};

struct Finding {
  std::string check;  // what was checked, e.g. "udev rule", "key /dev/hidraw0"
  Verdict verdict = Verdict::kOk;
  std::string detail;  // what was found
  std::string fix;     // with kFix: the one thing to do
  nlohmann::json facts = nlohmann::json::object();  // what was found, for scripts
};

// The user the checks are for: the real user of the process.
struct Who {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
  static Who Me();
};

// The rule file 70-qxukey.rules in the first of folders that holds it (udev's order of precedence).
Finding CheckUdevRule(const std::vector<std::string>& folders);
std::vector<std::string> UdevRuleFolders();

// Whether who may read and write the node: its owner, group, mode and POSIX ACL (read with libacl),
// and an actual open, which is the verdict.
Finding CheckKeyNode(const std::string& devnode, const std::string& instance, const Who& who);
// Every hidraw node of vendor 0925 product 1234 (through udev); a finding of its own when there is none.
std::vector<Finding> CheckKeyNodes(const Who& who);

// The manager runs for this user and answers hello within timeoutMs.
Finding CheckManager(const Who& who, int timeoutMs, const std::string& procRoot = "/proc");
// The monitor runs for this user and its window is in the user's runtime folder.
Finding CheckMonitor(const Who& who, const std::string& procRoot = "/proc");

// The runtime folder belongs to who and is 0700 (a missing one is made by the programs).
Finding CheckRuntimeFolder(const std::string& path, const Who& who);
// The settings file next to the programs (missing: the defaults apply) and the key settings file.
Finding CheckSettings(const std::string& path);
Finding CheckKeySettings(const std::string& path);

// The PKCS#11 module: where p11-kit reads its module files (moduleFolders) and where the library may
// be installed (libraryFolders).
Finding CheckPkcs11Module(const std::vector<std::string>& moduleFolders, const std::vector<std::string>& libraryFolders);
std::vector<std::string> P11ModuleFolders();
std::vector<std::string> P11LibraryFolders();

// Whether Chromium will see the key: our module in its NSS database (dbDir) with modulePath.
// chromium: the installed program, empty when none is.
Finding CheckChromium(const std::string& dbDir, const std::string& modulePath, const std::string& chromium);
// Whether Firefox ESR will see the key: the policy file it reads adds our module.
// firefox: the installed program, empty when none is.
Finding CheckFirefox(const std::string& systemPolicy, const std::string& distributionPolicy,
                     const std::string& modulePath, const std::string& firefox);

inline constexpr const char* kRuleFile = "70-qxukey.rules";
inline constexpr const char* kModuleLibrary = "libqxukey-pkcs11.so";

}  // namespace qxcli::doctor
