#include "presence/key_presence.h"

#include <cstring>
#include <mutex>

#include "broker/key_operations.h"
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

void RegisterKeyCertificates(CCertRegistry& registry, CKeyContext& ctx) {
  registry.Register(ctx.DevicePath(), CachedCertificates(ctx, false));
}

void RegisterListedCertificates(CKeyList& keys, CCertRegistry& registry) {
  std::lock_guard g(keys.Lock());
  for (const CKeyList::Entry& e : keys.Entries())
    if (e.context) RegisterKeyCertificates(registry, *e.context);
}

CKeyPresence::CKeyPresence(CKeyList& keys, std::string bankUrl, Actions actions)
    : keys_(keys), bankUrl_(std::move(bankUrl)), actions_(std::move(actions)) {}

void CKeyPresence::RebuildKeyTree() {
  if (actions_.rebuildKeyTree)
    actions_.rebuildKeyTree();
  else
    RegisterListedCertificates(keys_, certificates_);
}

void CKeyPresence::OpenWebSite() {
  if (bankUrl_.empty() || !actions_.openWebSite) return;
  actions_.openWebSite(bankUrl_);
}

void CKeyPresence::Welcome(const std::shared_ptr<CKeyContext>& ctx) {
  if (!ctx || !actions_.forcePinChange) return;
  uint8_t info0 = 0, tries = 0, changed = 1;
  // A key whose PIN state cannot be read is left alone.
  if (keyops::GetPinInfo(*ctx, &info0, &tries, &changed) == kOk && changed == 0) actions_.forcePinChange(ctx);
}

int CKeyPresence::InitialScan() {
  int n = 0;
  std::unique_ptr<CUKeyEnumerater> en(CreateKeyEnumerater());
  if (en) {
    const std::vector<std::string> paths = PresentKeyPaths(*en);
    n = static_cast<int>(paths.size());
    for (const std::string& p : paths) Welcome(keys_.AddKey(p.c_str()));
  }
  if (n > 0) OpenWebSite();
  RebuildKeyTree();
  return n;
}

void CKeyPresence::OnDeviceArrival(UsbEvtInfo info) {
  if (!IsKeyEvent(info)) return;
  std::unique_ptr<CUKeyEnumerater> en(CreateKeyEnumerater());
  if (!en) return;
  std::vector<std::shared_ptr<CKeyContext>> added, rebuilt;
  {
    std::lock_guard g(keys_.Lock());
    const std::vector<std::string> paths = PresentKeyPaths(*en);
    const std::vector<CKeyList::Entry> listed = keys_.Entries();
    for (const std::string& p : paths) {
      if (ListedWithoutDevice(listed, p)) {
        // Reported again (udev's change after its rules ran): built anew in place of the one that
        // holds nothing, so the key does not stay listed empty until it is plugged again.
        TraceLine(kTraceInfo, "key reported again, opening it anew: %s", p.c_str());
        rebuilt.push_back(keys_.AddKey(p.c_str()));
        continue;
      }
      if (Listed(listed, p)) continue;
      TraceLine(kTraceInfo, "key arrived: %s", p.c_str());
      added.push_back(keys_.AddKey(p.c_str()));
    }
  }
  // The thread starts and the browser opens off the list's lock, so requests are not held up. The
  // web site opened when the key first came.
  for (const auto& ctx : added) {
    Welcome(ctx);
    OpenWebSite();
  }
  for (const auto& ctx : rebuilt) Welcome(ctx);
  RebuildKeyTree();
}

void CKeyPresence::OnDeviceRemoveComplete(UsbEvtInfo info) {
  if (!IsKeyEvent(info)) return;
  std::unique_ptr<CUKeyEnumerater> en(CreateKeyEnumerater());
  if (!en) return;
  const std::vector<std::string> paths = PresentKeyPaths(*en);
  size_t left = 0;
  {
    std::lock_guard g(keys_.Lock());
    for (const CKeyList::Entry& e : keys_.Entries()) {
      bool present = false;
      for (const std::string& p : paths) present = present || SamePath(p.c_str(), e.devicePath.c_str());
      if (present) continue;
      TraceLine(kTraceInfo, "key removed: %s", e.devicePath.c_str());
      // Another program's PIN entry window waits for a key that is gone: end its loop.
      const msgbus::WindowRef pinWindow = msgbus::FindWindow("", "PIN码验证");
      if (!pinWindow.empty()) msgbus::PostMessage(pinWindow, msgbus::kWmQuit, 0, 0);
      certificates_.RemoveKey(e.devicePath);
      keys_.RemoveEntry(e.id);
    }
    left = keys_.Count();
  }
  if (left == 0) {
    if (actions_.lastKeyGone) actions_.lastKeyGone();
  } else {
    RebuildKeyTree();
  }
}

void CKeyPresence::Shutdown() { certificates_.Shutdown(); }

}  // namespace qx
