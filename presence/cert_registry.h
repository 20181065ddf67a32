#pragma once
// Every certificate that this manager put into the user's stores, key by key. Exactly those leave
// the stores again, found by their SHA-1 and only while they carry the key's provider, so that a
// certificate of another key or one the user added herself is never touched, whatever its name. A
// certificate that two plugged keys hold stays until the last of them goes. Once shutdown has begun
// nothing is registered any more, on whichever thread a late rebuild runs.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qx {

// A certificate as the key's context keeps it from the key's initial read (the device may be gone).
struct CachedCertificate {
  std::string container;  // ANSI, as the key names it
  uint32_t keySpec = 0;
  uint16_t algorithm = 0;
  std::vector<uint8_t> der;  // empty when the slot holds a certificate that could not be read
};

class CCertRegistry {
 public:
  // Registers the key's certificates, RSA pairs (exchange 0xA400, signature 0x2400) in "MY" and any
  // other pair in "TAVO-GM", with the key spec of their slot, and remembers them for the key.
  // Repeating it is harmless: an equal certificate is replaced. false once shutdown has begun.
  bool Register(const std::string& devicePath, const std::vector<CachedCertificate>& certs);
  // The key has gone: its certificates leave the stores, but for those another key still holds.
  void RemoveKey(const std::string& devicePath);
  // A new container replaces the key's containers: the certificate of a replaced one leaves "MY"
  // unless another key holds it. "TAVO-GM" is not touched here; what the key registered there goes
  // with the key.
  void RemoveReplaced(const std::string& devicePath, const uint8_t* der, uint32_t len);
  // Every registered certificate leaves the stores and no registration is taken any more. Only the
  // first call acts.
  void Shutdown();

 private:
  struct Entry {
    const char* store;
    std::string sha1;
  };
  struct Key {
    std::string devicePath;
    std::vector<Entry> entries;
  };

  std::vector<Key>::iterator Find(const std::string& devicePath);
  // Whether a key other than except (nullptr: any key) still registers the certificate in the store.
  bool HeldByAnother(const Key* except, const Entry& entry) const;

  std::mutex lock_;  // held across the stores' work, so that Shutdown cannot pass a registration
  std::vector<Key> keys_;
  bool shutDown_ = false;
};

}  // namespace qx
