#pragma once
// A machine with hidraw keys, made with umockdev: the sysfs tree of each key (USB device, HID device
// with its HID_ID and report descriptor, hidraw node), udev's events, and the node in /dev whose
// feature reports (and the descriptor and identity requests) are answered by an emulated key of the
// emulator library, the same behaviour qxukey-emu serves. The process must run under umockdev's
// preload (umockdev-wrapper); programs it starts inherit the preload and see the same machine.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/virtual_key.h"
#include "support/settings.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace qxtest {

// The key's report descriptor: vendor page, feature report 3 of 64 bytes (65 with the id).
std::vector<uint8_t> KeyReportDescriptor();

// The shipped key settings, the ones the manager's keys are personalised with.
const qx::KeySettings& ShippedKeySettings();

class HidTestbed {
 public:
  // A plugged node: what its ioctls answer.
  struct Node;

  HidTestbed();
  ~HidTestbed();
  HidTestbed(const HidTestbed&) = delete;
  HidTestbed& operator=(const HidTestbed&) = delete;

  // Whether the process runs under the preload; nothing works without it.
  static bool Preloaded();

  // Plugs a device at /dev/hidraw<number>: a new HID device (its number counts up, as the kernel's
  // does, so a key plugged again has a new instance) whose reports go to key. As on a real machine,
  // the kernel tells of it first, then udev's rules give its node mode, then udev tells of it.
  // Returns the key's device path, empty on failure.
  std::string Plug(int number, std::shared_ptr<qx::emu::VirtualKey> key, uint16_t vendor = 0x0925,
                   uint16_t product = 0x1234, mode_t mode = 0666);
  // Plug in two halves: the device and the kernel's event, its node for root only; then udev's
  // rules give the node mode and udev tells of the device.
  std::string PlugBeforeRules(int number, std::shared_ptr<qx::emu::VirtualKey> key, uint16_t vendor = 0x0925,
                              uint16_t product = 0x1234);
  void RulesRan(int number, mode_t mode);
  // Pulls it: udev's remove event, the tree and the node go, open descriptors fail.
  void Pull(int number);
  // Only the first half of a pull, as the kernel does it: the removal is announced while the device
  // is still in sysfs. Pull finishes it.
  void AnnounceRemoval(int number);
  // udev applied its rules to the node again (udevadm trigger): the kernel's change, the node's new
  // mode, udev's change.
  void Change(int number, mode_t modeByRules);
  // A device of another subsystem comes (udev's "add" with it).
  void AddOther(const std::string& subsystem, const std::string& name);
  // The node's file in the test bed, e.g. for chmod.
  std::string NodeFile(int number) const;
  std::string Root() const { return root_; }

 private:
  void KernelEvent(int number, const Node& node, const char* action);
  void Announce(int number, Node& node, const char* action, std::optional<mode_t> modeByRules);

  UMockdevTestbed* tb_ = nullptr;
  std::string root_;
  std::map<int, std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<Node>> pulled_;
};

// A new emulated key in folder: label, the customer's PIN (empty: the factory PIN), certificates.
std::shared_ptr<qx::emu::VirtualKey> MakeKey(const std::string& folder, const std::string& name,
                                             const std::string& label, const std::string& pin, bool withCerts);

}  // namespace qxtest
