#include "pkcs11/slots.h"

#include <algorithm>

namespace qx::p11 {

SlotTable::SlotTable() { KeepSpare(); }

void SlotTable::KeepSpare() {
  for (const Slot& s : slots_) {
    if (s.keyId.empty()) return;
  }
  Slot spare;
  spare.id = slots_.empty() ? 1 : slots_.back().id + 1;
  slots_.push_back(spare);
}

void SlotTable::Event(CK_SLOT_ID id) {
  if (!started_) return;
  if (std::find(events_.begin(), events_.end(), id) == events_.end()) events_.push_back(id);
}

void SlotTable::Apply(const std::vector<KeyListEntry>& keys, int codePage, std::vector<std::shared_ptr<Token>>& gone) {
  for (Slot& s : slots_) {
    if (!s.token) continue;
    bool listed = std::any_of(keys.begin(), keys.end(), [&](const KeyListEntry& k) { return k.keyId == s.keyId; });
    if (listed) continue;
    s.token->present = false;
    gone.push_back(s.token);
    s.token.reset();
    Event(s.id);
  }
  for (const KeyListEntry& k : keys) {
    auto own = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.keyId == k.keyId; });
    if (own == slots_.end()) own = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.keyId.empty(); });
    if (own->token) continue;
    own->keyId = k.keyId;
    own->token = std::make_shared<Token>(k, own->id, codePage);
    Event(own->id);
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
