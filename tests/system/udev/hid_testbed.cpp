#include "tests/system/udev/hid_testbed.h"

#include <linux/hidraw.h>
#include <openssl/crypto.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include "tests/paths/test_paths.h"

namespace qxtest {

struct HidTestbed::Node {
  std::shared_ptr<qx::emu::VirtualKey> key;
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::vector<uint8_t> descriptor;
  std::atomic<bool> plugged{true};
  UMockdevIoctlBase* handler = nullptr;
  std::vector<std::string> syspaths;  // USB device, HID device, hidraw node
};

namespace {

// Runs on umockdev's worker thread. The emulated key never blocks: it answers "busy" while it works.
gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* node = static_cast<HidTestbed::Node*>(user);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  if (_IOC_TYPE(request) != 'H') {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  if (!node->plugged.load()) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);  // as hidraw answers for a pulled device
    return TRUE;
  }
  const size_t size = _IOC_SIZE(request);
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
  if (data == nullptr) {
    g_clear_error(&error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
  }
  long result = -1;
  int err = EINVAL;
  const unsigned nr = _IOC_NR(request);
  if (request == HIDIOCGRAWINFO) {
    hidraw_devinfo info{};
    info.bustype = 3;  // USB
    info.vendor = static_cast<__s16>(node->vendor);
    info.product = static_cast<__s16>(node->product);
    std::memcpy(data->data, &info, sizeof info);
    result = 0;
  } else if (request == HIDIOCGRDESCSIZE) {
    const int n = static_cast<int>(node->descriptor.size());
    std::memcpy(data->data, &n, sizeof n);
    result = 0;
  } else if (request == HIDIOCGRDESC) {
    uint32_t wanted = 0;
    std::memcpy(&wanted, data->data, sizeof wanted);
    if (wanted < HID_MAX_DESCRIPTOR_SIZE) {
      const size_t n = std::min<size_t>(wanted, node->descriptor.size());
      std::memcpy(data->data + offsetof(hidraw_report_descriptor, value), node->descriptor.data(), n);
      result = 0;
    }
  } else if (nr == 0x06 && _IOC_DIR(request) == (_IOC_READ | _IOC_WRITE)) {  // HIDIOCSFEATURE(size)
    if (node->key->SetFeature(data->data, size)) result = static_cast<long>(size);
    else err = EPIPE;
    // The key's command ran here, on a thread of umockdev's that outlives the test: OpenSSL's state
    // of this thread (its random generators, its error queue) is let go now, or the leak check at the
    // end takes it for lost.
    OPENSSL_thread_stop();
  } else if (nr == 0x07 && _IOC_DIR(request) == (_IOC_READ | _IOC_WRITE)) {  // HIDIOCGFEATURE(size)
    if (node->key->GetFeature(data->data, size)) result = static_cast<long>(size);
    else err = EPIPE;
  } else {
    err = ENOTTY;
  }
  umockdev_ioctl_client_complete(client, result, result < 0 ? err : 0);
  g_object_unref(data);
  return TRUE;
}

std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

std::string Hex8(uint16_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::string Take(gchar* s) {
  std::string r = s ? s : "";
  g_free(s);
  return r;
}

}  // namespace

std::vector<uint8_t> KeyReportDescriptor() {
  return {0x06, 0x00, 0xFF,  // usage page: vendor
          0x09, 0x01,        // usage
          0xA1, 0x01,        // collection: application
          0x85, 0x03,        //   report id 3
          0x75, 0x08,        //   report size 8
          0x95, 0x40,        //   report count 64
          0x09, 0x01,        //   usage
          0xB1, 0x02,        //   feature
          0xC0};
}

const qx::KeySettings& ShippedKeySettings() {
  static qx::KeySettings settings = [] {
    ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
    qx::KeySettings s;
    std::string error;
    if (!qx::LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), s, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return s;
  }();
  return settings;
}

std::shared_ptr<qx::emu::VirtualKey> MakeKey(const std::string& folder, const std::string& name,
                                             const std::string& label, const std::string& pin, bool withCerts) {
  qx::emu::CreateOptions o;
  o.name = name;
  o.label = label;
  o.pin = pin;
  o.withCerts = withCerts;
  o.caFolder = folder;
  const std::string file = folder + "/" + name + ".key";
  std::string error;
  if (!qx::emu::VirtualKey::Create(file, o, ShippedKeySettings(), error)) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
    return nullptr;
  }
  return qx::emu::VirtualKey::Load(file, ShippedKeySettings(), error);
}

bool HidTestbed::Preloaded() { return umockdev_in_mock_environment(); }

