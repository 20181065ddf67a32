#include "keys/key_context.h"
#include "keys/transaction_display.h"
#include "platform/named_mutex.h"
#include "ukey/ukey.h"

namespace qx {
namespace {

// CUKey's commands, each under the card mutex when there is one.
class LockedDisplayKey : public IDisplayKey {
 public:
  LockedDisplayKey(CUKey* key, NamedMutex* mutex) : key_(key), mutex_(mutex) {}

  Status WriteDisplayBlock(uint8_t page, uint8_t column, const uint8_t block[128]) override {
    return Locked([&] { return key_->WriteDisplayBlock(page, column, block); });
  }
  Status PutKeyRecord(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t mode, const char* name,
                      uint32_t algSelector, uint32_t size) override {
    return Locked([&] { return key_->PutKeyRecord(f0, f1, f2, f3, mode, name, algSelector, size); });
  }
  Status GetKeyState(uint8_t* state, uint16_t* rawSw) override {
    return Locked([&] { return key_->GetKeyState(state, rawSw); });
  }
  Status Instruction52Mode4() override {
    return Locked([&] { return key_->Instruction52Mode4(); });
  }

 private:
  template <typename F>
  Status Locked(F&& command) {
    if (mutex_ == nullptr) return command();
    CCachedCardMutex guard(mutex_);
    if (!guard.Held()) return kScardUnexpected;
    return command();
  }

  CUKey* key_;
  NamedMutex* mutex_;
};

}  // namespace

Status ShowTransaction(IUi& ui, CUKey* key, NamedMutex* cardMutex, const uint8_t* data, size_t length,
                       const Requester& who) {
  if (key == nullptr) return kScardInvalidValue;
  LockedDisplayKey display(key, cardMutex);
  return ShowTransaction(ui, &display, data, length, who);
}

}  // namespace qx
