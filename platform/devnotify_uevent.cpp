// hidraw nodes coming and going, from the kernel's uevents.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "platform/devnotify.h"
#include "platform/hid_parse.h"

namespace qx::devnotify {
namespace {

// The kernel's uevent datagrams are bounded by its own buffer (UEVENT_BUFFER_SIZE, 2048) plus the
// header; anything longer is not the kernel's and is dropped.
constexpr size_t kMaxUevent = 8192;

// "BBBB:VVVV:PPPP.NNNN": the HID device's sysfs name.
bool ParseIds(std::string_view text, uint16_t& vendor, uint16_t& product) {
  // The name is split at its first two colons and the first dot after them: "0003:1234:ABCD.0005"
  // gives vendor 0x1234 and product 0xABCD; the bus field must parse but is discarded, and the
  // part after the dot is not checked.
  size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  std::string_view rest = text.substr(c2 + 1);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  uint32_t bus, v, p;
  if (!hid::ParseHex32(text.substr(0, c1), bus) || !hid::ParseHex32(text.substr(c1 + 1, c2 - c1 - 1), v) ||
      !hid::ParseHex32(rest.substr(0, dot), p)) {
    return false;
  }
  // ParseHex32 reads up to 32 bits, so larger ids are refused here rather than cut to 16 bits.
  if (v > 0xFFFF || p > 0xFFFF) return false;
  vendor = static_cast<uint16_t>(v);
  product = static_cast<uint16_t>(p);
  return true;
}

// Reads at most 4096 bytes; a file that cannot be opened gives zero bytes, which go to
// ParseHidUevent as empty text.
bool ReadHidId(const std::string& ueventFile, uint16_t& vendor, uint16_t& product) {
  std::ifstream in(ueventFile, std::ios::binary);
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  hid::UeventIds ids;
  if (!hid::ParseHidUevent(text, ids)) return false;
  vendor = ids.vendor;
  product = ids.product;
  return true;
}

}  // namespace

// A datagram is a run of NUL-separated fields: a header "action@devpath" and then KEY=value pairs,
// of which only ACTION, DEVPATH and SUBSYSTEM are kept, a later repeat replacing an earlier one.
bool ParseUevent(const char* data, size_t len, const std::string& sysfsRoot, Broadcast& out) {
  if (data == nullptr || len == 0 || len > kMaxUevent) return false;
  std::string_view msg(data, len);
  std::string_view action, devpath, subsystem;
  size_t pos = 0;
  bool first = true;
  while (pos < msg.size()) {
    size_t end = msg.find('\0', pos);
    if (end == std::string_view::npos) end = msg.size();
    std::string_view field = msg.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      first = false;
      if (field.find('@') == std::string_view::npos) return false;  // udevd's re-broadcasts, not the kernel's
      continue;
    }
    if (field.rfind("ACTION=", 0) == 0) action = field.substr(7);
    else if (field.rfind("DEVPATH=", 0) == 0) devpath = field.substr(8);
    else if (field.rfind("SUBSYSTEM=", 0) == 0) subsystem = field.substr(10);
  }
  if (subsystem != "hidraw") return false;
  uint32_t code;
  if (action == "add") code = kDbtDeviceArrival;
  else if (action == "remove") code = kDbtDeviceRemoveComplete;
  else return false;

  // DEVPATH of a node: /devices/.../<hid device>/hidraw/hidrawN.
  size_t nodeSlash = devpath.rfind('/');
  // Walking back from the end, "/devices/x/0003:1234:ABCD.0005/hidraw/hidraw0" gives classDir
  // ending in "hidraw" and hidName "0003:1234:ABCD.0005"; a path with fewer levels is refused.
  if (nodeSlash == std::string_view::npos || nodeSlash == 0) return false;
  std::string_view classDir = devpath.substr(0, nodeSlash);
  size_t classSlash = classDir.rfind('/');
  if (classSlash == std::string_view::npos || classDir.substr(classSlash + 1) != "hidraw") return false;
  std::string_view hidDevPath = classDir.substr(0, classSlash);
  size_t hidSlash = hidDevPath.rfind('/');
  if (hidSlash == std::string_view::npos) return false;
  std::string_view hidName = hidDevPath.substr(hidSlash + 1);
  // hidDevPath is appended to sysfsRoot below to name a file, so a path holding ".." is refused.
  if (hidName.empty() || hidDevPath.find("..") != std::string_view::npos) return false;

  uint16_t vendor = 0, product = 0;
  bool known = false;
  // Only an arrival reads the device's uevent file; a removal, and an arrival whose file gives no
  // ids, take the ids from the sysfs name.
  if (code == kDbtDeviceArrival) {
    known = ReadHidId(sysfsRoot + std::string(hidDevPath) + "/uevent", vendor, product);
  }
  if (!known && !ParseIds(hidName, vendor, product)) return false;

  // The sysfs name serves as the instance of the interface path.
  std::string path = HidInterfacePath(vendor, product, std::string(hidName));
  if (path.empty()) return false;
  out = Broadcast{};
  out.eventCode = code;
  out.deviceType = kDbtDevtypDeviceInterface;
  out.name = std::move(path);
  return true;
}

int OpenUeventSocket(std::string& error) {
  // Non-blocking, so ReadUevents can drain it until nothing waits.
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    error = std::string("uevent socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's own group
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("uevent bind: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Drains the socket; only datagrams the kernel sent (sender port 0) are read as uevents.
void ReadUevents(int fd, const std::string& sysfsRoot, std::vector<Broadcast>& out) {
  char buf[kMaxUevent];
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // MSG_DONTWAIT as well, so the loop ends at the first error other than EINTR or ENOBUFS,
    // EAGAIN included.
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: the kernel dropped uevents under load; the records that follow are still good.
      if (errno == ENOBUFS) continue;
      return;
    }
    // Empty, truncated (longer than kMaxUevent) and non-kernel datagrams are skipped without
    // ending the drain.
    if (n == 0 || (msg.msg_flags & MSG_TRUNC) || from.nl_pid != 0) continue;
    Broadcast b;
    if (ParseUevent(buf, static_cast<size_t>(n), sysfsRoot, b)) out.push_back(std::move(b));
  }
}

}  // namespace qx::devnotify
