#pragma once
// Slots: one per key seen since C_Initialize, the same slot again when that key comes back, and
// always one empty slot where a new key will appear. Guarded by the module's mutex.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/token.h"

namespace qx::p11 {

struct Slot {
  CK_SLOT_ID id = 0;
  std::string keyId;             // the key this slot belongs to; empty for the spare slot
  std::shared_ptr<Token> token;  // nullptr while the key is not plugged in
};

class SlotTable {
 public:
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
  void KeepSpare();
  std::vector<Slot> slots_;
  std::deque<CK_SLOT_ID> events_;
  bool started_ = false;
  uint64_t queries_ = 0, applied_ = 0;
};

}  // namespace qx::p11
