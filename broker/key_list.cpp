#include "broker/key_list.h"

#include <strings.h>

#include <cstring>
#include <new>

namespace qx {

bool SamePath(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strncasecmp(a, b, kTextField) == 0;
}

CKeyList::CKeyList(Builder builder)
    : builder_(builder ? std::move(builder) : Builder([](const char* path) { return CKeyContext::Build(path); })) {}

CKeyList::~CKeyList() {
  // Contexts still used elsewhere are torn down by their last user.
  std::lock_guard g(lock_);
  while (!entries_.empty()) entries_.pop_front();
}

std::shared_ptr<CKeyContext> CKeyList::AddKey(const char* devicePath) {
  if (devicePath == nullptr) return nullptr;
  std::lock_guard g(lock_);
  RemoveKey(devicePath);
  Entry e;
  e.id = nextId_++;
  e.devicePath.assign(devicePath, strnlen(devicePath, kTextField - 1));
  try {
    e.context = builder_(e.devicePath.c_str());
  } catch (const std::bad_alloc&) {
    e.context = nullptr;
  }
  entries_.push_back(e);
  return e.context;
}

void CKeyList::RemoveKey(const char* devicePath) {
  if (devicePath == nullptr) return;
  std::lock_guard g(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (SamePath(it->devicePath.c_str(), devicePath)) {
      // The context's teardown runs here unless a request still holds it.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool CKeyList::RemoveEntry(uint64_t id) {
  std::lock_guard g(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      entries_.erase(it);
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

std::vector<CKeyList::Entry> CKeyList::Entries() {
  std::lock_guard g(lock_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace qx
