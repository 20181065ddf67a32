#include "browsers/nss_module_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <nss.h>
#include <prerror.h>
#include <secmod.h>

#include "browsers/module_path.h"
#include "platform/paths.h"

namespace qx::browsers {
namespace {

// NSS's module list is one per process: one of our calls at a time uses it.
std::mutex g_nssLock;

std::string NssError(const std::string& what) {
  const PRErrorCode code = PR_GetError();
  const char* name = PR_ErrorToName(code);
  return what + " (" + (name != nullptr ? name : "NSS error " + std::to_string(code)) + ")";
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HoldsDatabase(const std::string& dir) { return IsFile(dir + "/pkcs11.txt") || IsFile(dir + "/cert9.db"); }

// The folder and its missing parents, each made 0700 as a browser makes its own.
bool MakeFolder(const std::string& dir, std::string& error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = dir + ": not a folder";
    return false;
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolder(dir.substr(0, slash), error)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Our writers of one database, one after the other (NSS itself does not lock its module list).
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_;
};

enum class Open { kReadOnly, kModules, kCreate };

// The database open for the length of one call. Only its module list, as a rule: the certificates and
// keys (SQLite, which a browser may hold locked for a while) are none of ours. A database that is not
// there yet is made whole, so that the first line of its module list names no restriction of ours.
class NssSession {
 public:
  NssSession(const std::string& dir, Open open) : hold_(g_nssLock) {
    const std::string config = "sql:" + dir;
    PRUint32 flags = NSS_INIT_NOROOTINIT;
    if (open != Open::kCreate) flags |= NSS_INIT_NOCERTDB;
    if (open == Open::kReadOnly) flags |= NSS_INIT_READONLY;
    context_ = NSS_InitContext(config.c_str(), "", "", "", nullptr, flags);
    if (context_ == nullptr) error_ = NssError(config + ": NSS could not open the database");
  }
  ~NssSession() {
    if (context_ != nullptr) NSS_ShutdownContext(context_);
  }
  NssSession(const NssSession&) = delete;
  NssSession& operator=(const NssSession&) = delete;

  bool Open() const { return context_ != nullptr; }
  const std::string& Error() const { return error_; }

  // Ours among the modules NSS loaded from the database, and those it could not load.
  std::vector<NssModuleEntry> OurEntries() const {
    std::vector<NssModuleEntry> out;
    SECMODListLock* lock = SECMOD_GetDefaultModuleListLock();
    SECMOD_GetReadLock(lock);
    auto scan = [&out](SECMODModuleList* list, bool loads) {
      for (; list != nullptr; list = list->next) {
        const SECMODModule* m = list->module;
        if (m == nullptr || m->internal) continue;
        NssModuleEntry e{m->commonName ? m->commonName : "", m->dllName ? m->dllName : "", loads && m->loaded};
        if (e.name == kModuleName || IsOurLibrary(e.library)) out.push_back(std::move(e));
      }
    };
    scan(SECMOD_GetDefaultModuleList(), true);
    scan(SECMOD_GetDeadModuleList(), false);
    SECMOD_ReleaseReadLock(lock);
    return out;
  }

  // Whether NSS loads the library: checked before anything of ours is taken out for it.
  bool Loads(const std::string& library, std::string& error) const {
    std::string spec = "library=\"" + library + "\" name=\"" + kModuleName + " (trial)\"";
    SECMODModule* m = SECMOD_LoadUserModule(spec.data(), nullptr, PR_FALSE);
    const bool loads = m != nullptr && m->loaded;
    if (!loads) error = NssError("NSS could not load " + library);
    if (m != nullptr) {
      if (m->loaded) SECMOD_UnloadUserModule(m);
      SECMOD_DestroyModule(m);
    }
    return loads;
  }

  bool Add(const std::string& name, const std::string& library, std::string& error) const {
    const unsigned long friendly = SECMOD_PubMechFlagstoInternal(PUBLIC_MECH_FRIENDLY_FLAG);
    if (SECMOD_AddNewModuleEx(name.c_str(), library.c_str(), friendly, 0, nullptr, nullptr) == SECSuccess) return true;
    error = NssError("NSS could not add " + library);
    return false;
  }

  bool Delete(const NssModuleEntry& e, std::string& error) const {
    int type = 0;
    if (SECMOD_DeleteModule(e.name.c_str(), &type) == SECSuccess) return true;
    error = NssError("the entry \"" + e.name + "\" (" + e.library + ") could not be removed");
    return false;
  }

 private:
  std::lock_guard<std::mutex> hold_;
  NSSInitContext* context_ = nullptr;
  std::string error_;
};

bool IsRegistered(const std::vector<NssModuleEntry>& ours, const std::string& modulePath) {
  return ours.size() == 1 && ours[0].name == kModuleName && ours[0].library == modulePath;
}

}  // namespace

std::string ChromiumDatabaseDir() { return HomeDir() + "/.pki/nssdb"; }

NssOutcome RegisterModule(const std::string& dbDir, const std::string& modulePath) {
  NssOutcome out;
  if (modulePath.empty() || modulePath[0] != '/' || modulePath.find_first_of("\"\\") != std::string::npos) {
    out.error = "the module path must be absolute, without quotes or backslashes: " + modulePath;
    return out;
  }
  // Before anything of ours is taken out: NSS loads the library to add it.
  if (::access(modulePath.c_str(), R_OK) != 0) {
    out.error = modulePath + ": " + std::strerror(errno);
    return out;
  }
  out.databaseExisted = HoldsDatabase(dbDir);
  if (!MakeFolder(dbDir, out.error)) return out;
  FolderLock lock(dbDir);
  if (!lock.Held()) {
    out.error = dbDir + ": " + std::strerror(errno);
    return out;
  }
  NssSession nss(dbDir, IsFile(dbDir + "/pkcs11.txt") ? Open::kModules : Open::kCreate);
  if (!nss.Open()) {
    out.error = nss.Error();
    return out;
  }
  out.before = nss.OurEntries();
  if (IsRegistered(out.before, modulePath)) {
    out.ok = true;
    return out;
  }
  // A module that does not load never takes the place of ours. Two copies of the module do not run
  // in one process, so with one of ours loaded the new one is tried only once that one is out, and
  // it is put back when the new one fails.
  const bool oursLoaded = std::any_of(out.before.begin(), out.before.end(), [](const NssModuleEntry& e) { return e.loads; });
  if (!oursLoaded && !nss.Loads(modulePath, out.error)) return out;
  for (const NssModuleEntry& e : out.before)
    if (!nss.Delete(e, out.error)) return out;
  if (!nss.Add(kModuleName, modulePath, out.error)) {
    for (const NssModuleEntry& e : out.before) {
      std::string ignored;
      if (e.loads && !nss.Add(e.name, e.library, ignored)) out.error += "; " + e.library + " could not be put back";
    }
    return out;
  }
  out.change = out.before.empty() ? NssChange::kAdded : NssChange::kCorrected;
  out.ok = true;
  return out;
}

NssOutcome UnregisterModule(const std::string& dbDir) {
  NssOutcome out;
  out.databaseExisted = HoldsDatabase(dbDir);
  if (!out.databaseExisted) {
    out.ok = true;
    return out;
  }
  FolderLock lock(dbDir);
  NssSession nss(dbDir, Open::kModules);
  if (!nss.Open()) {
    out.error = nss.Error();
    return out;
  }
  out.before = nss.OurEntries();
  for (const NssModuleEntry& e : out.before)
    if (!nss.Delete(e, out.error)) return out;
  if (!out.before.empty()) out.change = NssChange::kRemoved;
  out.ok = true;
  return out;
}

NssState ReadModuleState(const std::string& dbDir, const std::string& modulePath) {
  NssState state;
  state.database = HoldsDatabase(dbDir);
  if (!state.database) {
    state.ok = true;
    return state;
  }
  NssSession nss(dbDir, Open::kReadOnly);
  if (!nss.Open()) {
    state.error = nss.Error();
    return state;
  }
  state.ours = nss.OurEntries();
  state.registered = IsRegistered(state.ours, modulePath);
  state.ok = true;
  return state;
}

}  // namespace qx::browsers
