#include "presence/key_presence.h"

#include <cstring>
#include <mutex>

#include "keys/key_operations.h"
#include "platform/msgbus.h"
#include "presence/key_enumerater.h"
#include "support/trace.h"

namespace qx {
namespace {

bool SameIdNoCase(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    char16_t c = a[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != b[i]) return false;
  }
  return i == a.size() && b[i] == 0;
}

// The device paths that a fresh enumerator finds now.
std::vector<std::string> PresentKeyPaths(CUKeyEnumerater& en) {
  std::vector<std::string> paths;
  const int n = en.GetKeyCount(1);
  for (int i = 0; i < n; ++i) {
    CUKeyInfo info;
    if (en.GetKeyInfo(i, &info) == 0) break;
    paths.emplace_back(info.szDevicePath, strnlen(info.szDevicePath, sizeof info.szDevicePath));
  }
  return paths;
}

// Takes path out of paths; false when it was not there.
bool Forget(std::vector<std::string>& paths, const std::string& path) {
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    if (SamePath(it->c_str(), path.c_str())) {
      paths.erase(it);
      return true;
    }
  }
  return false;
}

bool Listed(const std::vector<CKeyList::Entry>& entries, const std::string& path) {
  for (const CKeyList::Entry& e : entries)
    if (SamePath(e.devicePath.c_str(), path.c_str())) return true;
  return false;
}

// A listed key whose device is not open: it could not be opened when it came (udev had not given the
// user access yet) or its transport failed since. Its context can do nothing until it is built again.
bool ListedWithoutDevice(const std::vector<CKeyList::Entry>& entries, const std::string& path) {
  for (const CKeyList::Entry& e : entries)
    if (SamePath(e.devicePath.c_str(), path.c_str()))
      return !e.context || e.context->HidManager() == nullptr || !e.context->HidManager()->IsOpen();
  return false;
}

}  // namespace

bool IsKeyEvent(const UsbEvtInfo& info) {
  return SameIdNoCase(info.strProductId, u"1234") && SameIdNoCase(info.strVendorId, u"0925");
}

std::vector<CachedCertificate> CachedCertificates(CKeyContext& ctx, bool signatureFirst) {
  std::vector<CachedCertificate> out;
  const uint32_t order[2] = {signatureFirst ? kKeySpecSignature : kKeySpecExchange,
                             signatureFirst ? kKeySpecExchange : kKeySpecSignature};
  for (KeyEntry& container : ctx.Containers().Snapshot()) {
    for (uint32_t spec : order) {
      const KeyPairEntry* pair = container.Pair(spec);
      if (pair == nullptr || !pair->certificatePresent) continue;
      CachedCertificate c;
      c.container.assign(container.name, strnlen(container.name, sizeof container.name));
      c.keySpec = spec;
      c.algorithm = pair->algorithm;
      if (pair->certificateLength <= sizeof pair->certificate)
        c.der.assign(pair->certificate, pair->certificate + pair->certificateLength);
      out.push_back(std::move(c));
    }
  }
  return out;
}

CKeyPresence::CKeyPresence(CKeyList& keys, std::string bankUrl, Actions actions)
    : keys_(keys), bankUrl_(std::move(bankUrl)), actions_(std::move(actions)) {}

CKeyPresence::~CKeyPresence() { worker_.Stop(); }

void CKeyPresence::ToWindow(std::function<void()> work) {
  if (actions_.toWindow)
    actions_.toWindow(std::move(work));
  else
    work();
}

bool CKeyPresence::ShuttingDown() {
  std::lock_guard g(stateLock_);
  return shutDown_;
}

void CKeyPresence::RegisterListed() {
  // The registry refuses once the end has removed everything, on whichever thread this runs. The
  // list's lock is held until the copy is let go: a context that a removal takes out meanwhile is
  // torn down by the remover, not here (its teardown waits for the card mutex).
  std::lock_guard g(keys_.Lock());
  for (const CKeyList::Entry& e : keys_.Entries())
    if (e.context && !certificates_.Register(e.context->DevicePath(), CachedCertificates(*e.context, false))) return;
}

void CKeyPresence::RebuildKeyTree() {
  RegisterListed();
  if (actions_.drawKeyTree) actions_.drawKeyTree();
}

void CKeyPresence::PostRebuild() {
  ToWindow([this] { RebuildKeyTree(); });
}

void CKeyPresence::OpenWebSite() {
  if (bankUrl_.empty() || !actions_.openWebSite) return;
  ToWindow([open = actions_.openWebSite, url = bankUrl_] { open(url); });
}

