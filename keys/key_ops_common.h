#pragma once
// Helpers shared by the key operations: the key's files and directory records.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "keys/key_context.h"
#include "base/status.h"

namespace qx::keyops {

inline constexpr uint16_t kMasterFile = 0x3F00;
inline constexpr uint16_t kApplicationDir = 0x5000;
inline constexpr uint16_t kPinStateFile = 0x5003;
inline constexpr uint16_t kLabelFile = 0x5004;
inline constexpr uint16_t kDirectoryIndex = 0x5031;
inline constexpr uint8_t kRecordSize = 12;
inline constexpr uint32_t kNameMax = 255;  // a name file holds the name and its NUL in 256 bytes
inline constexpr uint32_t kFilePiece = 128;

// Directory record flags.
inline constexpr uint8_t kSlotInUse = 0x08;
inline constexpr uint8_t kPairPresent = 0x20;
inline constexpr uint8_t kPairUsable = 0x40;
inline constexpr uint8_t kCertificatePresent = 0x80;

// Room for any answer a command frame can carry.
inline constexpr size_t kAnswerRoom = CHidManager::kMaxAnswer;

inline uint16_t FileId(const uint8_t id[2]) { return static_cast<uint16_t>(id[0] << 8 | id[1]); }
inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Directory list index of a key spec: 0 for signature keys, 1 for exchange keys.
inline int DirectoryOf(uint32_t keySpec) { return keySpec == kKeySpecExchange ? 1 : 0; }

// Length of a text field's text (never reading past its 260 bytes).
size_t NameLength(const char* name);
bool SameText(const char* a, const char* b);

// READ BINARY / READ RECORD that insist on the whole requested length.
Status ReadExact(CUKey& key, uint16_t offset, uint8_t length, uint8_t* out);
Status ReadRecordExact(CUKey& key, uint8_t record, uint8_t* out);

// Reads the NUL-terminated name (up to 255 bytes) of the name file into a 260-byte field; selects it first.
Status ReadNameFile(CUKey& key, const uint8_t file[2], char* name);
// Writes name and its NUL into the name file in 128-byte pieces; selects it first. The name must be
// shorter than 255 bytes, so that its length and NUL fit the one-byte length of the writes.
Status WriteNameFile(CUKey& key, const uint8_t file[2], const char* name, size_t length);

// Reads directory index entry slot (0 signature, 1 exchange, 3 PIN keyset): identifier and record count.
Status ReadDirectoryIndex(CUKey& key, int slot, uint8_t id[2], uint8_t* count);

KeyPairEntry PairFromRecord(const uint8_t record[12], uint32_t keySpec);
void RecordFromPair(const KeyPairEntry& pair, uint8_t record[12]);

// Finds the container (kScardNoKeyContainer) and its pair of keySpec (kNoSuchKeyPair); with
// needPresent the pair's present flag must be set too (kNoSuchKeyPair).
Status FindPair(CKeyContext& ctx, const char* name, uint32_t keySpec, bool needPresent, KeyEntry** container,
                KeyPairEntry** pair);

// Finds the pair that a key generation fills (kScardNoKeyContainer when the container or the pair is
// missing) and the identifiers of its key files: public, then private.
Status FindPairToGenerate(CKeyContext& ctx, const char* name, uint32_t keySpec, KeyEntry** container,
                          KeyPairEntry** pair, uint8_t ids[4]);

// Before a command that may put another key pair into the pair's files: the public key the model
// holds for it is forgotten, whether or not the rest of the operation gets through.
void ForgetPublicKey(CKeyContext& ctx, KeyPairEntry& pair);

// SELECT the directory of the key spec.
Status SelectDirectory(CKeyContext& ctx, uint32_t keySpec);
// UPDATE RECORD (index + 1) of the selected directory with the pair's record.
Status UpdatePairRecord(CKeyContext& ctx, const KeyEntry& container, const KeyPairEntry& pair);

// Wipes a buffer that held a secret.
void Wipe(void* p, size_t n);

// A query that the manager can answer from what it knows of the key: fromKey() with the card mutex
// when nobody holds it; while another request holds it, fromKnown() when that has an answer, else
// fromKey() once the mutex is free, as any operation waits for it.
template <typename FromKey, typename FromKnown>
Status AnswerQuery(CKeyContext& ctx, FromKey fromKey, FromKnown fromKnown,
                   SourcePlace where = SourcePlace::current()) {
  // It may come to the wait, which the thread rules judge whether or not it does this time.
  if (ctx.CardMutex() != nullptr) threads::BeforeCardMutexWait(ctx.CardMutex(), where);
  {
    CCardMutexAttempt attempt(ctx.CardMutex(), where);
    if (!attempt.Busy()) return fromKey();
    if (std::optional<Status> known = fromKnown()) return *known;
  }
  CCachedCardMutex guard(ctx.CardMutex(), where);
  return fromKey();
}

// f() under the container list's lock, for an answer from the container model without the card
// mutex; nullopt (nothing known) while an operation rebuilds the model. f returns an optional
// Status too: nullopt when the model does not hold the answer.
template <typename F>
std::optional<Status> FromKnownModel(CKeyContext& ctx, F f) {
  std::lock_guard g(ctx.Containers().Lock());
  if (ctx.modelRebuilding.load() != 0) return std::nullopt;
  return f();
}

// A query about the pair of name and keySpec (found as FindPair finds it): fromKey(pair) with the card
// mutex, or, while the key is busy, fromKnown(pair) from the model (nullopt when it does not hold
// the answer), as AnswerQuery decides.
template <typename FromKey, typename FromKnown>
Status AnswerPairQuery(CKeyContext& ctx, const char* name, uint32_t keySpec, bool needPresent, FromKey fromKey,
                       FromKnown fromKnown, SourcePlace where = SourcePlace::current()) {
  return AnswerQuery(
      ctx,
      [&]() -> Status {
        KeyPairEntry* p = nullptr;
        const Status st = FindPair(ctx, name, keySpec, needPresent, nullptr, &p);
        return st != kOk ? st : fromKey(*p);
      },
      [&] {
        return FromKnownModel(ctx, [&]() -> std::optional<Status> {
          KeyPairEntry* p = nullptr;
          const Status st = FindPair(ctx, name, keySpec, needPresent, nullptr, &p);
          if (st != kOk) return st;
          return fromKnown(*p);
        });
      },
      where);
}

// Marks the container model as being rebuilt for a scope.
class ModelRebuild {
 public:
  explicit ModelRebuild(CKeyContext& ctx) : ctx_(ctx) { ++ctx_.modelRebuilding; }
  ~ModelRebuild() { --ctx_.modelRebuilding; }
  ModelRebuild(const ModelRebuild&) = delete;
  ModelRebuild& operator=(const ModelRebuild&) = delete;

 private:
  CKeyContext& ctx_;
};

// A command that needs the verified PIN (a private key's, a key pair's generation) asked by who:
// refused as the key refuses it without a verified PIN while the key may hold the verification of
// another client, so that it never runs on a PIN typed for another program. That verification
// stays for its own client. Called with the card mutex held, before the key hears of the command.
Status MayUseVerification(CKeyContext& ctx, const Requester& who);

}  // namespace qx::keyops