namespace {

// The test bed's socket thread reads the environment (GLib calls getenv) while the tests set the
// programs' variables. Adding a variable can move glibc's environment array and free the old one
// under that reader; overwriting, removing and adding back within the size once reached does not.
// So every variable the tests set is added once before the first test bed exists, and the
// environment is then put back as it was.
UMockdevTestbed* NewTestbed() {
  static const bool reserved = [] {
    std::vector<const char*> added;
    for (const char* name : {"HOME", "LANGUAGE", "QT_QPA_PLATFORM", "QXUKEY_CONFIG", "QXUKEY_DATA_DIR", "QXUKEY_KEYS",
                             "QXUKEY_PROGRAM_DIR", "QXUKEY_RUNTIME_DIR", "QXUKEY_TRACE_REPORTS", "XDG_CONFIG_HOME"}) {
      if (::getenv(name) != nullptr) continue;
      ::setenv(name, "", 1);
      added.push_back(name);
    }
    for (const char* name : added) ::unsetenv(name);
    return true;
  }();
  (void)reserved;
  return umockdev_testbed_new();
}

}  // namespace

HidTestbed::HidTestbed() : tb_(NewTestbed()), root_(Take(umockdev_testbed_get_root_dir(tb_))) {
  // Programs that give up their privileges still reach the test bed and its ioctl sockets.
  ::chmod(root_.c_str(), 0755);
}

HidTestbed::~HidTestbed() {
  g_object_unref(tb_);
  for (auto& [number, node] : nodes_) {
    if (node->handler) g_object_unref(node->handler);
  }
  for (auto& node : pulled_) {
    if (node->handler) g_object_unref(node->handler);
  }
}

std::string HidTestbed::NodeFile(int number) const { return root_ + "/dev/hidraw" + std::to_string(number); }

std::string HidTestbed::Plug(int number, std::shared_ptr<qx::emu::VirtualKey> key, uint16_t vendor, uint16_t product,
                             mode_t mode) {
  std::string path = PlugBeforeRules(number, std::move(key), vendor, product);
  if (!path.empty()) RulesRan(number, mode);
  return path;
}

void HidTestbed::RulesRan(int number, mode_t mode) {
  auto it = nodes_.find(number);
  if (it == nodes_.end()) return;
  ::chmod(NodeFile(number).c_str(), mode);
  umockdev_testbed_uevent(tb_, it->second->syspaths[2].c_str(), "add");
}

std::string HidTestbed::PlugBeforeRules(int number, std::shared_ptr<qx::emu::VirtualKey> key, uint16_t vendor,
                                        uint16_t product) {
  if (!key || nodes_.count(number)) return {};
  auto node = std::make_unique<Node>();
  node->key = std::move(key);
  node->vendor = vendor;
  node->product = product;
  node->descriptor = KeyReportDescriptor();

  const std::string n = std::to_string(number);
  const std::string usbName = "usb1/1-" + std::to_string(number + 1);
  // Numbered across the whole process, as the kernel numbers HID devices until it restarts.
  static std::atomic<unsigned> nextHid{1};
  char hidName[32];
  std::snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", vendor, product, nextHid++);
  const std::string devname = "/dev/hidraw" + n;

  std::string usb = Take(umockdev_testbed_add_device(tb_, "usb", usbName.c_str(), nullptr, "idVendor",
                                                     Hex4(vendor).c_str(), "idProduct", Hex4(product).c_str(),
                                                     nullptr, "DEVTYPE", "usb_device", nullptr));
  const std::string hidId = "0003:" + Hex8(vendor) + ":" + Hex8(product);
  std::string hid = Take(umockdev_testbed_add_device(tb_, "hid", hidName, usb.c_str(), nullptr, "HID_ID", hidId.c_str(),
                                                     "HID_NAME", "Pelkor USB Key", "DRIVER", "hid-generic", nullptr));
  if (usb.empty() || hid.empty()) return {};
  umockdev_testbed_set_attribute_binary(tb_, hid.c_str(), "report_descriptor", node->descriptor.data(),
                                        node->descriptor.size());
  // The node appears with the device, for root only: access is what udev's rules give it. (Here,
  // where the programs are root without the power to pass over modes, "root only" is 0000.)
  ::mkdir((root_ + "/dev").c_str(), 0755);
  std::ofstream(NodeFile(number)).close();
  ::chmod(NodeFile(number).c_str(), 0);
  node->handler = umockdev_ioctl_base_new();
  g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(HandleIoctl), node.get());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(tb_, devname.c_str(), node->handler, &error)) {
    std::fprintf(stderr, "attach %s: %s\n", devname.c_str(), error ? error->message : "?");
    g_clear_error(&error);
    return {};
  }
  // add_device tells of the device at once; without its node yet, nobody acts on that.
  std::string raw = Take(umockdev_testbed_add_device(tb_, "hidraw", ("hidraw" + n).c_str(), hid.c_str(), "dev",
                                                     ("244:" + n).c_str(), nullptr, nullptr));
  if (raw.empty()) return {};
  for (const auto& [k, v] : {std::pair<const char*, std::string>{"DEVNAME", devname}, {"MAJOR", "244"}, {"MINOR", n}})
    umockdev_testbed_set_property(tb_, raw.c_str(), k, v.c_str());
  // The node's device number, as the kernel's devtmpfs gives it: umockdev sets up the node's number
  // (a stat of it) and sysfs's link from the number to the device only for a DEVNAME given to
  // add_device, which here comes afterwards.
  ::mkdir((root_ + "/dev/.node").c_str(), 0755);
  ::mkdir((root_ + "/sys/dev").c_str(), 0755);
  ::mkdir((root_ + "/sys/dev/char").c_str(), 0755);
  ::symlink(("244:" + n).c_str(), (root_ + "/dev/.node/hidraw" + n).c_str());
  ::symlink(("../.." + raw.substr(4)).c_str(), (root_ + "/sys/dev/char/244:" + n).c_str());  // raw: /sys/devices/...
  node->syspaths = {usb, hid, raw};
  KernelEvent(number, *node, "add");
  nodes_[number] = std::move(node);
  char path[160];
  std::snprintf(path, sizeof path, "\\\\?\\hid#vid_%04x&pid_%04x#%s#{4d1e55b2-f16f-11cf-88cb-001111000030}", vendor,
                product, hidName);
  return path;
}

