#include "platform/msgbus_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/paths.h"

namespace qx::msgbus::registry {
namespace {

constexpr char kRecordMagic[4] = {'Q', 'X', 'W', 'R'};
constexpr size_t kMaxRecordBytes = 16 + 8 + 2 * (4 + kMaxNameBytes);

struct Record {
  uint64_t registeredNs = 0;
  std::string title;
  std::string className;
};

template <typename T>
void PutLe(std::string& s, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
template <typename T>
bool GetLe(const std::string& s, size_t& pos, T& v) {
  if (s.size() - pos < sizeof(T)) return false;
  v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | static_cast<uint8_t>(s[pos + i]));
  pos += sizeof(T);
  return true;
}
bool GetName(const std::string& s, size_t& pos, std::string& name) {
  uint32_t len = 0;
  if (!GetLe(s, pos, len) || len > kMaxNameBytes || s.size() - pos < len) return false;
  name.assign(s, pos, len);
  pos += len;
  return true;
}

bool ReadFileBounded(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { ok = false; break; }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxRecordBytes) { ok = false; break; }
  }
  ::close(fd);
  return ok;
}

bool ParseRecord(const std::string& bytes, Record& r) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kRecordMagic, 4) != 0) return false;
  size_t pos = 4;
  uint32_t version = 0;
  if (!GetLe(bytes, pos, version) || version != 1) return false;
  if (!GetLe(bytes, pos, r.registeredNs)) return false;
  if (!GetName(bytes, pos, r.title) || !GetName(bytes, pos, r.className)) return false;
  return pos == bytes.size();
}

struct Entry {
  std::string name;  // file name of the record
  std::string titleHash;
  std::string classHash;
  std::string id;
};

// Record names are "n.<hash>.<hash>.<id>"; anything else in the folder is not a record.
bool SplitRecordName(const std::string& name, Entry& e) {
  if (name.rfind("n.", 0) != 0) return false;
  size_t a = name.find('.', 2);
  if (a == std::string::npos) return false;
  size_t b = name.find('.', a + 1);
  if (b == std::string::npos || b + 1 >= name.size()) return false;
  e.name = name;
  e.titleHash = name.substr(2, a - 2);
  e.classHash = name.substr(a + 1, b - a - 1);
  e.id = name.substr(b + 1);
  return true;
}

std::vector<std::string> ListFolder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

uint64_t NowNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void RemoveWindowFiles(const std::string& dir, const std::string& id, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    Entry e;
    if (SplitRecordName(n, e) && e.id == id) ::unlink((dir + "/" + n).c_str());
  }
  ::unlink(SocketPath(dir, id).c_str());
}

}  // namespace

bool Folder(std::string& dir, std::string& error) { return RuntimeSubdir("wnd", dir, error); }

std::string NameHash(const std::string& name) {
  if (name.empty()) return "-";
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a; records hold the names, so a collision only costs a read
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string NewId() {
  static std::atomic<uint32_t> seq{0};
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%u-%08x", static_cast<int>(::getpid()), seq.fetch_add(1) + 1,
                static_cast<unsigned>(rd()));
  return buf;
}

std::string SocketPath(const std::string& dir, const std::string& id) { return dir + "/s." + id; }

bool WriteRecord(const std::string& dir, const std::string& id, const std::string& title,
                 const std::string& className, std::string& recordPath, std::string& error) {
  std::string bytes(kRecordMagic, 4);
  PutLe<uint32_t>(bytes, 1);
  PutLe<uint64_t>(bytes, NowNs());
  PutLe<uint32_t>(bytes, static_cast<uint32_t>(title.size()));
  bytes += title;
  PutLe<uint32_t>(bytes, static_cast<uint32_t>(className.size()));
  bytes += className;

  std::string tmp = dir + "/t." + id;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = tmp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string final = dir + "/n." + NameHash(title) + "." + NameHash(className) + "." + id;
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    error = final + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  recordPath = final;
  return true;
}

bool SocketAlive(const std::string& socketPath) {
  // The socket's name carries the pid of the process that registered it: a window dies with that
  // process even when a descendant still holds a copy of its socket (inherited across fork before
  // the child could let it go).
  size_t slash = socketPath.find_last_of('/');
  std::string base = socketPath.substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.rfind("s.", 0) == 0) {
    char* end = nullptr;
    long pid = std::strtol(base.c_str() + 2, &end, 10);
    if (end != base.c_str() + 2 && *end == '-' && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
        errno == ESRCH)
      return false;
  }
  struct sockaddr_un addr {};
  if (socketPath.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell; never remove a window on our own shortage
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  return rc == 0 || (err != ECONNREFUSED && err != ENOENT);
}

void RemoveStale(const std::string& dir) {
  std::vector<std::string> names = ListFolder(dir);
  for (const std::string& n : names) {
    if (n.rfind("s.", 0) == 0) {
      std::string id = n.substr(2);
      if (!SocketAlive(dir + "/" + n)) RemoveWindowFiles(dir, id, names);
      continue;
    }
    Entry e;
    if (SplitRecordName(n, e) && !SocketAlive(SocketPath(dir, e.id))) ::unlink((dir + "/" + n).c_str());
    // A temporary record outlives only a writer that died between writing and renaming it.
    if (n.rfind("t.", 0) == 0 && !SocketAlive(SocketPath(dir, n.substr(2)))) ::unlink((dir + "/" + n).c_str());
  }
}

void RemoveEndpoint(const std::string& socketPath) {
  std::string dir, error;
  if (!Folder(dir, error)) return;
  size_t slash = socketPath.find_last_of('/');
  if (slash == std::string::npos || socketPath.substr(0, slash) != dir) return;
  std::string base = socketPath.substr(slash + 1);
  if (base.rfind("s.", 0) != 0 || base.size() < 3) return;
  RemoveWindowFiles(dir, base.substr(2), ListFolder(dir));
}

std::string Find(const std::string& className, const std::string& title) {
  std::string dir, error;
  if (!Folder(dir, error)) return {};
  const std::string th = NameHash(title), ch = NameHash(className);
  std::vector<std::string> names = ListFolder(dir);
  std::string best;
  uint64_t bestNs = 0;
  for (const std::string& n : names) {
    Entry e;
    if (!SplitRecordName(n, e)) continue;
    if (!title.empty() && e.titleHash != th) continue;
    if (!className.empty() && e.classHash != ch) continue;
    std::string bytes;
    Record r;
    if (!ReadFileBounded(dir + "/" + n, bytes) || !ParseRecord(bytes, r)) continue;
    if (!title.empty() && r.title != title) continue;
    if (!className.empty() && r.className != className) continue;
    std::string sock = SocketPath(dir, e.id);
    if (!SocketAlive(sock)) {
      RemoveWindowFiles(dir, e.id, names);
      continue;
    }
    if (best.empty() || r.registeredNs >= bestNs) {
      best = sock;
      bestNs = r.registeredNs;
    }
  }
  return best;
}

}  // namespace qx::msgbus::registry
