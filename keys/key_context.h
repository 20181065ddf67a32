#pragma once
// The per-key context: the key's transport and command layer, its card mutex, its texts, the
// model of its containers and the manager's services that its operations reach (windows, stores).
// Contexts are shared (std::shared_ptr): one taken out of the key list stays alive until the last
// request, PIN-change or reset thread has let it go, and only then is it torn down.
//
// Locks, always in this order: the key list's lock, then a key's card mutex, then an entry list's
// lock. The card mutex is held across a whole key operation, also by other processes, and has no
// time-out; so the window thread never waits for a card mutex (its key I/O runs on workers that
// post their results back), and no thread that holds a card mutex waits for the window thread or for
// a person, except while the key itself is busy at its keypad (threads::KeypadWait). A context's
// teardown waits for its card mutex: it never runs on the window thread nor under the key list's
// lock. support/thread_rules.h checks this.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/source_place.h"
#include "base/status.h"
#include "keys/key_services.h"
#include "keys/requester.h"
#include "platform/named_mutex.h"
#include "support/thread_rules.h"
#include "transport/hid_manager.h"
#include "ukey/ukey.h"

namespace qx {

inline constexpr uint32_t kCertificateCacheSize = 2000;
inline constexpr uint32_t kDefaultListCapacity = 4;

// One key pair of a container, as its directory record and the operations describe it.
struct KeyPairEntry {
  uint32_t keySpec = 0;  // kKeySpecSignature or kKeySpecExchange
  bool present = false;
  bool usable = false;
  bool certificatePresent = false;
  uint16_t algorithm = 0;
  uint8_t nameFile[2] = {};
  uint8_t publicFile[2] = {};
  uint8_t privateFile[2] = {};
  uint8_t certificateFile[2] = {};
  uint32_t privateSize = 0;  // bytes
  uint32_t keyLength = 0;    // bytes
  uint32_t keyBits = 0;
  uint8_t certificate[kCertificateCacheSize] = {};
  uint32_t certificateLength = 0;  // 0: nothing cached
  uint8_t eccX[32] = {};
  uint8_t eccY[32] = {};
  bool eccPublicKnown = false;  // eccX, eccY hold the pair's public key
  // The RSA public key's modulus as the key last gave it; 0: not read since the pair was made.
  uint8_t rsaModulus[256] = {};
  uint32_t rsaModulusLength = 0;
};

// An entry of a guarded list: a container (with its key pairs) or a PIN keyset.
struct KeyEntry {
  char name[kTextField] = {};
  uint32_t index = 0;
  std::vector<KeyPairEntry> pairs;

  KeyPairEntry* Pair(uint32_t keySpec);
};

// A list of entries behind its own re-entrant lock, taken for one list operation at a time. Entries
// stay where they are until removed or cleared; pointers handed out are used only while the key's
// card mutex is held, since every change of the model happens under it. The operations also hold
// Lock() while they change an entry's fields, so that Snapshot() never sees half a change.
class CGuardedEntryList {
 public:
  CGuardedEntryList();
  CGuardedEntryList(const CGuardedEntryList&) = delete;
  CGuardedEntryList& operator=(const CGuardedEntryList&) = delete;

  // nullptr when name is null or index is not below the capacity.
  KeyEntry* Add(const char* name, uint32_t index);
  // Removes the first entry of that name (case-insensitive); false when there is none or name is null.
  bool Remove(const char* name);
  void Clear();
  KeyEntry* Find(const char* name);
  bool Contains(const char* name);
  size_t Count();
  // The entry at list position, or nullptr.
  KeyEntry* At(size_t position);
  // A copy of every entry, for readers that do not hold the card mutex.
  std::vector<KeyEntry> Snapshot();

  std::recursive_mutex& Lock() { return lock_; }

  uint32_t Capacity();
  void SetCapacity(uint32_t capacity);
  // Directory identifier i (0 or 1), high byte first.
  void DirectoryId(int i, uint8_t out[2]);
  void SetDirectoryId(int i, const uint8_t id[2]);

 private:
  std::recursive_mutex lock_;
  std::list<std::unique_ptr<KeyEntry>> entries_;
  uint32_t capacity_ = kDefaultListCapacity;
  uint8_t ids_[2][2] = {{0x50, 0x32}, {0x50, 0x61}};
};

class CKeyContext {
 public:
  // Builds the context of the key at devicePath: opens the device, opens or creates the card mutex,
  // and runs the initial read while holding it. Never fails as a whole: a key that cannot be opened
  // still gets a context whose commands fail. Whoever lets go of the last reference, the teardown
  // does not run on the window thread: it is handed to a thread of its own there. Without services
  // the context has headless ones of its own.
  static std::shared_ptr<CKeyContext> Build(const char* devicePath,
                                            std::shared_ptr<CKeyServices> services = nullptr);
  // Waits until every teardown handed over by the window thread has run (tests).
  static void WaitForTeardowns();

  explicit CKeyContext(std::shared_ptr<CKeyServices> services = nullptr);
  // Tears the context down: waits for the card mutex, closes the device, releases and closes the
  // mutex, frees the lists.
  ~CKeyContext();
  CKeyContext(const CKeyContext&) = delete;
  CKeyContext& operator=(const CKeyContext&) = delete;

  const char* DevicePath() const { return szDevicePath; }
  std::string Label() const;
  std::string SerialText() const;
  // Copies the three texts, each a 260-byte field (any may be null).
  void CopyTexts(char* devicePath, char* label, char* serialText) const;
  void SetLabelText(const char* text);
  void SetSerialText(const char* text);

  CUKey* UKey() { return &m_UKey; }
  CHidManager* HidManager() { return m_pHidManager.get(); }
  // nullptr when the mutex could neither be opened nor created.
  NamedMutex* CardMutex() { return m_pCardMutex.get(); }
  const std::string& CardMutexName() const { return m_strCardMutexName; }

