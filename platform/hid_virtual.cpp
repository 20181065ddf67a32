#include "platform/hid_virtual.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/hid_parse.h"
#include "platform/paths.h"

namespace qx::hid {
namespace {

// A live emulator answers each packet at once (a busy key answers "busy"); a peer silent for this
// long is treated like a pulled key.
constexpr int kPeerTimeoutSeconds = 5;
constexpr size_t kMaxReportLength = 4096;

bool BusDir(std::string& dir) {
  std::string runtime, error;
  if (!RuntimeDir(runtime, error)) return false;
  dir = runtime + "/hidbus";
  return true;
}

bool SendPacket(int fd, const uint8_t* data, size_t len) {
  ssize_t n;
  do {
    n = ::send(fd, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(len);
}

// Receives one packet of exactly len bytes; a longer or shorter one is a protocol failure.
bool ReceivePacket(int fd, uint8_t* data, size_t len) {
  ssize_t n;
  do {
    n = ::recv(fd, data, len, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(len);
}

struct BusKey {
  std::string name;
  std::string socketPath;
};

bool ListBus(std::vector<BusKey>& out) {
  std::string dir;
  if (!BusDir(dir)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno == ENOENT;  // no emulator has plugged a key yet
  std::vector<BusKey> keys;
  while (dirent* e = ::readdir(d)) {
    std::string file = e->d_name;
    if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".key") != 0) continue;
    std::string name = file.substr(0, file.size() - 4);
    if (!IsUsableInstance(std::string(kVirtualInstancePrefix) + name)) continue;
    keys.push_back({name, dir + "/" + file});
  }
  ::closedir(d);
  std::sort(keys.begin(), keys.end(), [](const BusKey& a, const BusKey& b) { return a.name < b.name; });
  out = std::move(keys);
  return true;
}

struct BusInfo {
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t reportLength = 0;
};

bool QueryInfo(int fd, BusInfo& info) {
  uint8_t request = kBusInfo;
  uint8_t answer[7];
  if (!SendPacket(fd, &request, 1) || !ReceivePacket(fd, answer, sizeof answer) || answer[0] != 0) return false;
  info.vendor = static_cast<uint16_t>(answer[1] | answer[2] << 8);
  info.product = static_cast<uint16_t>(answer[3] | answer[4] << 8);
  info.reportLength = static_cast<uint16_t>(answer[5] | answer[6] << 8);
  return true;
}

class VirtualDevice : public IDevice {
 public:
  VirtualDevice(int fd, size_t reportLength) : fd_(fd), reportLength_(reportLength), packet_(reportLength + 1) {}
  ~VirtualDevice() override { ::close(fd_); }
  size_t FeatureReportLength() const override { return reportLength_; }

  bool SetFeature(const uint8_t* report, size_t len) override {
    if (len != reportLength_) return false;
    packet_[0] = kBusSetFeature;
    std::memcpy(packet_.data() + 1, report, len);
    uint8_t status = 0xFF;
    return SendPacket(fd_, packet_.data(), len + 1) && ReceivePacket(fd_, &status, 1) && status == 0;
  }

  bool GetFeature(uint8_t* report, size_t len) override {
    if (len != reportLength_) return false;
    uint8_t request[2] = {kBusGetFeature, report[0]};
    if (!SendPacket(fd_, request, sizeof request) || !ReceivePacket(fd_, packet_.data(), len + 1) ||
        packet_[0] != 0)
      return false;
    std::memcpy(report, packet_.data() + 1, len);
    return true;
  }

 private:
  int fd_;
  size_t reportLength_;
  std::vector<uint8_t> packet_;
};

}  // namespace

bool IsVirtualDevicePath(const std::string& path) {
  std::string instance;
  const std::string prefix = kVirtualInstancePrefix;
  return InstanceOfDevicePath(path, instance) && instance.size() > prefix.size() &&
         EqualsNoCase(instance.substr(0, prefix.size()), prefix);
}

int ConnectVirtualKey(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{kPeerTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool VirtualBackend::Enumerate(std::vector<DeviceInfo>& out) {
  std::vector<BusKey> keys;
  if (!ListBus(keys)) return false;
  for (const auto& k : keys) {
    int fd = ConnectVirtualKey(k.socketPath);
    if (fd < 0) continue;  // a socket left behind by an emulator that died
    BusInfo info;
    bool ok = QueryInfo(fd, info);
    ::close(fd);
    if (!ok) continue;
    DeviceInfo d;
    d.vendor = info.vendor;
    d.product = info.product;
    d.path = MakeDevicePath(info.vendor, info.product, kVirtualInstancePrefix + k.name);
    out.push_back(std::move(d));
  }
  return true;
}

std::unique_ptr<IDevice> VirtualBackend::Open(const std::string& path) {
  std::string instance;
  if (!IsVirtualDevicePath(path) || !InstanceOfDevicePath(path, instance)) return nullptr;
  std::string wanted = instance.substr(std::strlen(kVirtualInstancePrefix));
  std::vector<BusKey> keys;
  if (!ListBus(keys)) return nullptr;
  for (const auto& k : keys) {
    if (!EqualsNoCase(k.name, wanted)) continue;
    int fd = ConnectVirtualKey(k.socketPath);
    if (fd < 0) continue;
    BusInfo info;
    if (QueryInfo(fd, info) &&
        EqualsNoCase(MakeDevicePath(info.vendor, info.product, kVirtualInstancePrefix + k.name), path) &&
        info.reportLength >= 1 && info.reportLength <= kMaxReportLength)
      return std::make_unique<VirtualDevice>(fd, info.reportLength);
    ::close(fd);
  }
  return nullptr;
}

}  // namespace qx::hid
