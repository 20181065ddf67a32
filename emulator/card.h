#pragma once
// The key's command processor: one command in, one answer out, or a wait (keypad, key generation)
// that the caller completes later. Holds the session state that unplugging the key forgets
// (external authentication, verified PIN, challenge, selected file, screen, buttons).
#include <array>
#include <cstdint>
#include <string>

#include "emulator/apdu.h"
#include "emulator/emu_crypto.h"
#include "emulator/key_state.h"
#include "base/bytes.h"

namespace qx::emu {

struct Response {
  ByteBuffer data;
  uint16_t sw = kSwOk;
};

enum class Wait { kNone, kKeypadVerify, kKeypadChange, kGenerateRsa };

struct GenerateJob {
  int bits = 0;
  uint16_t publicFile = 0;
  uint16_t privateFile = 0;
};

enum class Button { kConfirm, kCancel, kUp, kDown };

inline constexpr size_t kScreenWidth = 128;
inline constexpr size_t kScreenHeight = 64;
inline constexpr size_t kScreenPages = 8;
using ScreenPages = std::array<uint8_t, kScreenPages * kScreenWidth>;  // page-major column bytes, MSB on top

inline constexpr size_t kMinNewPin = 4;
// minLen to 16 printable ASCII characters without '#': what the key takes as a PIN.
bool PinCharsValid(const std::string& s, size_t minLen);
inline constexpr size_t kMaxPin = 16;

class Card {
 public:
  Card(KeyState& state, const PersonalKeys& keys, std::string factoryPin);

  Response Execute(const ByteBuffer& command);
  Wait waiting() const { return wait_; }
  const GenerateJob& job() const { return job_; }

  // Keypad input while waiting for it: "PIN" for a verification; for a change either "OLD#NEW" at
  // once or "OLD" and then "NEW". true with the answer once it is complete; false (error set) when the
  // input is refused or more is needed (error empty).
  bool KeypadInput(const std::string& keys, Response& out, std::string& error);
  Response KeypadCancel();
  Response FinishGenerate(bool ok, const ByteBuffer& publicBlob, const ByteBuffer& privateDer);
  // Drops a wait without an answer (a new command came, or the key was pulled).
  void AbandonWait();

  // The key was pulled: everything of the session goes.
  void ResetSession();

  bool Press(Button b);
  const ScreenPages& screen() const { return screen_; }
  bool authenticated() const { return authenticated_; }
  bool pinVerified() const { return pinVerified_; }
  uint16_t armedButtons() const { return armed_; }
  uint8_t pendingKey() const { return pendingKey_; }
  size_t loadedBlocks() const { return blockCount_; }
  // Whether the last call changed what the state file holds.
  bool TakeDirty() {
    bool d = dirty_;
    dirty_ = false;
    return d;
  }

 private:
  Response Plain(const Apdu& a, const ByteBuffer& challenge);
  Response Secure(const Apdu& a, const ByteBuffer& command, const ByteBuffer& challenge);

  // Files and records.
  Response Select(const Apdu& a);
  EmuFile* Current(uint16_t& sw, bool forRecords);
  Response ReadBinary(uint16_t offset, size_t n);
  Response UpdateBinary(uint16_t offset, const uint8_t* data, size_t n);
  Response ReadRecord(const Apdu& a);
  Response UpdateRecord(const Apdu& a);

  // PIN.
  Response Verify(const Apdu& a);
  Response CheckPin(const uint8_t* pin, size_t n);
  Response ChangePin(const Apdu& a, const ByteBuffer& plain);
  Response ChangeWith(const std::string& oldPin, const std::string& newPin);
  Response GetPinStatus();

  // Authentication.
  Response GetChallenge(const Apdu& a);
  Response ExternalAuthenticate(const Apdu& a, const ByteBuffer& challenge);
  Response SecureAnswer(const ByteBuffer& plain, const ByteBuffer& challenge);

  // Keys (card_keys.cpp).
  Response GenerateRsa(const Apdu& a);
  Response ExportRsa(const Apdu& a);
  Response Pso(const Apdu& a);
  Response RunPso(uint16_t op, uint16_t keyFile, const ByteBuffer& in);
  Response GenerateSm2(const Apdu& a);
  Response WriteSm2(const Apdu& a);
  Response ExportSm2(const Apdu& a);
  Response SignSm2(const Apdu& a);
  Response VerifySm2(const Apdu& a);
  Response EncryptSm2(const Apdu& a);
  Response DecryptSm2(const Apdu& a);
  Response Symmetric(const Apdu& a);
  EmuFile* KeyFile(uint16_t id, FileKind kind, uint16_t& sw);

  // Screen, buttons, records of our own (card_panel.cpp).
  Response Display(const Apdu& a);
  Response KeyRecord(const Apdu& a);
  Response KeyInformation(const Apdu& a);
  Response KeyData(const Apdu& a, const ByteBuffer& challenge);
  Response LoadBlocks(const ByteBuffer& plain);
  Response FactoryReset(const Apdu& a);

  KeyState& state_;
  PersonalKeys keys_;
  std::string factoryPin_;

  bool dirty_ = false;
  Wait wait_ = Wait::kNone;
  GenerateJob job_;
  std::string keypadOld_;
  bool keypadHaveOld_ = false;

  bool authenticated_ = false;
  bool pinVerified_ = false;
  ByteBuffer challenge_;
  uint16_t current_ = 0;

  struct Chain {
    bool active = false;
    uint16_t op = 0;
    uint16_t keyFile = 0;
    ByteBuffer input;
  } chain_;

  ScreenPages screen_{};
  uint16_t armed_ = 0;  // bitmap bits 0-9 of the last mode-4 key record
  uint8_t pendingKey_ = 0;
  std::array<std::array<uint8_t, 16>, 4> blocks_{};
  size_t blockCount_ = 0;
};

// The response of a status word alone.
inline Response Sw(uint16_t sw) { return Response{{}, sw}; }

}  // namespace qx::emu
