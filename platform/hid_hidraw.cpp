#include "platform/hid_hidraw.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/trace_levels.h"
#include "platform/hid_parse.h"
#include "platform/hid_wire_trace.h"
#include "platform/hidraw_nodes.h"

namespace qx::hid {
namespace {

int IoctlRetry(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

std::string Number(dev_t n) { return std::to_string(major(n)) + ":" + std::to_string(minor(n)); }

// The opened node must be the device that was listed: hidraw numbers are given again as soon as a
// device goes, so between the scan and the open another device may have taken the listed one's
// number and node. The device that holds the opened node's number now is asked of udev. false, with
// why, when the node is another device's.
bool SameDevice(int fd, const HidrawNode& listed, std::string& why) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    why = std::strerror(errno);
    return false;
  }
  dev_t number = opened.st_rdev;
  if (!S_ISCHR(opened.st_mode)) {
    // umockdev's nodes are plain files whose number only a stat of their path reports: it counts
    // while the path still names the file that was opened.
    struct stat byPath {};
    if (::stat(listed.devnode.c_str(), &byPath) != 0 || !S_ISCHR(byPath.st_mode) || byPath.st_dev != opened.st_dev ||
        byPath.st_ino != opened.st_ino) {
      why = "not a device node";
      return false;
    }
    number = byPath.st_rdev;
  }
  if (listed.number != 0 && number != listed.number) {
    why = "device number " + Number(number) + ", listed as " + Number(listed.number);
    return false;
  }
  HidrawNode now;
  if (!DescribeHidrawNumber(number, now)) {
    why = "no hidraw device holds " + Number(number) + " any more";
    return false;
  }
  if (now.instance != listed.instance) {
    why = "now HID device " + now.instance + ", listed as " + listed.instance;
    return false;
  }
  hidraw_devinfo info{};
  if (IoctlRetry(fd, HIDIOCGRAWINFO, &info) < 0 || static_cast<uint16_t>(info.vendor) != listed.vendor ||
      static_cast<uint16_t>(info.product) != listed.product) {
    why = "the kernel names another vendor or product";
    return false;
  }
  return true;
}

size_t ReportLength(int fd) {
  int size = 0;
  if (IoctlRetry(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) return 0;
  hidraw_report_descriptor desc{};
  desc.size = static_cast<uint32_t>(size);
  if (IoctlRetry(fd, HIDIOCGRDESC, &desc) < 0) return 0;
  return FeatureReportLengthFromDescriptor(desc.value, std::min<size_t>(desc.size, sizeof desc.value));
}

class HidrawDevice : public IDevice {
 public:
  HidrawDevice(int fd, size_t reportLength, std::string sysname, bool trace)
      : fd_(fd), reportLength_(reportLength), sysname_(std::move(sysname)), trace_(trace) {}
  ~HidrawDevice() override { ::close(fd_); }
  size_t FeatureReportLength() const override { return reportLength_; }

  bool SetFeature(const uint8_t* report, size_t len) override {
    Trace(true, report, len);
    return IoctlRetry(fd_, HIDIOCSFEATURE(len), const_cast<uint8_t*>(report)) >= 0;
  }

  bool GetFeature(uint8_t* report, size_t len) override {
    if (IoctlRetry(fd_, HIDIOCGFEATURE(len), report) < 0) return false;
    Trace(false, report, len);
    return true;
  }

 private:
  void Trace(bool toKey, const uint8_t* report, size_t len) {
    if (!trace_) return;
    std::string line = wire_.Line(toKey, report, len);
    if (!line.empty()) TraceHid(kTraceDebug, "%s %s %s", sysname_.c_str(), toKey ? "set" : "get", line.c_str());
  }

  int fd_;
  size_t reportLength_;
  std::string sysname_;
  bool trace_;
  WireTrace wire_;
};

}  // namespace

bool HidrawBackend::Enumerate(std::vector<DeviceInfo>& out) {
  std::vector<HidrawNode> nodes;
  if (!ListHidrawNodes(nodes)) return false;
  for (const HidrawNode& n : nodes) out.push_back({MakeDevicePath(n.vendor, n.product, n.instance), n.vendor, n.product});
  return true;
}

std::unique_ptr<IDevice> OpenHidrawNode(const HidrawNode& n) {
  int fd = ::open(n.devnode.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == EACCES || e == EPERM) {
      // The manager learns of a key after udev's rules ran; a node it still may not open means the
      // rule that gives the logged-in user access is missing (or someone else's session is active).
      TraceHid(kTraceWarning,
               "%s: no read and write access for this user; the udev rule 70-qxukey.rules "
               "(TAG+=\"uaccess\" for 0925:1234) is not installed or not applied",
               n.devnode.c_str());
    } else {
      TraceHid(kTraceWarning, "%s: cannot be opened: %s", n.devnode.c_str(), std::strerror(e));
    }
    return nullptr;
  }
  std::string why;
  if (!SameDevice(fd, n, why)) {
    TraceHid(kTraceWarning, "%s: not the listed device: %s", n.devnode.c_str(), why.c_str());
    ::close(fd);
    return nullptr;
  }
  const size_t length = ReportLength(fd);
  if (length == 0) {
    TraceHid(kTraceWarning, "%s: no feature report in its descriptor", n.devnode.c_str());
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<HidrawDevice>(fd, length, n.sysname, WireTraceWanted());
}

std::unique_ptr<IDevice> HidrawBackend::Open(const std::string& path) {
  std::vector<HidrawNode> nodes;
  if (!ListHidrawNodes(nodes)) return nullptr;
  for (const HidrawNode& n : nodes)
    if (EqualsNoCase(MakeDevicePath(n.vendor, n.product, n.instance), path)) return OpenHidrawNode(n);
  return nullptr;
}

}  // namespace qx::hid
