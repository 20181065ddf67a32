#pragma once
// The transaction on the key's screen: four lines at a time, scrolled with the key's arrow buttons,
// confirmed or cancelled with its buttons, while the PC shows the transaction prompt.
#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "keys/ui.h"

class CUKey;

namespace qx {

class NamedMutex;

// The key commands the display uses; CUKey's, or a test's.
class IDisplayKey {
 public:
  virtual ~IDisplayKey() = default;
  virtual Status WriteDisplayBlock(uint8_t page, uint8_t column, const uint8_t block[128]) = 0;
  virtual Status PutKeyRecord(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t mode, const char* name,
                              uint32_t algSelector, uint32_t size) = 0;
  virtual Status GetKeyState(uint8_t* state, uint16_t* rawSw) = 0;
  virtual Status Instruction52Mode4() = 0;
};

// Button masks of a wait.
inline constexpr uint8_t kButtonConfirm = 0x01;
inline constexpr uint8_t kButtonCancel = 0x02;
inline constexpr uint8_t kButtonUp = 0x04;
inline constexpr uint8_t kButtonDown = 0x08;
inline constexpr uint64_t kButtonWaitMs = 30000;

// 0 confirmed, 0x8010006E cancelled, 0x8010000A no button within 30 seconds of a wait,
// 0x80100013 the screen or the buttons failed, 0x80100011 no key.
// The transaction prompt opens in ui while the key shows it, naming who asks.
Status ShowTransaction(IUi& ui, IDisplayKey* key, const uint8_t* data, size_t length,
                       const Requester& who = Requester::None());

// The same on a key; with cardMutex, each single key command runs under it (the display as a whole
// does not hold it, so that it never blocks the key's other users for the customer's reading time).
Status ShowTransaction(IUi& ui, CUKey* key, NamedMutex* cardMutex, const uint8_t* data, size_t length,
                       const Requester& who = Requester::None());

}  // namespace qx
