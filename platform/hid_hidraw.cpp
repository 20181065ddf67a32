#include "platform/hid_hidraw.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/hid_parse.h"

namespace qx::hid {
namespace {

// A uevent is a few hundred bytes; a report descriptor at most 4096 (HID_MAX_DESCRIPTOR_SIZE).
constexpr size_t kMaxUevent = 16384;
constexpr size_t kMaxDescriptor = 4096;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

bool ReadSmallFile(const std::string& path, size_t max, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  out.swap(data);
  return true;
}

struct HidrawEntry {
  std::string node;      // hidrawN
  std::string sysfsDir;  // <sysfs>/class/hidraw/hidrawN
  DeviceInfo info;
};

// hidraw2 before hidraw10.
bool NodeOrder(const HidrawEntry& a, const HidrawEntry& b) {
  unsigned long na = std::strtoul(a.node.c_str() + 6, nullptr, 10);
  unsigned long nb = std::strtoul(b.node.c_str() + 6, nullptr, 10);
  return na != nb ? na < nb : a.node < b.node;
}

std::string InstanceOf(const std::string& sysfsDir) {
  std::string link = sysfsDir + "/device";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  std::string target;
  if (n > 0) {
    target.assign(buf, static_cast<size_t>(n));
  } else if (char* real = ::realpath(link.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  while (!target.empty() && target.back() == '/') target.pop_back();
  size_t slash = target.find_last_of('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

bool ListHidraw(std::vector<HidrawEntry>& out) {
  std::string classDir = EnvOr("QXUKEY_SYSFS_ROOT", "/sys") + "/class/hidraw";
  DIR* dir = ::opendir(classDir.c_str());
  if (!dir) return errno == ENOENT;  // no hidraw driver loaded: no devices
  std::vector<HidrawEntry> found;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind("hidraw", 0) != 0 || name.size() == 6 ||
        name.find_first_not_of("0123456789", 6) != std::string::npos)
      continue;
    HidrawEntry entry;
    entry.node = name;
    entry.sysfsDir = classDir + "/" + name;
    std::string uevent;
    UeventIds ids;
    if (!ReadSmallFile(entry.sysfsDir + "/device/uevent", kMaxUevent, uevent) || !ParseHidUevent(uevent, ids))
      continue;
    std::string instance = InstanceOf(entry.sysfsDir);
    if (!IsUsableInstance(instance)) continue;
    entry.info.vendor = ids.vendor;
    entry.info.product = ids.product;
    entry.info.path = MakeDevicePath(ids.vendor, ids.product, instance);
    found.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), NodeOrder);
  out = std::move(found);
  return true;
}

class HidrawDevice : public IDevice {
 public:
  HidrawDevice(int fd, size_t reportLength) : fd_(fd), reportLength_(reportLength) {}
  ~HidrawDevice() override { ::close(fd_); }
  size_t FeatureReportLength() const override { return reportLength_; }

  bool SetFeature(const uint8_t* report, size_t len) override {
    int rc;
    do {
      rc = ::ioctl(fd_, HIDIOCSFEATURE(len), report);
    } while (rc < 0 && errno == EINTR);
    return rc >= 0;
  }

  bool GetFeature(uint8_t* report, size_t len) override {
    int rc;
    do {
      rc = ::ioctl(fd_, HIDIOCGFEATURE(len), report);
    } while (rc < 0 && errno == EINTR);
    return rc >= 0;
  }

 private:
  int fd_;
  size_t reportLength_;
};

}  // namespace

bool HidrawBackend::Enumerate(std::vector<DeviceInfo>& out) {
  std::vector<HidrawEntry> entries;
  if (!ListHidraw(entries)) return false;
  for (auto& e : entries) out.push_back(e.info);
  return true;
}

std::unique_ptr<IDevice> HidrawBackend::Open(const std::string& path) {
  std::vector<HidrawEntry> entries;
  if (!ListHidraw(entries)) return nullptr;
  for (const auto& e : entries) {
    if (!EqualsNoCase(e.info.path, path)) continue;
    std::string descriptor;
    if (!ReadSmallFile(e.sysfsDir + "/device/report_descriptor", kMaxDescriptor, descriptor)) return nullptr;
    size_t length = FeatureReportLengthFromDescriptor(reinterpret_cast<const uint8_t*>(descriptor.data()),
                                                      descriptor.size());
    if (length == 0) return nullptr;
    std::string node = EnvOr("QXUKEY_DEV_ROOT", "/dev") + "/" + e.node;
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<HidrawDevice>(fd, length);
  }
  return nullptr;
}

}  // namespace qx::hid
