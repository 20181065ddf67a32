// The PIN commands: PIN information, verification and change, typed here or on the key's keypad.
#include <openssl/crypto.h>

#include <cstdio>

#include "cli_commands.h"
#include "client/pin_block.h"
#include "support/settings.h"

namespace qxcli {
namespace {

using namespace qx::rec;
using qx::client::Answer;
using qx::client::Request;

constexpr int kNewPinRounds = 3;

// PIN blocks are encrypted with a key of the key settings: a faulty file is named before any PIN is
// asked for, rather than the PIN being blamed.
bool KeySettingsUsable() {
  std::string error;
  if (qx::ProcessKeySettings(&error) != nullptr) return true;
  std::fprintf(stderr, "qxukey: key settings: %s\n", error.c_str());
  return false;
}

// A wrong PIN costs a try; the answer says how many are left.
int PinExchange(const Options& o, Request& req) {
  Answer a;
  const int rc = Exchange(o, req, a);
  TriesLeft t{};
  const bool wrong = rc == kExitStatus && a.status() == qx::kScardInvalidChv && a.GetBody(t);
  if ((wrong && t.tries == 0) || (rc == kExitStatus && a.status() == qx::kScardChvBlocked))
    std::fprintf(stderr, "qxukey: no tries left: the PIN is blocked\n");
  else if (wrong)
    std::fprintf(stderr, "qxukey: %s left\n", Counted(t.tries, "try", "tries").c_str());
  return rc;
}

int PinRequest(const Options& o, Request& req) {
  const int rc = PinExchange(o, req);
  if (rc != kExitOk) return rc;
  Output out(o.json);
  out.Number("status", 0);
  out.Print();
  return kExitOk;
}

bool EncryptPin(std::string& pin, PinBlock& block) {
  const bool ok = !pin.empty() && qx::client::EncryptPinBlock(pin, block);
  OPENSSL_cleanse(pin.data(), pin.size());
  return ok;
}

// A new PIN typed at a terminal is typed twice: nobody sees it, so a slip would lock the customer out.
// From standard input it is one line.
bool ReadNewPin(const Options& o, PinBlock& block) {
  for (int round = 1;; ++round) {
    std::string pin = ReadPin(o, "New PIN: ");
    if (o.pinStdin) return EncryptPin(pin, block);
    std::string again = ReadPin(o, "New PIN again: ");
    const bool same = pin == again;
    OPENSSL_cleanse(again.data(), again.size());
    if (same) return EncryptPin(pin, block);
    OPENSSL_cleanse(pin.data(), pin.size());
    if (round == kNewPinRounds)
      throw UsageError{"the new PIN was typed differently " + Counted(kNewPinRounds, "time", "times") +
                       "; the PIN was not changed"};
    std::fprintf(stderr, "The two new PINs differ; type the new PIN again.\n");
  }
}

// The verification request: the PIN asked for (or read from stdin), or typed on the key's keypad.
int VerifyPinRequest(const Options& o, bool keypad, Request& req) {
  PinBlock block{};
  if (!keypad) {
    if (!KeySettingsUsable()) return kExitFailed;
    std::string pin = ReadPin(o, "PIN: ");
    if (!EncryptPin(pin, block)) throw UsageError{"the PIN is empty or longer than 46 characters"};
  } else {
    std::fprintf(stderr, "Type the PIN on the key's keypad.\n");
  }
  req = Request(kVerifyPin, block);
  OPENSSL_cleanse(&block, sizeof block);
  return kExitOk;
}

}  // namespace

int PinInfoCmd(const Options& o) {
  return WithAnswer<PinInfo>(o, Request(kGetPinInfo), [](const PinInfo& p, Output& out) {
    out.Number("pin_info", p.info0);
    out.Number("tries_left", p.triesLeft);
    out.Bool("factory_pin", p.defaultPinChanged == 0);
  });
}

int VerifyPin(const Options& o) {
  Request req(kVerifyPin);
  const int rc = VerifyPinRequest(o, o.Has("keypad"), req);
  return rc != kExitOk ? rc : PinRequest(o, req);
}

int VerifyFirst(const Options& o) {
  if (o.Has("verify") && o.Has("keypad")) throw UsageError{"--verify and --keypad exclude each other"};
  if (!o.Has("verify") && !o.Has("keypad")) return kExitOk;
  Request req(kVerifyPin);
  const int rc = VerifyPinRequest(o, o.Has("keypad"), req);
  return rc != kExitOk ? rc : PinExchange(o, req);
}

int ChangePin(const Options& o) {
  PinChange change{};
  if (!o.Has("keypad")) {
    if (!KeySettingsUsable()) return kExitFailed;
    std::string oldPin = ReadPin(o, "Current PIN: ");
    if (!EncryptPin(oldPin, change.oldPin)) throw UsageError{"the current PIN is empty or longer than 46 characters"};
    if (!ReadNewPin(o, change.newPin)) {
      OPENSSL_cleanse(&change, sizeof change);
      throw UsageError{"the new PIN is empty or longer than 46 characters"};
    }
  } else {
    std::fprintf(stderr, "Change the PIN on the key's keypad.\n");
  }
  Request req(kChangePin, change);
  OPENSSL_cleanse(&change, sizeof change);
  return PinRequest(o, req);
}

}  // namespace qxcli
