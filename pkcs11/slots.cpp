#include "pkcs11/slots.h"

#include <algorithm>

namespace qx::p11 {

std::string SlotOwner(const KeyListEntry& key) {
  // A key whose serial could not be read shows none; its device instance is all that tells it apart.
  return key.serial.empty() ? "id:" + key.keyId : "serial:" + key.serial;
}

SlotTable::SlotTable() { KeepSpare(); }

void SlotTable::KeepSpare() {
  const bool unowned = std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.owner.empty(); });
  const bool empty = std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.token; });
  // A full table still has a slot without a token (a key gone), which the next new key takes.
  if (unowned || (empty && slots_.size() >= kRememberedSlots)) return;
  Slot spare;
  spare.id = slots_.empty() ? 1 : slots_.back().id + 1;
  slots_.push_back(spare);
}

void SlotTable::Event(CK_SLOT_ID id) {
  if (!started_) return;
  if (std::find(events_.begin(), events_.end(), id) == events_.end()) events_.push_back(id);
}

Slot& SlotTable::SlotFor(const std::string& owner) {
  auto own = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.owner == owner && !s.token; });
  if (own != slots_.end()) return *own;
  auto unowned = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.owner.empty(); });
  if (unowned != slots_.end()) return *unowned;
  // The slot of the key gone longest; KeepSpare leaves one without a token whenever there is no spare.
  Slot* oldest = nullptr;
  for (Slot& s : slots_) {
    if (!s.token && (oldest == nullptr || s.lastSeen < oldest->lastSeen)) oldest = &s;
  }
  return *oldest;
}

void SlotTable::Apply(const std::vector<KeyListEntry>& keys, int codePage, std::vector<std::shared_ptr<Token>>& gone) {
  ++lists_;
  for (Slot& s : slots_) {
    if (!s.token) continue;
    // The same key id is the same plugging; the key back under a new one is a new token.
    bool listed = std::any_of(keys.begin(), keys.end(), [&](const KeyListEntry& k) {
      return k.keyId == s.token->key.keyId && SlotOwner(k) == s.owner;
    });
    if (listed) continue;
    s.token->present = false;
    gone.push_back(s.token);
    s.token.reset();
    Event(s.id);
  }
  for (const KeyListEntry& k : keys) {
    auto held = std::find_if(slots_.begin(), slots_.end(),
                             [&](const Slot& s) { return s.token && s.token->key.keyId == k.keyId; });
    if (held != slots_.end()) {
      held->lastSeen = lists_;
      continue;
    }
    Slot& slot = SlotFor(SlotOwner(k));
    slot.owner = SlotOwner(k);
    slot.token = std::make_shared<Token>(k, slot.id, codePage);
    slot.lastSeen = lists_;
    Event(slot.id);
    KeepSpare();
  }
  started_ = true;
}

bool SlotTable::Remove(const std::shared_ptr<Token>& token) {
  for (Slot& s : slots_) {
    if (s.token != token) continue;
    s.token->present = false;
    s.token.reset();
    Event(s.id);
    return true;
  }
  return false;
}

Slot* SlotTable::Find(CK_SLOT_ID id) {
  for (Slot& s : slots_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::vector<CK_SLOT_ID> SlotTable::Ids(bool presentOnly) const {
  std::vector<CK_SLOT_ID> out;
  for (const Slot& s : slots_) {
    if (!presentOnly || s.token) out.push_back(s.id);
  }
  return out;
}

std::vector<std::shared_ptr<Token>> SlotTable::Tokens() const {
  std::vector<std::shared_ptr<Token>> out;
  for (const Slot& s : slots_) {
    if (s.token) out.push_back(s.token);
  }
  return out;
}

bool SlotTable::TakeEvent(CK_SLOT_ID& id) {
  if (events_.empty()) return false;
  id = events_.front();
  events_.pop_front();
  return true;
}

bool SlotTable::IsNewest(uint64_t query) {
  if (query <= applied_) return false;
  applied_ = query;
  return true;
}

}  // namespace qx::p11
