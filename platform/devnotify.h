#pragma once
// Device-change broadcasts: hidraw nodes coming, changing and going (udev's events, sent after its
// rules ran) and virtual keys coming and going (<runtime>/hidbus/<name>.key), delivered as the
// broadcast records that the device-change monitors parse. Nothing here is a volume broadcast.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/hidraw_nodes.h"

namespace qx::devnotify {

inline constexpr uint32_t kDbtDeviceArrival = 0x8000;
inline constexpr uint32_t kDbtDeviceQueryRemove = 0x8001;
inline constexpr uint32_t kDbtDeviceRemovePending = 0x8003;
inline constexpr uint32_t kDbtDeviceRemoveComplete = 0x8004;

inline constexpr uint32_t kDbtDevtypVolume = 2;
inline constexpr uint32_t kDbtDevtypDeviceInterface = 5;

// Longest device interface name we hand on; a longer one is dropped, never cut.
inline constexpr size_t kMaxNameLength = 1024;

struct Broadcast {
  uint32_t eventCode = 0;
  uint32_t deviceType = 0;
  std::string name;       // device interface: the device path (ASCII, as the system names it)
  uint32_t unitMask = 0;  // volume: the drives
};

// \\?\hid#vid_XXXX&pid_XXXX#<instance>#{hid class}; empty when the instance holds '#', '\' or '/'
// or the result would be longer than kMaxNameLength.
std::string HidInterfacePath(uint16_t vendor, uint16_t product, const std::string& instance);

// A hidraw node's event as udev tells it: an "add" becomes a device interface arrival of the HID
// device that owns the node, a "change" an arrival as well (udev applied its rules again, so a key
// whose node could not be opened is tried again), a "remove" a removal; anything else gives false.
bool HidrawEventBroadcast(const std::string& action, const hid::HidrawNode& node, Broadcast& out);

// A file event of the virtual key bus folder: "<name>.key" created or removed.
bool VirtualKeyBroadcast(const std::string& fileName, bool created, Broadcast& out);

// udev's events of hidraw nodes (devnotify_udev.cpp).
class UdevChannel;

// A key socket of the virtual bus folder that came or went.
struct BusEvent {
  std::string fileName;
  bool created = false;
};

class Source {
 public:
  struct Options {
    bool kernel = true;      // hidraw nodes of real devices, from udev
    bool virtualBus = true;  // <runtime>/hidbus/
  };

  // Starts listening. Each channel is opened on its own: one that cannot be opened (no udev in a
  // container, no runtime folder) is left out and named in error; the source exists as long as
  // one channel listens. nullptr when none does.
  static std::unique_ptr<Source> Start(const Options& options, std::string* error = nullptr);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // For an event loop: each becomes readable when records wait. The set never changes while the
  // source lives.
  std::vector<int> fds() const;
  // Takes every record that is waiting, without blocking, in the order the system told them.
  void ReadPending(std::vector<Broadcast>& out);
  // Waits at most timeoutMs (-1: without limit) for a record to wait; false on time-out.
  bool Wait(int timeoutMs) const;

  const std::string& busFolder() const { return busFolder_; }

 private:
  Source();
  void WatchBus();
  void TetherPresentKeys();
  void AddTether(const std::string& fileName);
  void DropTether(std::map<std::string, int>::iterator it);

  std::unique_ptr<UdevChannel> udev_;
  int inotifyFd_ = -1;
  // The bus channel's one descriptor for the event loop: the inotify queue and every tether.
  int busPollFd_ = -1;
  int watch_ = -1;
  // Key socket file name -> our idle connection to its server.
  std::map<std::string, int> tethers_;
  std::string busFolder_;
};

// What a device-change window owns: the source, opened on the first Create. A window that could not
// be created (no channel listens) tries again on the next Create.
class Listener {
 public:
  Listener();
  virtual ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // 1 when listening, 0 otherwise.
  int Create();
  int IsCreated() const { return m_bCreated; }
  // For the event loop: readable when broadcasts wait.
  std::vector<int> Fds() const;

 protected:
  // Opens the source; tests replace it.
  virtual std::unique_ptr<Source> OpenSource();
  // The broadcasts waiting now, in order.
  std::vector<Broadcast> TakePending();

 private:
  int m_bCreated = 0;
  std::unique_ptr<Source> m_source;
};

}  // namespace qx::devnotify
