#pragma once
// The key contexts of the present keys in arrival order, behind one re-entrant lock. Device paths
// are compared without regard to ASCII letter case. Contexts are handed out shared: a context that
// is removed here lives on until its last user lets it go, and is torn down then. A context that
// leaves the list (its key gone, replaced, or the list ending) has its keypad waits ended first: the
// customer can no longer answer at that key, and its teardown must not wait for them. The list builds
// contexts and lets removed ones go outside its lock, since both wait for the key's card mutex (see
// key_context.h for the order of the locks): a caller must not hold Lock() around AddKey, RemoveKey
// or RemoveEntry.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keys/key_context.h"
#include "base/status.h"

namespace qx {

class CKeyList {
 public:
  // Builds a context for a device path; may return nullptr (the entry then holds no context).
  using Builder = std::function<std::shared_ptr<CKeyContext>(const char* devicePath)>;

  // Entry of a walk by the owner: its identity for RemoveEntry, its path and its context (may be null).
  struct Entry {
    uint64_t id = 0;
    std::string devicePath;
    std::shared_ptr<CKeyContext> context;
  };

  // Builds contexts with CKeyContext::Build unless another builder is given.
  explicit CKeyList(Builder builder = nullptr);
  // CKeyContext::Build with services.
  static Builder BuildingWith(std::shared_ptr<CKeyServices> services);
  // Removes every entry.
  ~CKeyList();
  CKeyList(const CKeyList&) = delete;
  CKeyList& operator=(const CKeyList&) = delete;

  // Builds a context, then removes any entry of the same path and appends the new one; nullptr for a
  // missing path or when no context could be built (an entry without context is appended then).
  std::shared_ptr<CKeyContext> AddKey(const char* devicePath);
  // Removes every entry of that path.
  void RemoveKey(const char* devicePath);
  // Removes the entry of that id; false when it is no longer listed.
  bool RemoveEntry(uint64_t id);
  // The first entry with a context whose path matches; nullptr for a missing path or none.
  std::shared_ptr<CKeyContext> Find(const char* devicePath);
  size_t Count();
  // The first entry's context (nullptr when the list is empty or the entry has none).
  std::shared_ptr<CKeyContext> FirstEntry();
  // Walk: stops with 0 and the three texts (each a 260-byte field) at an entry with a context at
  // position n when texts are wanted; with kScardNoKeyAtPosition at an entry without context at n;
  // at the end with 0 and n set to the number of entries.
  Status Walk(uint32_t* n, bool wantTexts, char* devicePath, char* label, char* serialText);
  // Ends the keypad waits of every listed key (the manager ends).
  void EndKeypadWaits();
  // Every entry in order, for the owner's tree and removal handler.
  std::vector<Entry> Entries();

  // The list's lock; its owner may hold it across several operations (it is re-entrant).
  std::recursive_mutex& Lock() { return lock_; }

 private:
  // Moves every entry of that path to out (the lock held).
  void TakeOut(const char* devicePath, std::list<Entry>& out);

  std::recursive_mutex lock_;
  std::list<Entry> entries_;
  uint64_t nextId_ = 1;
  Builder builder_;
};

// Device paths as the key list compares them: equal without regard to ASCII letter case.
bool SamePath(const char* a, const char* b);

}  // namespace qx