  // The customer's windows and the certificate hooks, as the manager has them now.
  IUi& Ui() const { return m_pServices->Ui(); }
  ICertHooks& CertHooks() const { return m_pServices->CertHooks(); }

  CGuardedEntryList& Containers() { return m_Containers; }
  CGuardedEntryList& PinKeysets() { return m_PinKeysets; }

  // Reservation of the key by a client session. Requests read the two fields without a lock; taking
  // and giving back the reservation is done under reservationLock, so that two sessions reserving at
  // once are never both told they hold the key.
  std::atomic<uint32_t> reserved{0};
  std::atomic<int32_t> holder{0};
  std::mutex reservationLock;
  // Set by a successful PIN verification, cleared by signing and the keypad PIN change. While set,
  // a keypad verification of the client that made it is answered without the keypad.
  std::atomic<uint8_t> pinVerified{0};

  // The client whose PIN verification the key may hold. Set with pinVerified and forgotten only where
  // the key itself forgets the verification (a signature, a refused PIN, a changed PIN), so that while
  // it is set no other client's command runs on that verification. Read and set under the card mutex.
  void Verified(const ClientId& by);
  void VerificationEnded();  // the key forgot it: clears pinVerified and the verifier
  // Whether a keypad verification of who is already made (by who) and still in force.
  bool VerifiedFor(const ClientId& who) const;
  // Whether the key may hold the verification of another client than who.
  bool VerifiedByAnother(const ClientId& who) const;

  // The PIN state as the key last told it, for answers while the key is busy with another request.
  struct PinState {
    uint8_t info0 = 0;
    uint8_t triesLeft = 0;
    uint8_t defaultPinChanged = 0;
  };
  std::optional<PinState> KnownPinState() const;
  void SetKnownPinState(const PinState& state);

  // Set while an operation rebuilds the container model, which readers without the card mutex must
  // then not answer from.
  std::atomic<int> modelRebuilding{0};

 private:
  std::shared_ptr<CKeyServices> m_pServices;
  char szDevicePath[kTextField] = {};
  char szLabel[kTextField] = {};
  char szSerialText[kTextField] = {};
  mutable std::mutex m_TextLock;  // label and serial text change while the key list reads them
  std::unique_ptr<CHidManager> m_pHidManager;
  CUKey m_UKey;
  std::unique_ptr<NamedMutex> m_pCardMutex;
  std::string m_strCardMutexName;
  CGuardedEntryList m_Containers;
  CGuardedEntryList m_PinKeysets;
  mutable std::mutex m_KnownLock;  // the verifier and the known PIN state
  std::optional<ClientId> m_Verifier;
  std::optional<PinState> m_PinState;
};

// "MUTEX_CARD_<path>", backslashes turned into underscores, upper-cased. A path too long for the
// 260-byte limit of mutex names is replaced by the upper-case hex SHA-256 of its converted form, so
// that every process still derives one name per key and excludes the others.
std::string CardMutexName(const char* devicePath);

}  // namespace qx

// Holds a card mutex for a scope; a null mutex neither waits nor releases.
class CBaseMutex {
 public:
  explicit CBaseMutex(qx::NamedMutex* mutex = nullptr) : m_hMutex(mutex) {}
  virtual ~CBaseMutex() { Release(); }
  CBaseMutex(const CBaseMutex&) = delete;
  CBaseMutex& operator=(const CBaseMutex&) = delete;
  bool Held() const { return m_hMutex != nullptr; }
  // Releases once; later calls and the destructor do nothing.
  void Release() {
    if (m_hMutex != nullptr) {
      qx::threads::CardMutexReleased(m_hMutex);
      m_hMutex->Unlock();
      m_hMutex = nullptr;
    }
  }

 protected:
  qx::NamedMutex* m_hMutex;
};

class CCachedCardMutex : public CBaseMutex {
 public:
  // Waits without time-out; an abandoned mutex counts as acquired. A failed wait holds nothing.
  // where (the caller, by default) is named when the thread rules are broken.
  explicit CCachedCardMutex(qx::NamedMutex* mutex, qx::SourcePlace where = qx::SourcePlace::current())
      : CBaseMutex(nullptr) {
    if (mutex != nullptr) {
      qx::threads::BeforeCardMutexWait(mutex, where);
      qx::NamedMutex::WaitResult r = mutex->Lock();
      if (r == qx::NamedMutex::WaitResult::kAcquired || r == qx::NamedMutex::WaitResult::kAbandoned) {
        qx::threads::CardMutexTaken(mutex, where);
        m_hMutex = mutex;
      }
    }
  }
};

// Takes a card mutex for a scope only when nobody else holds it: never waits. A query that the
// manager can answer from what it knows uses it, so that it is not held up by a key that is busy at
// its keypad, signing or generating for another request.
class CCardMutexAttempt : public CBaseMutex {
 public:
  explicit CCardMutexAttempt(qx::NamedMutex* mutex, qx::SourcePlace where = qx::SourcePlace::current())
      : CBaseMutex(nullptr) {
    if (mutex == nullptr) return;
    const qx::NamedMutex::WaitResult r = mutex->TryLock();
    if (r == qx::NamedMutex::WaitResult::kAcquired || r == qx::NamedMutex::WaitResult::kAbandoned) {
      qx::threads::CardMutexTaken(mutex, where);
      m_hMutex = mutex;
    } else {
      busy_ = r == qx::NamedMutex::WaitResult::kTimeout;
    }
  }
  // Another thread or process holds the mutex.
  bool Busy() const { return busy_; }

 private:
  bool busy_ = false;
};
