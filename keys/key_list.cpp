#include "keys/key_list.h"

#include <strings.h>

#include <cstring>
#include <new>

namespace qx {
namespace {

void EndWaits(const std::list<CKeyList::Entry>& gone) {
  for (const CKeyList::Entry& e : gone)
    if (e.context) e.context->EndKeypadWaits();
}

}  // namespace

bool SamePath(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strncasecmp(a, b, kTextField) == 0;
}

CKeyList::Builder CKeyList::BuildingWith(std::shared_ptr<CKeyServices> services) {
  return [services = std::move(services)](const char* path) { return CKeyContext::Build(path, services); };
}

CKeyList::CKeyList(Builder builder)
    : builder_(builder ? std::move(builder) : Builder([](const char* path) { return CKeyContext::Build(path); })) {}

CKeyList::~CKeyList() {
  // Contexts still used elsewhere are torn down by their last user.
  std::list<Entry> gone;
  std::lock_guard g(lock_);
  gone.swap(entries_);
  EndWaits(gone);
}

std::shared_ptr<CKeyContext> CKeyList::AddKey(const char* devicePath) {
  if (devicePath == nullptr) return nullptr;
  Entry e;
  e.devicePath.assign(devicePath, strnlen(devicePath, kTextField - 1));
  // The context it replaces talks to a device that has gone; building waits for the card mutex that
  // a keypad wait on it may hold.
  {
    std::lock_guard g(lock_);
    for (const Entry& old : entries_)
      if (old.context && SamePath(old.devicePath.c_str(), devicePath)) old.context->EndKeypadWaits();
  }
  try {
    e.context = builder_(e.devicePath.c_str());
  } catch (const std::bad_alloc&) {
    e.context = nullptr;
  }
  std::list<Entry> replaced;
  {
    std::lock_guard g(lock_);
    TakeOut(devicePath, replaced);
    EndWaits(replaced);
    e.id = nextId_++;
    entries_.push_back(e);
  }
  return e.context;
}

void CKeyList::TakeOut(const char* devicePath, std::list<Entry>& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (SamePath(it->devicePath.c_str(), devicePath)) out.splice(out.end(), entries_, it);
    it = next;
  }
}

void CKeyList::RemoveKey(const char* devicePath) {
  if (devicePath == nullptr) return;
  std::list<Entry> gone;
  std::lock_guard g(lock_);
  TakeOut(devicePath, gone);
  EndWaits(gone);
}

bool CKeyList::RemoveEntry(uint64_t id) {
  std::list<Entry> gone;
  std::lock_guard g(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      gone.splice(gone.end(), entries_, it);
      EndWaits(gone);
      return true;
    }
  }
  return false;
}

std::shared_ptr<CKeyContext> CKeyList::Find(const char* devicePath) {
  if (devicePath == nullptr) return nullptr;
  std::lock_guard g(lock_);
  for (const Entry& e : entries_)
    if (e.context && SamePath(e.devicePath.c_str(), devicePath)) return e.context;
  return nullptr;
}

size_t CKeyList::Count() {
  std::lock_guard g(lock_);
  return entries_.size();
}

std::shared_ptr<CKeyContext> CKeyList::FirstEntry() {
  std::lock_guard g(lock_);
  return entries_.empty() ? nullptr : entries_.front().context;
}

Status CKeyList::Walk(uint32_t* n, bool wantTexts, char* devicePath, char* label, char* serialText) {
  std::lock_guard g(lock_);
  if (n == nullptr) return kScardInvalidValue;
  uint32_t i = 0;
  for (const Entry& e : entries_) {
    if (e.context) {
      if (wantTexts && i == *n) {
        e.context->CopyTexts(devicePath, label, serialText);
        return kOk;
      }
    } else if (i == *n) {
      return kScardNoKeyAtPosition;
    }
    ++i;
  }
  *n = i;
  return kOk;
}

void CKeyList::EndKeypadWaits() {
  std::lock_guard g(lock_);
  EndWaits(entries_);
}

std::vector<CKeyList::Entry> CKeyList::Entries() {
  std::lock_guard g(lock_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace qx
