#pragma once
// The keys plugged in and the certificates on them, as the manager lists them: what `list` shows a
// page, and where `sign` finds the certificate it names.
#include <cstdint>
#include <string>
#include <vector>

#include "web/certificate.h"
#include "web/key_calls.h"

namespace qx::web {

struct CertificateEntry {
  std::vector<uint8_t> der;
  CertificateFacts facts;
  std::string container;  // as the key holds it (ANSI)
  uint32_t keySpec = 0;
};

struct CatalogKey {
  KeyEntry key;
  bool busy = false;  // reserved by another session: its certificates cannot be read now
  std::vector<CertificateEntry> certificates;
};

// Reads every key with its certificates. A key that another session holds is listed busy; a key
// pulled meanwhile (or failing) is left out. Not ok when the key list itself could not be read.
Reply ReadCatalog(KeyLine& line, std::vector<CatalogKey>& out);

// The certificates of one key.
Reply ReadKeyCertificates(KeyLine& line, const std::string& keyId, std::vector<CertificateEntry>& out);

}  // namespace qx::web
