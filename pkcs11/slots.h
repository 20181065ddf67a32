#pragma once
// Slots: one per key, found again by the key's serial text when the key comes back (a re-plugged key
// has a new device instance, so a new key id, but the same serial), and always one slot without a
// token where a new key will appear. Slots of keys gone longest are given to new keys once the table
// holds kRememberedSlots, so a program that runs for months keeps a bounded list. Guarded by the
// module's mutex.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/token.h"

namespace qx::p11 {

struct Slot {
  CK_SLOT_ID id = 0;
  std::string owner;             // the serial (or, without one, the key id) of the key it belongs to
  std::shared_ptr<Token> token;  // nullptr while the key is not plugged in
  uint64_t lastSeen = 0;         // the key list that last listed its key
};

class SlotTable {
 public:
  // How many slots the table keeps before it hands the slot of a key gone long ago to a new key.
  static constexpr size_t kRememberedSlots = 8;

  SlotTable();
  // Applies the manager's key list: keys that came get their slot and a new token, tokens whose key
  // left are handed back in gone. The first list is the starting point and reports no events.
  void Apply(const std::vector<KeyListEntry>& keys, int codePage, std::vector<std::shared_ptr<Token>>& gone);
  // A token whose key a request found gone; false when it had gone already.
  bool Remove(const std::shared_ptr<Token>& token);

  Slot* Find(CK_SLOT_ID id);
  std::vector<CK_SLOT_ID> Ids(bool presentOnly) const;
  std::vector<std::shared_ptr<Token>> Tokens() const;
  // The next slot with a change not yet reported; false when there is none.
  bool TakeEvent(CK_SLOT_ID& id);

  // Key lists are asked for without the lock; only the newest answer is applied.
  uint64_t StartQuery() { return ++queries_; }
  bool IsNewest(uint64_t query);

 private:
  void Event(CK_SLOT_ID id);
  Slot& SlotFor(const std::string& owner);
  void KeepSpare();
  std::vector<Slot> slots_;
  std::deque<CK_SLOT_ID> events_;
  bool started_ = false;
  uint64_t queries_ = 0, applied_ = 0, lists_ = 0;
};

// What a key is known by across plugs: its serial text, or its key id when it has none.
std::string SlotOwner(const KeyListEntry& key);

}  // namespace qx::p11
