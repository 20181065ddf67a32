#pragma once
// The emulator's server: every plugged key is a SOCK_SEQPACKET socket <runtime>/hidbus/<name>.key
// speaking the virtual bus (INFO, SET_FEATURE, GET_FEATURE, one packet per call), and a control
// socket <runtime>/qxukey-emu.sock takes the customer's actions and plug/unplug. Only processes of
// the same user are served. One thread: every call on a key returns at once (the key answers
// "busy" while it waits or works).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/virtual_key.h"
#include "platform/hid_virtual.h"
#include "base/bytes.h"
#include "support/settings.h"

namespace qx::emu {

inline constexpr const char* kControlSocketName = "qxukey-emu.sock";
inline constexpr const char* kBusFolderName = "hidbus";

// Virtual bus requests, as the host's side sends them.
using hid::kBusGetFeature;
using hid::kBusInfo;
using hid::kBusSetFeature;

// Control requests: a text command ("plug NAME", "unplug NAME", "keypad NAME KEYS",
// "keypad-cancel NAME", "press NAME BUTTON", "screen NAME", "status NAME", "list"); the answer is a
// status byte (0 done, else failed) followed by the result or the error text.
bool ControlRequest(const std::string& runtimeDir, const std::string& request, std::string& reply,
                    bool& reached);

class BusServer {
 public:
  BusServer(std::string stateDir, std::string runtimeDir, const KeySettings& settings);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  // Opens the control socket; fails when another server already runs in the runtime folder.
  bool Start(std::string& error);
  bool Plug(const std::string& name, std::string& error);
  bool Unplug(const std::string& name, std::string& error);
  // Serves until Stop (safe from a signal handler); pulls every key on the way out.
  void Run();
  void Stop();
  std::vector<std::string> Plugged() const;

 private:
  struct Key {
    std::unique_ptr<VirtualKey> key;
    int listener = -1;
    std::string socketPath;
    std::vector<int> connections;
  };
  bool HandleBus(Key& k, int fd);
  bool HandleControl(int fd);
  std::string Control(const std::string& request, bool& ok);
  std::string StatePath(const std::string& name) const;

  std::string stateDir_;
  std::string runtimeDir_;
  KeySettings settings_;
  int control_ = -1;
  std::vector<int> controlConnections_;
  int wake_[2] = {-1, -1};
  std::map<std::string, Key> keys_;
};

}  // namespace qx::emu
