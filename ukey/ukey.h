#pragma once
// The key's command set seen from the host: one member per command, each returning a status code.
// Callers hold the key's card mutex around every command or sequence that must not interleave.
// Outputs go into caller buffers, only on success unless a command says otherwise; lengths that a
// command sets are written through the optional outLen pointers.
#include <cstdint>

#include "base/status.h"
#include "ukey/command_size.h"

// The single place where status words are interpreted (the PIN and raw-transmit rules aside).
qx::Status MapStatusWord(uint16_t sw);

class CUKey {
 public:
  // Outputs without a capacity of their own: the caller has room for the largest answer the key
  // gives for the command. Callers that know their room pass it, and longer answers are refused.
  static constexpr uint32_t kAnyLength = 0xFFFFFFFF;

  // The largest arguments whose command fits one frame. A longer one is refused with 0x80100011
  // before anything is sent, and the key stays usable; so is any other command that would not fit.
  static constexpr uint32_t kMaxTransmit = qx::ukey::kMaxCommand;
  // ReadBinaryInCipherMac, UpdateBinaryInCipherMac, and both PINs of ChangePinInCipherMac with
  // their two length bytes.
  static constexpr uint32_t kMaxProtectedData = qx::ukey::ProtectedRoom(false);
  static constexpr uint32_t kMaxEccSignData = qx::ukey::RoomAfter(qx::ukey::kShortHeader + qx::ukey::kEccSignFields);
  static constexpr uint32_t kMaxEccVerifyData =
      qx::ukey::RoomAfter(qx::ukey::kShortHeader + qx::ukey::kEccVerifyFields);
  static constexpr uint32_t kMaxEccPlain = qx::ukey::RoomAfter(qx::ukey::kShortHeader + qx::ukey::kEccEncipherFields);
  // The whole cipher text of EccDecipher: C1, C3 and C2.
  static constexpr uint32_t kMaxEccCipher = qx::ukey::RoomAfter(qx::ukey::kShortHeader + qx::ukey::kEccDecipherFields);
  // Both inputs of SymmetricCipher together.
  static constexpr uint32_t kMaxSymmetricInputs =
      qx::ukey::RoomAfter(qx::ukey::kExtendedHeader + qx::ukey::kSymmetricFields);
  // The container name of a PutKeyRecord that names one (algorithm selector 3).
  static constexpr uint32_t kMaxKeyRecordName =
      qx::ukey::RoomAfter(qx::ukey::kShortHeader + qx::ukey::kKeyRecordFields);

  explicit CUKey(CHidManager* hid = nullptr) : m_pHidManager(hid) {}
  CHidManager* HidManager() const { return m_pHidManager; }
  void SetHidManager(CHidManager* hid) { m_pHidManager = hid; }

  // Plain file commands.
  qx::Status SelectFile(uint16_t fileId);
  qx::Status ReadBinary(uint16_t offset, uint8_t length, uint8_t* out, uint32_t* outLen = nullptr);
  qx::Status UpdateBinary(uint16_t offset, const uint8_t* data, uint8_t length);
  qx::Status ReadRecord(uint8_t record, uint8_t length, uint8_t* out, uint32_t* outLen = nullptr);
  qx::Status UpdateRecord(uint8_t record, const uint8_t* data, uint8_t length);

  // PIN. A length of 0 lets the customer type the PIN on the key's keypad.
  qx::Status Verify(const uint8_t* pin, uint8_t length, uint8_t* triesLeft);
  qx::Status GetPinStatus(uint8_t* info0, uint8_t* info1);
  qx::Status ChangePinInCipherMac(const uint8_t* oldPin, uint8_t oldLength, const uint8_t* newPin, uint8_t newLength,
                                  uint8_t* triesLeft);
  qx::Status ChangePinFromKeypad(uint8_t* triesLeft);

  qx::Status GetChallenge(uint8_t length, uint8_t* out);
  qx::Status ExternalAuthenticate();

  // RSA: fileId bytes as the key operations pass them.
  qx::Status GenerateKeyPair(const uint8_t ids[4], uint32_t bits);
  qx::Status ReadRsaPublicKey(uint16_t fileId, uint8_t* out, uint32_t* outLen, uint32_t capacity = kAnyLength);
  qx::Status RsaEncipher(const uint8_t keyId[2], const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen,
                         uint32_t capacity = kAnyLength);
  qx::Status RsaDecipher(const uint8_t keyId[2], const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen,
                         uint32_t capacity = kAnyLength);
  qx::Status RsaComputeSignature(const uint8_t keyId[2], const uint8_t* in, uint32_t inLen, uint8_t* out,
                                 uint32_t* outLen, uint32_t capacity = kAnyLength);
  qx::Status RsaVerifySignature(const uint8_t keyId[2], const uint8_t* in, uint32_t inLen, uint8_t* out,
                                uint32_t* outLen, uint32_t capacity = kAnyLength);

  // Elliptic curve (SM2).
  qx::Status GenerateEccKeyPair(const uint8_t ids[4]);
  qx::Status WriteEccKey(uint8_t p1, uint8_t p2, const uint8_t* data, uint16_t length);
  qx::Status ReadEccPublicKey(uint16_t fileId, uint8_t* out, uint32_t* outLen, uint32_t capacity = kAnyLength);
  qx::Status EccComputeSignature(const uint8_t keyId[2], const uint8_t* data, uint32_t length, uint8_t* out,
                                 uint32_t* outLen, uint32_t capacity = kAnyLength);
  qx::Status EccVerifySignature(const uint8_t keyId[2], const uint8_t* data, uint32_t length, uint8_t* verdict);
  qx::Status EccEncipher(const uint8_t keyId[2], const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity,
                         uint32_t* outLen);
  qx::Status EccDecipher(const uint8_t keyId[2], const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                         uint32_t capacity = kAnyLength);

  qx::Status SymmetricCipher(uint8_t selector1, uint8_t selector2, const uint8_t* in1, uint8_t len1,
                             const uint8_t* in2, uint16_t len2, uint8_t* out, uint32_t* outLen,
                             uint32_t capacity = kAnyLength);

  // Secure messaging (challenge, encrypted data, MAC).
  qx::Status LoadBlocksInCipherMac(const uint8_t* blocks, uint32_t totalLength, uint32_t count);
  qx::Status ReadBinaryInCipherMac(uint16_t offset, uint8_t length, uint8_t* out);
  qx::Status UpdateBinaryInCipherMac(uint16_t offset, const uint8_t* data, uint8_t length);
  qx::Status GetKeyDataInCipher(uint8_t selector, uint8_t* out, uint32_t capacity, uint32_t* outLen);

  qx::Status GetKeyInformation(uint8_t* out, uint32_t capacity, uint32_t* outLen);

  // Screen and buttons.
  qx::Status WriteDisplayBlock(uint8_t page, uint8_t column, const uint8_t block[128]);
  qx::Status Instruction52();
  qx::Status Instruction52Mode4();
  qx::Status Instruction0A();
  qx::Status PutKeyRecord(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t mode, const char* name,
                          uint32_t algSelector, uint32_t size);
  qx::Status GetKeyState(uint8_t* state, uint16_t* rawSw);
  // The two bytes of the key-container record whose name is name (case-insensitive) and whose
  // identifier is identifier (0xA400), found through the directory index 5031.
  qx::Status FindContainerRecord(const char* name, uint16_t identifier, uint8_t out[2]);

  // Caller-built bytes (1 to kMaxTransmit), sent unchanged; the answer is ignored.
  qx::Status Transmit(const uint8_t* command, uint32_t length);

 private:
  CHidManager* m_pHidManager;
};
