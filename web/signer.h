#pragma once
// A page's signature: the certificate found, the key reserved for this host, the transaction shown
// on the key's screen, the PIN typed on the key's keypad once the customer confirmed, the document's
// own bytes signed, and the key given back whatever happened.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "web/errors.h"
#include "web/key_calls.h"
#include "web/request.h"

namespace qx::web {

// The key this host has reserved, given back exactly once by whichever thread gets there first: the
// signature's own, or the host's when the browser closes the port and is about to end the host.
class KeyHold {
 public:
  // ReserveKey, unless the hold was abandoned (then kFailed and nothing is sent).
  Reply Take(KeyLine& line, const std::string& keyId);
  // ReleaseKey when the key is held.
  void Give(KeyLine& line);
  // Takes no key any more, and gives back the one held.
  void Abandon(KeyLine& line);
  bool Abandoned();

 private:
  std::mutex m_;
  std::string keyId_;
  bool held_ = false;
  bool abandoned_ = false;
};

struct SignResult {
  std::vector<uint8_t> signature;    // RSA: the PKCS#1 v1.5 signature; SM2: DER SEQUENCE of r and s
  std::vector<uint8_t> certificate;  // DER
  std::string sha1;
  std::string keyId;
};

// How long a failed key command waits for the manager to notice a pulled key.
inline constexpr int kRemovalSettlesMs = 3000;

// Runs the signature of a sign request; false with error set when it was not made. cancelled is
// looked at between the steps: the steps at the key run to their end (the customer's button or
// keypad), but nothing after is done. browser names the browser in the manager's prompts.
bool SignDocument(KeyLine& line, const WebRequest& request, const std::string& browser, KeyHold& hold,
                  const std::atomic<bool>& cancelled, SignResult& out, WebError& error);

// The error a failed request to the manager means; atKey once the key was reserved for the
// signature and the customer is at it (a key that stops answering then was pulled, and a wait that
// runs out was the customer's).
WebError ReplyError(const Reply& reply, bool atKey);

}  // namespace qx::web
