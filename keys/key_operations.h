#pragma once
// Key operations: one task on one key in terms of the key's file system. Every operation holds the
// key's card mutex from its first command to its return and answers with a status code (0 success).
// Outputs are written only on success unless an operation says otherwise. Where a client sees a
// result or gives an input just as the operation does (container summary, public key, signature,
// cipher text, key record), the operation takes the record itself rather than a copy of it.
#include <cstdint>

#include "keys/key_context.h"
#include "base/status.h"
#include "records/record_layout.h"

namespace qx::keyops {

// Capacity of the RSA operations' output and the largest input they take.
inline constexpr uint32_t kRsaOutputCapacity = 500;
inline constexpr uint32_t kRsaInputMax = 512;
inline constexpr uint32_t kRandomMax = 32;
inline constexpr uint32_t kLabelMax = 64;
inline constexpr uint32_t kScreenLineMax = 16;
inline constexpr uint32_t kKeyDataMax = 256;
inline constexpr uint32_t kSymmetricOutputCapacity = 100;
// The PIN keyset whose public key SetPinCipherKey stores.
inline constexpr const char* kPinKeysetName = "PELKORPIN RSA ENC DEFAULT KEYSET";

// Run while the context is built, with its card mutex already held: authenticates to the key and
// reads its serial text, label, containers (with their certificates) and PIN keyset directory.
// True when every step got through.
bool InitialRead(CKeyContext& ctx);

Status GetPinInfo(CKeyContext& ctx, uint8_t* pinInfo0, uint8_t* triesLeft, uint8_t* defaultPinChanged);
// pinLength 0: the customer types the PIN on the key's keypad. A verification serves who alone: its
// keypad prompt names who, and only who's next keypad verification is answered without the keypad.
Status VerifyPin(CKeyContext& ctx, const uint8_t* pin, uint32_t pinLength, uint32_t* triesLeft,
                 const Requester& who = Requester::None());
// oldLength 0: both PINs are typed on the keypad. triesLeft is set only with kScardInvalidChv.
Status ChangePin(CKeyContext& ctx, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                 uint32_t newLength, uint32_t* triesLeft);
Status ChangePinOnKeypad(CKeyContext& ctx, uint32_t* triesLeft);

Status CreateContainer(CKeyContext& ctx, const char* name);
Status DeleteContainer(CKeyContext& ctx, const char* name);
Status EnumContainers(CKeyContext& ctx, uint32_t mode, uint32_t index, rec::ContainerInfo* out);

// The operations below that take who need the verified PIN on the key (generations, private keys):
// they are refused with kScardSecurityViolation while the key may hold another client's verification.
Status GenRsaKeyPair(CKeyContext& ctx, const char* name, uint32_t keySpec, uint32_t bits,
                     const Requester& who = Requester::None());
Status ExportRsaPublicKey(CKeyContext& ctx, const char* name, uint32_t keySpec, rec::RsaPublicKey* out);
Status WriteCertificate(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* certificate,
                        uint32_t length);
Status ReadCertificate(CKeyContext& ctx, const char* name, uint32_t keySpec, uint8_t* out, uint32_t capacity,
                       uint32_t* outLength);

// The four RSA operations: input of 1 to kRsaInputMax bytes (another length is refused with
// kScardInvalidValue at once, before the card mutex), output of up to capacity bytes (the dispatcher
// gives kRsaOutputCapacity).
Status RsaPublicEncrypt(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* in, uint32_t inLength,
                        uint8_t* out, uint32_t capacity, uint32_t* outLength);
Status RsaPrivateDecrypt(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* in, uint32_t inLength,
                         uint8_t* out, uint32_t capacity, uint32_t* outLength,
                         const Requester& who = Requester::None());
Status RsaSign(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* in, uint32_t inLength,
               uint8_t* out, uint32_t capacity, uint32_t* outLength, const Requester& who = Requester::None());
Status RsaVerify(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* in, uint32_t inLength,
                 uint8_t* out, uint32_t capacity, uint32_t* outLength);

Status SendInstruction52(CKeyContext& ctx);
Status SendInstruction52Mode4(CKeyContext& ctx);
Status SendInstruction0A(CKeyContext& ctx);
// text: 16, 32, 48 or 64 characters, NUL-terminated within its 70-byte field.
Status LoadBlocks(CKeyContext& ctx, const char* text);
Status ReadKeyState(CKeyContext& ctx, uint8_t* state);
Status SetPinCipherKey(CKeyContext& ctx, const char* name, const uint8_t* modulus, uint32_t bits, uint32_t exponent);
Status GetRandom(CKeyContext& ctx, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* outLength);

Status GenEccKeyPair(CKeyContext& ctx, const char* name, uint32_t keySpec, const Requester& who = Requester::None());
Status ExportEccPublicKey(CKeyContext& ctx, const char* name, uint32_t keySpec, rec::EccPoint* out);
Status ImportEccKeyPair(CKeyContext& ctx, const char* name, uint32_t keySpec, uint32_t bits, const uint8_t x[32],
                        const uint8_t y[32], const uint8_t privateValue[32]);
Status EccVerify(CKeyContext& ctx, const char* name, uint32_t keySpec, uint32_t bits, const uint8_t digest[32],
                 const uint8_t r[32], const uint8_t s[32], uint8_t* verified);
// The SM2 inputs, like the RSA ones, are refused at once when empty or longer than one command carries.
Status EccSign(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* data, uint32_t length,
               rec::EccPoint* out, const Requester& who = Requester::None());
Status EccEncrypt(CKeyContext& ctx, const char* name, uint32_t keySpec, const uint8_t* data, uint32_t length,
                  rec::EccCipher* out);
Status EccDecrypt(CKeyContext& ctx, const char* name, uint32_t keySpec, const rec::EccCipher& in, uint8_t* out,
                  uint32_t capacity, uint32_t* outLength, const Requester& who = Requester::None());
Status SymmetricCrypt(CKeyContext& ctx, uint32_t selectorA, uint32_t selectorB, const uint8_t* key,
                      uint32_t keyLength, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t capacity,
                      uint32_t* outLength);

// The transaction display on the key's screen (runs without the card mutex while the customer reads);
// its prompt names who.
Status ShowTransaction(CKeyContext& ctx, const uint8_t* data, uint32_t length,
                       const Requester& who = Requester::None());
// One line (0 to 3) of up to 16 GBK bytes on the key's screen; a longer text is refused with 1.
Status ShowTextLine(CKeyContext& ctx, const uint8_t* text, uint32_t length, uint32_t line);
Status WriteKeyRecord(CKeyContext& ctx, const rec::KeyRecord& record);
Status ReadKeyData(CKeyContext& ctx, uint32_t selector, uint8_t* out, uint32_t capacity, uint32_t* outLength);
// At most 64 characters; also becomes the context's label.
Status SetLabel(CKeyContext& ctx, const char* text);

}  // namespace qx::keyops
