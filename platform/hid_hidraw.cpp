#include "platform/hid_hidraw.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// The node must still be the device that was listed: hidraw numbers are reused as soon as a device
// goes, so between the scan and the open another device may have taken it.
bool SameDevice(int fd, const HidrawNode& node) {
  hidraw_devinfo info{};
  if (IoctlRetry(fd, HIDIOCGRAWINFO, &info) < 0) return false;
  return static_cast<uint16_t>(info.vendor) == node.vendor && static_cast<uint16_t>(info.product) == node.product;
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

std::unique_ptr<IDevice> HidrawBackend::Open(const std::string& path) {
  std::vector<HidrawNode> nodes;
  if (!ListHidrawNodes(nodes)) return nullptr;
  for (const HidrawNode& n : nodes) {
    if (!EqualsNoCase(MakeDevicePath(n.vendor, n.product, n.instance), path)) continue;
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
    size_t length = SameDevice(fd, n) ? ReportLength(fd) : 0;
    if (length == 0) {
      TraceHid(kTraceWarning, "%s: not the listed device, or no feature report in its descriptor", n.devnode.c_str());
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<HidrawDevice>(fd, length, n.sysname, WireTraceWanted());
  }
  return nullptr;
}

}  // namespace qx::hid