void CKeyPresence::Welcome(const std::shared_ptr<CKeyContext>& ctx) {
  if (!ctx || !actions_.forcePinChange) return;
  uint8_t info0 = 0, tries = 0, changed = 1;
  // A key whose PIN state cannot be read is left alone.
  if (keyops::GetPinInfo(*ctx, &info0, &tries, &changed) != kOk || changed != 0) return;
  if (ShuttingDown()) return;
  ToWindow([force = actions_.forcePinChange, ctx] { force(ctx); });
}

void CKeyPresence::InitialScan() {
  worker_.Post([this] { Scan(); });
}

void CKeyPresence::OnDeviceArrival(UsbEvtInfo info) {
  if (IsKeyEvent(info)) worker_.Post([this] { Arrived(); });
}

void CKeyPresence::OnDeviceRemoveComplete(UsbEvtInfo info) {
  if (!IsKeyEvent(info)) return;
  // Device paths are ASCII; anything else cannot name a listed key.
  std::string path;
  for (char16_t c : info.strDevicePath) path.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  worker_.Post([this, path] { Removed(path); });
}

void CKeyPresence::Scan() {
  if (ShuttingDown()) return;
  size_t n = 0;
  std::unique_ptr<CUKeyEnumerater> en(CreateKeyEnumerater());
  if (en) {
    const std::vector<std::string> paths = PresentKeyPaths(*en);
    n = paths.size();
    for (const std::string& p : paths) {
      if (ShuttingDown()) return;
      Welcome(keys_.AddKey(p.c_str()));
    }
  }
  if (n > 0) OpenWebSite();
  PostRebuild();
  // Tests and support staff wait for this line: the keys plugged at start are listed from here on.
  TraceLine(kTraceInfo, "keys scanned: %zu found", n);
}

void CKeyPresence::Arrived() {
  if (ShuttingDown()) return;
  std::unique_ptr<CUKeyEnumerater> en(CreateKeyEnumerater());
  if (!en) return;
  const std::vector<std::string> paths = PresentKeyPaths(*en);
  const std::vector<CKeyList::Entry> listed = keys_.Entries();
  for (const std::string& p : paths) {
    // A key plugged back before its removal was served is new all the same: AddKey replaces it.
    const bool replugged = Listed(listed, p) && Forget(replugged_, p);
    // Reported again (udev's change after its rules ran) while its device never opened: built anew
    // in place of the one that holds nothing, so the key does not stay listed empty until it is
    // plugged again. The web site opened when it first came.
    const bool reopened = !replugged && ListedWithoutDevice(listed, p);
    if (Listed(listed, p) && !replugged && !reopened) continue;
    if (ShuttingDown()) return;
    TraceLine(kTraceInfo, reopened ? "key reported again, opening it anew: %s" : "key arrived: %s", p.c_str());
    // Built outside the list's lock: requests for the other keys go on meanwhile.
    std::shared_ptr<CKeyContext> ctx = keys_.AddKey(p.c_str());
    Welcome(ctx);
    if (!reopened) OpenWebSite();
  }
  PostRebuild();
}

void CKeyPresence::Removed(const std::string& eventPath) {
  if (ShuttingDown()) return;
  std::unique_ptr<CUKeyEnumerater> en(CreateKeyEnumerater());
  if (!en) return;
  const std::vector<std::string> paths = PresentKeyPaths(*en);
  // The contexts of the keys gone are let go with this copy, on this thread and outside the list's
  // lock: their teardown waits for the card mutex.
  const std::vector<CKeyList::Entry> listed = keys_.Entries();
  for (const CKeyList::Entry& e : listed) {
    bool present = false;
    for (const std::string& p : paths) present = present || SamePath(p.c_str(), e.devicePath.c_str());
    if (present) {
      if (SamePath(eventPath.c_str(), e.devicePath.c_str())) replugged_.push_back(e.devicePath);
      continue;
    }
    Forget(replugged_, e.devicePath);
    TraceLine(kTraceInfo, "key removed: %s", e.devicePath.c_str());
    // Another program's PIN entry window waits for a key that is gone: end its loop.
    const msgbus::WindowRef pinWindow = msgbus::FindWindow("", "PIN码验证");
    if (!pinWindow.empty()) msgbus::PostMessage(pinWindow, msgbus::kWmQuit, 0, 0);
    certificates_.RemoveKey(e.devicePath);
    keys_.RemoveEntry(e.id);
  }
  if (keys_.Count() == 0) {
    if (actions_.lastKeyGone) ToWindow(actions_.lastKeyGone);
  } else {
    PostRebuild();
  }
}

void CKeyPresence::Shutdown() {
  {
    std::lock_guard g(stateLock_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  certificates_.Shutdown();
}

}  // namespace qx
