#pragma once
// The certificates of a key as its context keeps them from the key's initial read. The windows read
// them from a copy, without the key's card mutex: the main thread never waits while a request or a
// PIN change holds the key, and a request thread that asks the main thread for a dialog while it holds
// the key cannot meet a main thread waiting for that key.
#include <cstdint>
#include <string>
#include <vector>

#include "broker/key_context.h"

namespace qx::app {

struct SlotCertificate {
  std::string container;  // ANSI, as the key names it
  uint32_t keySpec = 0;
  uint16_t algorithm = 0;
  std::vector<uint8_t> der;  // empty when the slot has a certificate that could not be read
};

// Every slot that holds a certificate, container by container; in each the exchange slot first, or
// the signature slot first when signatureFirst.
std::vector<SlotCertificate> KeyCertificates(CKeyContext& ctx, bool signatureFirst);

}  // namespace qx::app
