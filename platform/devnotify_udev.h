#pragma once
// udev's events of hidraw nodes, for the device-change source.
#include <memory>
#include <string>
#include <vector>

#include "platform/devnotify.h"

struct udev;
struct udev_monitor;

namespace qx::devnotify {

class UdevChannel {
 public:
  // nullptr (error set) when udev's events cannot be received.
  static std::unique_ptr<UdevChannel> Open(std::string& error);
  ~UdevChannel();
  UdevChannel(const UdevChannel&) = delete;
  UdevChannel& operator=(const UdevChannel&) = delete;

  // Readable when events wait.
  int fd() const;
  // Takes every waiting event without blocking; the hidraw ones that name a device become broadcasts.
  void Read(std::vector<Broadcast>& out);

 private:
  UdevChannel() = default;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace qx::devnotify
