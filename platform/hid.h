#pragma once
// HID devices: discovery and feature reports. One backend per file (hid_hidraw.cpp for real keys,
// hid_virtual.cpp for the emulator's bus); the protocol code above sees only this interface, and
// tests install a scripted backend in its place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx::hid {

inline constexpr uint16_t kKeyVendor = 0x0925;
inline constexpr uint16_t kKeyProduct = 0x1234;
inline constexpr const char* kHidInterfaceClass = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

struct DeviceInfo {
  // \\?\hid#vid_0925&pid_1234#<instance>#{4d1e55b2-f16f-11cf-88cb-001111000030}
  std::string path;
  uint16_t vendor = 0;
  uint16_t product = 0;
};

// An open device. Calls on one device must be serialised by the caller.
class IDevice {
 public:
  virtual ~IDevice() = default;
  // Feature report length including the report id byte.
  virtual size_t FeatureReportLength() const = 0;
  // Writes one feature report (report id first) of exactly len bytes.
  virtual bool SetFeature(const uint8_t* report, size_t len) = 0;
  // Reads one feature report; report[0] holds the wanted report id on entry.
  virtual bool GetFeature(uint8_t* report, size_t len) = 0;
};

// The I/O table of a kind of device.
class IBackend {
 public:
  virtual ~IBackend() = default;
  // Appends the present devices (every vendor and product) in discovery order; false on failure.
  virtual bool Enumerate(std::vector<DeviceInfo>& out) = 0;
  // Opens a device by its path (compared without regard to letter case); nullptr on failure.
  virtual std::unique_ptr<IDevice> Open(const std::string& path) = 0;
};

// The backend in use: hidraw and, when accepted, virtual keys. Tests install their own (nullptr
// restores the default); returns the previous override.
IBackend& Backend();
IBackend* SetBackend(IBackend* backend);

// Whether the default backend takes virtual keys. The settings live above this layer, so they install
// the answer at start-up; it is asked at every scan and open, so that turning virtual keys off takes
// effect at the next scan. Until one is installed virtual keys are refused, as installed settings do.
using VirtualKeysAccepted = bool (*)();
void SetVirtualKeysAccepted(VirtualKeysAccepted accepted);

// Where the backends' trace lines go (a key node that cannot be opened, the wire trace of
// hid_wire_trace.h), with their levels (base/trace_levels.h); until one is installed they are dropped.
using TraceWriter = void (*)(int level, const char* line);
void SetTraceWriter(TraceWriter writer);

}  // namespace qx::hid
