#include "keys/key_context.h"

#include <openssl/sha.h>
#include <strings.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "keys/key_operations.h"
#include "support/trace.h"

namespace qx {
namespace {

// Windows built the name in a 260-byte buffer: 259 characters and the NUL.
constexpr size_t kMutexNameMax = kTextField - 1;

bool SameName(const char* a, const char* b) { return strncasecmp(a, b, kTextField) == 0; }

void CopyText(char* field, const char* text) {
  size_t n = text ? strnlen(text, kTextField - 1) : 0;
  std::memset(field, 0, kTextField);
  if (n) std::memcpy(field, text, n);
}

}  // namespace

KeyPairEntry* KeyEntry::Pair(uint32_t keySpec) {
  for (KeyPairEntry& p : pairs)
    if (p.keySpec == keySpec) return &p;
  return nullptr;
}

CGuardedEntryList::CGuardedEntryList() = default;

KeyEntry* CGuardedEntryList::Add(const char* name, uint32_t index) {
  std::lock_guard g(lock_);
  if (name == nullptr || index >= capacity_) return nullptr;
  auto e = std::make_unique<KeyEntry>();
  CopyText(e->name, name);
  e->index = index;
  entries_.push_back(std::move(e));
  return entries_.back().get();
}

bool CGuardedEntryList::Remove(const char* name) {
  std::lock_guard g(lock_);
  if (name == nullptr) return false;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (SameName((*it)->name, name)) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void CGuardedEntryList::Clear() {
  std::lock_guard g(lock_);
  entries_.clear();
}

KeyEntry* CGuardedEntryList::Find(const char* name) {
  std::lock_guard g(lock_);
  if (name == nullptr) return nullptr;
  for (auto& e : entries_)
    if (SameName(e->name, name)) return e.get();
  return nullptr;
}

bool CGuardedEntryList::Contains(const char* name) { return Find(name) != nullptr; }

size_t CGuardedEntryList::Count() {
  std::lock_guard g(lock_);
  return entries_.size();
}

KeyEntry* CGuardedEntryList::At(size_t position) {
  std::lock_guard g(lock_);
  for (auto& e : entries_)
    if (position-- == 0) return e.get();
  return nullptr;
}

std::vector<KeyEntry> CGuardedEntryList::Snapshot() {
  std::lock_guard g(lock_);
  std::vector<KeyEntry> out;
  out.reserve(entries_.size());
  for (auto& e : entries_) out.push_back(*e);
  return out;
}

uint32_t CGuardedEntryList::Capacity() {
  std::lock_guard g(lock_);
  return capacity_;
}

void CGuardedEntryList::SetCapacity(uint32_t capacity) {
  std::lock_guard g(lock_);
  capacity_ = capacity;
}

void CGuardedEntryList::DirectoryId(int i, uint8_t out[2]) {
  std::lock_guard g(lock_);
  out[0] = ids_[i & 1][0];
  out[1] = ids_[i & 1][1];
}

void CGuardedEntryList::SetDirectoryId(int i, const uint8_t id[2]) {
  std::lock_guard g(lock_);
  ids_[i & 1][0] = id[0];
  ids_[i & 1][1] = id[1];
}

void CKeyContext::Verified(const ClientId& by) {
  std::lock_guard g(m_KnownLock);
  m_Verifier = by;
  pinVerified.store(1);
}

void CKeyContext::VerificationEnded() {
  std::lock_guard g(m_KnownLock);
  m_Verifier.reset();
  pinVerified.store(0);
}

bool CKeyContext::VerifiedFor(const ClientId& who) const {
  std::lock_guard g(m_KnownLock);
  return pinVerified.load() != 0 && m_Verifier == who;
}

bool CKeyContext::VerifiedByAnother(const ClientId& who) const {
  std::lock_guard g(m_KnownLock);
  return m_Verifier.has_value() && *m_Verifier != who;
}

std::optional<CKeyContext::PinState> CKeyContext::KnownPinState() const {
  std::lock_guard g(m_KnownLock);
  return m_PinState;
}

void CKeyContext::SetKnownPinState(const PinState& state) {
  std::lock_guard g(m_KnownLock);
  m_PinState = state;
}

std::string CardMutexName(const char* devicePath) {
  std::string name = "MUTEX_CARD_";
  if (devicePath) name.append(devicePath, strnlen(devicePath, kTextField));
  for (char& c : name) {
    if (c == '\\') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (name.size() <= kMutexNameMax) return name;
  // Too long for a name: every process that sees the same path still derives the same name.
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  return "MUTEX_CARD_" + ToHex(digest, sizeof digest);
}

CKeyContext::CKeyContext(std::shared_ptr<CKeyServices> services)
    : m_pServices(services ? std::move(services) : std::make_shared<CKeyServices>()),
      m_pHidManager(std::make_unique<CHidManager>()), m_UKey(m_pHidManager.get()) {}

namespace {

// Tears down, one after the other, the contexts whose last reference went on the window thread. It
// lives as long as the process (its thread may still wait for a card mutex when the process ends).
struct Teardowns {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<CKeyContext*> queue;
  bool running = false;
  bool started = false;

  void Main() {
    std::unique_lock g(lock);
    for (;;) {
      wake.wait(g, [this] { return !queue.empty(); });
      CKeyContext* ctx = queue.front();
      queue.pop_front();
      running = true;
      g.unlock();
      delete ctx;
      g.lock();
      running = false;
      if (queue.empty()) done.notify_all();
    }
  }
};

Teardowns& TeardownQueue() {
  static Teardowns* t = new Teardowns;
  return *t;
}

// The teardown waits for the card mutex, which a request may hold for as long as the customer takes
// at the keypad: the window thread hands it over.
void LetGo(CKeyContext* ctx) {
  if (threads::OnWindowThread()) {
    Teardowns& t = TeardownQueue();
    std::lock_guard g(t.lock);
    bool queued = true;
    if (!t.started) {
      try {
        std::thread([&t] { t.Main(); }).detach();
        t.started = true;
      } catch (const std::system_error&) {
        TraceLine(kTraceError, "no thread for the teardown of key contexts");
        queued = false;
      }
    }
    if (queued) {
      t.queue.push_back(ctx);
      t.wake.notify_one();
      return;
    }
  }
  delete ctx;
}

}  // namespace

void CKeyContext::WaitForTeardowns() {
  Teardowns& t = TeardownQueue();
  std::unique_lock g(t.lock);
  t.done.wait(g, [&] { return t.queue.empty() && !t.running; });
}

std::shared_ptr<CKeyContext> CKeyContext::Build(const char* devicePath, std::shared_ptr<CKeyServices> services) {
  std::shared_ptr<CKeyContext> ctx(new CKeyContext(std::move(services)), LetGo);
  CopyText(ctx->szDevicePath, devicePath);
  ctx->m_strCardMutexName = qx::CardMutexName(ctx->szDevicePath);
  ctx->m_pCardMutex = NamedMutex::Open(ctx->m_strCardMutexName);
  if (!ctx->m_pCardMutex) ctx->m_pCardMutex = NamedMutex::Create(ctx->m_strCardMutexName, nullptr);

  CCachedCardMutex guard(ctx->m_pCardMutex.get());
  // Neither result decides anything: a key that does not open still gets a context whose
  // commands fail. A path cut to fit the field is not the key's path and is not opened.
  if (devicePath != nullptr && strnlen(devicePath, kTextField) < kTextField)
    ctx->m_pHidManager->Open(ctx->szDevicePath);
  keyops::InitialRead(*ctx);
  guard.Release();
  return ctx;
}

CKeyContext::~CKeyContext() {
  {
    CCachedCardMutex guard(m_pCardMutex.get());
    m_pHidManager->Close();
  }
  m_pCardMutex.reset();
  m_Containers.Clear();
  m_PinKeysets.Clear();
}

std::string CKeyContext::Label() const {
  std::lock_guard g(m_TextLock);
  return FieldText(szLabel, kTextField);
}

std::string CKeyContext::SerialText() const {
  std::lock_guard g(m_TextLock);
  return FieldText(szSerialText, kTextField);
}

void CKeyContext::CopyTexts(char* devicePath, char* label, char* serialText) const {
  std::lock_guard g(m_TextLock);
  if (devicePath) std::memcpy(devicePath, szDevicePath, kTextField);
  if (label) std::memcpy(label, szLabel, kTextField);
  if (serialText) std::memcpy(serialText, szSerialText, kTextField);
}

void CKeyContext::SetLabelText(const char* text) {
  std::lock_guard g(m_TextLock);
  CopyText(szLabel, text);
}

void CKeyContext::SetSerialText(const char* text) {
  std::lock_guard g(m_TextLock);
  CopyText(szSerialText, text);
}

}  // namespace qx
