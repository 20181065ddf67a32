// Virtual keys coming and going: sockets appearing in and vanishing from <runtime>/hidbus/. A server
// that dies without removing its sockets (killed) leaves them behind and no file event comes, so each
// plugged key is also watched through one idle connection of our own, a tether: the server's end
// closing, by a pull or by its death, is the key leaving, as a USB key's node goes with the device.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/devnotify.h"
#include "platform/hid_virtual.h"
#include "platform/paths.h"

namespace qx::devnotify {
namespace {

constexpr const char* kKeySuffix = ".key";

}  // namespace

bool VirtualKeyBroadcast(const std::string& fileName, bool created, Broadcast& out) {
  const size_t suffix = std::strlen(kKeySuffix);
  if (fileName.size() <= suffix || fileName.compare(fileName.size() - suffix, suffix, kKeySuffix) != 0) {
    return false;
  }
  // The virtual bus answers as the key does.
  std::string path = HidInterfacePath(hid::kKeyVendor, hid::kKeyProduct,
                                      hid::kVirtualInstancePrefix + fileName.substr(0, fileName.size() - suffix));
  if (path.empty()) return false;
  out = Broadcast{};
  out.eventCode = created ? kDbtDeviceArrival : kDbtDeviceRemoveComplete;
  out.deviceType = kDbtDevtypDeviceInterface;
  out.name = std::move(path);
  return true;
}

int OpenBusWatch(std::string& folder, std::string& error) {
  if (!RuntimeSubdir("hidbus", folder, error)) return -1;
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    error = std::string("inotify: ") + std::strerror(errno);
    return -1;
  }
  return fd;
}

// Moves count as well: a socket renamed into the folder is plugged, renamed out of it is pulled.
int AddBusWatch(int fd, const std::string& folder) {
  return ::inotify_add_watch(fd, folder.c_str(),
                             IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF);
}

// Drains the inotify queue into the key sockets that came and went, in the order they did.
// watchLost is set when the folder itself went away.
void ReadBusEvents(int fd, std::vector<BusEvent>& out, bool& watchLost) {
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t off = 0;
    while (off + sizeof(inotify_event) <= static_cast<size_t>(n)) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      size_t total = sizeof(inotify_event) + ev->len;
      if (off + total > static_cast<size_t>(n)) break;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) watchLost = true;
      if (ev->len > 0 && !(ev->mask & IN_ISDIR)) {
        std::string name(ev->name, strnlen(ev->name, ev->len));
        bool created = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        bool removed = (ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
        Broadcast probe;
        if ((created || removed) && VirtualKeyBroadcast(name, created, probe)) out.push_back({std::move(name), created});
      }
      off += total;
    }
  }
}

std::vector<std::string> ListKeySockets(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    Broadcast probe;
    if (VirtualKeyBroadcast(e->d_name, true, probe)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

int Tether(const std::string& folder, const std::string& fileName) {
  return hid::ConnectVirtualKey(folder + "/" + fileName);
}

// The server never writes on a tether: anything readable is its end closing (or a stray packet,
// which is dropped).
bool TetherHungUp(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) return true;
  char sink[64];
  ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace qx::devnotify
