#include "pkcs11/module.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>

namespace qx::p11 {
namespace {

struct Global {
  std::mutex mu;
  std::shared_ptr<Module> module;
  pid_t pid = 0;
};

// Never destroyed: entry points may run while the program exits. A fork while another thread holds
// the lock must not leave the child's copy locked.
Global& G() {
  static Global* g = [] {
    auto* fresh = new Global;
    ::pthread_atfork([] { G().mu.lock(); }, [] { G().mu.unlock(); }, [] { G().mu.unlock(); });
    return fresh;
  }();
  return *g;
}

}  // namespace

Module::Module(std::unique_ptr<ManagerLink> link, ModuleSettings s) : settings(std::move(s)), link_(std::move(link)) {}

void Module::Refresh() {
  uint64_t query;
  {
    std::lock_guard<std::mutex> lock(mu);
    query = slots.StartQuery();
  }
  std::vector<KeyListEntry> keys;
  Outcome o = KeyRequests::ListKeys(link(), keys);
  // A manager that does not answer in time leaves the slots as they were; one that is not running
  // has no keys.
  if (!o.ok() && o.kind != Outcome::Kind::kNoManager) return;
  if (!o.ok()) keys.clear();
  std::lock_guard<std::mutex> lock(mu);
  if (finalized || !slots.IsNewest(query)) return;
  std::vector<std::shared_ptr<Token>> gone;
  slots.Apply(keys, settings.codePage, gone);
  for (const auto& t : gone) DropTokenLocked(t);
  changed.notify_all();
}

std::shared_ptr<Session> Module::SessionLocked(CK_SESSION_HANDLE handle) {
  auto it = sessions.find(handle);
  return it == sessions.end() ? nullptr : it->second;
}

void Module::CloseSessionLocked(const std::shared_ptr<Session>& s) {
  s->op.Reset();
  s->find = FindOp();
  Token& t = *s->token;
  if (t.sessions > 0) --t.sessions;
  if (s->rw() && t.rwSessions > 0) --t.rwSessions;
  if (t.sessions == 0) {
    t.loggedIn = false;
    t.verificationFresh = false;
  }
  sessions.erase(s->handle);
}

void Module::DropTokenLocked(const std::shared_ptr<Token>& token) {
  if (slots.Remove(token)) changed.notify_all();
  token->present = false;
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto next = std::next(it);
    if (it->second->token == token) CloseSessionLocked(it->second);
    it = next;
  }
}

CK_RV Module::Failed(const std::shared_ptr<Token>& token, const Outcome& o, Purpose p) {
  const bool gone = o.kind == Outcome::Kind::kNoKey || o.kind == Outcome::Kind::kNoManager;
  // The key fails every command once it is pulled out; whether that is what happened, the list tells.
  const bool keyFailed = o.kind == Outcome::Kind::kStatus && o.status == kScardUnexpected;
  // The manager ends a keypad wait as cancelled when the key leaves its list: the list tells a
  // pulled key from the customer's cancel.
  const bool cancelled = o.kind == Outcome::Kind::kStatus && o.status == kScardCancelledByUser;
  if (gone) {
    std::lock_guard<std::mutex> lock(mu);
    DropTokenLocked(token);
  }
  if (gone || cancelled) Refresh();
  if (keyFailed) {
    // A key pulled out fails its command before the manager has seen it go; the list shows it a
    // moment later.
    const auto until = std::chrono::steady_clock::now() + link().RemovalSettles();
    for (;;) {
      Refresh();
      std::unique_lock<std::mutex> lock(mu);
      if (!token->present || finalized || std::chrono::steady_clock::now() >= until) break;
      changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return finalized; });
    }
  }
  if (gone || keyFailed || cancelled) {
    std::lock_guard<std::mutex> lock(mu);
    if (!token->present) return CKR_DEVICE_REMOVED;
  }
  if (IsMissingOnKey(o)) {
    std::lock_guard<std::mutex> lock(mu);
    token->objectsStale = true;
  }
  return ToCkr(o, p);
}

CK_RV Module::LoadObjects(const std::shared_ptr<Token>& token) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!token->present) return CKR_DEVICE_REMOVED;
    if (token->objectsLoaded && !token->objectsStale) return CKR_OK;
  }
  KeyRequests key(link(), token->key.keyId);
  std::vector<PairData> pairs;
  Outcome o = LoadPairs(key, settings.codePage, pairs);
  if (!o.ok()) return Failed(token, o, Purpose::kRead);
  std::vector<std::shared_ptr<Object>> objects = BuildObjects(pairs);
  std::lock_guard<std::mutex> lock(mu);
  if (!token->present) return CKR_DEVICE_REMOVED;
  token->InstallObjects(objects, nextObject);
  return CKR_OK;
}

std::shared_ptr<Module> CurrentModule() {
  Global& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  if (!g.module || g.pid != ::getpid()) return nullptr;
  return g.module;
}

CK_RV StartModule(CK_VOID_PTR initArgs) {
  if (initArgs != nullptr) {
    const auto* a = static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs);
    if (a->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    const int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) + (a->LockMutex != nullptr) +
                      (a->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // The module locks with the system's own mutexes; it cannot lock with the caller's alone.
    if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
    // The module makes no thread of its own, so CKF_LIBRARY_CANT_CREATE_OS_THREADS needs nothing.
  }
  Global& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  const pid_t self = ::getpid();
  if (g.module && g.pid == self) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (g.module) {
    // The parent's state in a child made by fork: its lock may be held by a thread that does not
    // exist here and its reply windows are the parent's. It is left alone, never used again.
    new std::shared_ptr<Module>(std::move(g.module));
  }
  g.module = std::make_shared<Module>(MakeLink(), LoadModuleSettings());
  g.pid = self;
  return CKR_OK;
}

CK_RV StopModule(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<Module> m;
  {
    Global& g = G();
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.module || g.pid != ::getpid()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    m = std::move(g.module);
  }
  std::lock_guard<std::mutex> lock(m->mu);
  m->finalized = true;
  for (auto it = m->sessions.begin(); it != m->sessions.end();) {
    auto next = std::next(it);
    m->CloseSessionLocked(it->second);
    it = next;
  }
  // Wakes a thread in C_WaitForSlotEvent, which then returns CKR_CRYPTOKI_NOT_INITIALIZED.
  m->changed.notify_all();
  return CKR_OK;
}

}  // namespace qx::p11