// What the kernel sends: "ACTION@DEVPATH" and the device's own properties, to every socket that
// listens for device events (the preload makes them event<N> sockets in the test bed's root).
void HidTestbed::KernelEvent(int number, const Node& node, const char* action) {
  static std::atomic<unsigned> seqnum{1};
  const std::string devpath = node.syspaths[2].substr(4);  // without /sys
  std::string msg = std::string(action) + "@" + devpath;
  msg.push_back('\0');
  for (const std::string& field :
       {std::string("ACTION=") + action, "DEVPATH=" + devpath, std::string("SUBSYSTEM=hidraw"),
        std::string("MAJOR=244"), "MINOR=" + std::to_string(number), "DEVNAME=hidraw" + std::to_string(number),
        "SEQNUM=" + std::to_string(seqnum++)}) {
    msg += field;
    msg.push_back('\0');
  }
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    if (e.path().filename().string().rfind("event", 0) != 0) continue;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", e.path().c_str());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // A listener that has gone leaves its socket behind: nothing to tell it.
    ::sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  }
}

void HidTestbed::Announce(int number, Node& node, const char* action, std::optional<mode_t> modeByRules) {
  KernelEvent(number, node, action);
  if (modeByRules) ::chmod(NodeFile(number).c_str(), *modeByRules);
  umockdev_testbed_uevent(tb_, node.syspaths[2].c_str(), action);
}

void HidTestbed::Pull(int number) {
  auto it = nodes_.find(number);
  if (it == nodes_.end()) return;
  Node& node = *it->second;
  AnnounceRemoval(number);
  for (auto p = node.syspaths.rbegin(); p != node.syspaths.rend(); ++p) umockdev_testbed_remove_device(tb_, p->c_str());
  umockdev_testbed_detach_ioctl(tb_, ("/dev/hidraw" + std::to_string(number)).c_str(), nullptr);
  ::unlink(NodeFile(number).c_str());
  ::unlink((root_ + "/dev/.node/hidraw" + std::to_string(number)).c_str());
  ::unlink((root_ + "/sys/dev/char/244:" + std::to_string(number)).c_str());
  // The handler may still be running a call; it lives as long as the test bed.
  pulled_.push_back(std::move(it->second));
  nodes_.erase(it);
}

void HidTestbed::AnnounceRemoval(int number) {
  auto it = nodes_.find(number);
  if (it == nodes_.end() || !it->second->plugged) return;
  it->second->plugged = false;
  it->second->key->Unplug();
  // Both events while the tree is still there: umockdev's remove_device sends nothing.
  Announce(number, *it->second, "remove", std::nullopt);
}

void HidTestbed::Change(int number, mode_t modeByRules) {
  auto it = nodes_.find(number);
  if (it != nodes_.end()) Announce(number, *it->second, "change", modeByRules);
}

void HidTestbed::AddOther(const std::string& subsystem, const std::string& name) {
  g_free(umockdev_testbed_add_device(tb_, subsystem.c_str(), name.c_str(), nullptr, nullptr, nullptr));
}

}  // namespace qxtest
