// qxukey-load: one client process of the load test. Sends a mix of requests to the manager, one at a
// time, over the keys named on the command line, and checks every reply it gets:
//   - a request of a known code is answered exactly once, with its own tag, dispatch result 0 and,
//     where the case says so, a given status;
//   - a request of an unknown code, or a record above the largest request, is never answered.
// Prints one JSON line with the counts; exit 0 when every check held, 1 otherwise, 2 bad arguments.
#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "records/record_layout.h"
#include "client/connection.h"
#include "client/pin_block.h"
#include "client/request.h"
#include "platform/msgbus.h"
#include "base/bytes.h"

namespace {

namespace rec = qx::rec;
using qx::client::Request;

enum class Expect {
  kAnswer,       // answered once, any status
  kStatus,       // answered once with the case's status
  kNever,        // never answered
};

struct Case {
  const char* name;
  Expect expect;
  uint32_t status;
  Request (*build)(const std::string& pin);
};

rec::ContainerKey Missing(uint32_t spec) {
  rec::ContainerKey k{};
  std::strcpy(k.name, "LOAD-NO-SUCH-CONTAINER");
  k.keySpec = spec;
  return k;
}

// Requests whose operations end by themselves: none waits for the customer's hands on the key.
const Case kCases[] = {
    {"hello", Expect::kStatus, 0, [](const std::string&) { return Request(rec::kHello); }},
    {"pin-info", Expect::kStatus, 0, [](const std::string&) { return Request(rec::kGetPinInfo); }},
    {"verify-pin", Expect::kStatus, 0,
     [](const std::string& pin) {
       rec::PinBlock b{};
       qx::client::EncryptPinBlock(pin, b);
       return Request(rec::kVerifyPin, b);
     }},
    {"change-pin-to-itself", Expect::kStatus, 0,
     [](const std::string& pin) {
       rec::PinChange c{};
       qx::client::EncryptPinBlock(pin, c.oldPin);
       qx::client::EncryptPinBlock(pin, c.newPin);
       return Request(rec::kChangePin, c);
     }},
    {"enum-containers", Expect::kAnswer, 0, [](const std::string&) { return Request(rec::kEnumContainers, rec::ListQuery{1, 0}); }},
    {"export-rsa-missing", Expect::kAnswer, 0, [](const std::string&) { return Request(rec::kExportRsaPublicKey, Missing(2)); }},
    {"read-cert-missing", Expect::kAnswer, 0, [](const std::string&) { return Request(rec::kReadCertificate, Missing(1)); }},
    {"rsa-sign-missing", Expect::kAnswer, 0,
     [](const std::string&) {
       rec::RsaData d{};
       std::strcpy(d.name, "LOAD-NO-SUCH-CONTAINER");
       d.keySpec = 2;
       d.length = 32;
       return Request(rec::kRsaSign, d);
     }},
    {"export-ecc-missing", Expect::kAnswer, 0, [](const std::string&) { return Request(rec::kExportEccPublicKey, Missing(2)); }},
    {"read-key-state", Expect::kStatus, 0, [](const std::string&) { return Request(rec::kReadKeyState); }},
    {"wait-key-idle", Expect::kStatus, 0, [](const std::string&) { return Request(rec::kWaitKeyIdle, rec::MediumData{}); }},
    {"wait-key-idle-data", Expect::kStatus, 0, [](const std::string&) { return Request(rec::kWaitKeyIdleData, rec::LargeData{}); }},
    {"count-keys", Expect::kStatus, 0, [](const std::string&) { return Request(rec::kEnumKeys, rec::ListQuery{1, 0}); }},
    {"first-key", Expect::kStatus, 0, [](const std::string&) { return Request(rec::kEnumKeys, rec::ListQuery{0, 0}); }},
    {"ping", Expect::kAnswer, 0, [](const std::string&) { return Request(rec::kPing); }},
    {"reserve", Expect::kStatus, 0, [](const std::string&) { return Request(rec::kReserveKey); }},
    {"release", Expect::kStatus, 0, [](const std::string&) { return Request(rec::kReleaseKey); }},
    {"random", Expect::kStatus, 0, [](const std::string&) { return Request(rec::kGetRandom, rec::RandomLength{16}); }},
    {"read-key-data", Expect::kAnswer, 0, [](const std::string&) { return Request(rec::kReadKeyData, rec::DataSelector{0}); }},
    {"create-container", Expect::kAnswer, 0,
     [](const std::string&) {
       rec::ContainerName n{};
       std::snprintf(n.name, sizeof n.name, "LOAD-%d", static_cast<int>(::getpid()));
       return Request(rec::kCreateContainer, n);
     }},
    {"delete-container", Expect::kAnswer, 0,
     [](const std::string&) {
       rec::ContainerName n{};
       std::snprintf(n.name, sizeof n.name, "LOAD-%d", static_cast<int>(::getpid()));
       return Request(rec::kDeleteContainer, n);
     }},
    // Malformed records of known codes: refused, but answered.
    {"body-too-short", Expect::kStatus, 1,
     [](const std::string&) {
       Request r(rec::kEnumContainers);  // header alone, no ListQuery
       return r;
     }},
    {"header-too-short", Expect::kAnswer, 0,
     [](const std::string&) {
       Request r(rec::kGetPinInfo);
       r.bytes().resize(offsetof(rec::RequestHeader, keyId));  // tag and reply class, nothing after
       return r;
     }},
    {"rsa-length-beyond-field", Expect::kStatus, 0x80100011,
     [](const std::string&) {
       rec::RsaData d{};
       std::strcpy(d.name, "LOAD-NO-SUCH-CONTAINER");
       d.keySpec = 2;
       d.length = 0xFFFFFFF0u;
       return Request(rec::kRsaPublicEncrypt, d);
     }},
    {"random-length-beyond-field", Expect::kStatus, 0x80100011,
     [](const std::string&) { return Request(rec::kGetRandom, rec::RandomLength{0x7FFFFFFF}); }},
    {"ecc-length-beyond-field", Expect::kStatus, 0x80100011,
     [](const std::string&) {
       rec::EccData d{};
       std::strcpy(d.name, "LOAD-NO-SUCH-CONTAINER");
       d.keySpec = 2;
       d.length = 100000;
       return Request(rec::kEccSign, d);
     }},
    // Never answered: codes outside the table and records above the largest request.
    {"unknown-00", Expect::kNever, 0, [](const std::string&) { return Request(0x00); }},
    {"unknown-09", Expect::kNever, 0, [](const std::string&) { return Request(0x09); }},
    {"unknown-1c", Expect::kNever, 0, [](const std::string&) { return Request(0x1C); }},
    {"unknown-2f", Expect::kNever, 0, [](const std::string&) { return Request(0x2F); }},
    {"unknown-ff", Expect::kNever, 0, [](const std::string&) { return Request(0xFF); }},
    {"oversized-record", Expect::kNever, 0,
     [](const std::string&) {
       Request r(rec::kGetPinInfo);
       r.bytes().resize(rec::kMaxRequest + 1);
       return r;
     }},
};

void Usage() {
  std::fputs(
      "Usage: qxukey-load [--requests N] [--timeout MS] [--key ID]... \n"
      "\n"
      "Sends N requests (default 1000) of a fixed mix to the running QXUKeyManager, spread over the\n"
      "keys named (the first key when none), and checks that every request of a known code is\n"
      "answered exactly once with its tag and that no other request is answered. An answer counts\n"
      "as missing after MS milliseconds (default: as long as every client waits).\n"
      "The PIN of the keys (for the PIN cases) is read from one line of standard input.\n"
      "Prints one JSON line of counts. Exit 0 all checks held, 1 a check failed, 2 bad arguments.\n",
      stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long requests = 1000;
  int timeoutMs = qx::client::kDefaultAnswerTimeoutMs;
  std::vector<std::string> keys;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "qxukey-load: %s needs a value\n", a.c_str());
      return 2;
    }
    if (a == "--requests") requests = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--timeout") timeoutMs = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    else if (a == "--key") keys.emplace_back(argv[++i]);
    else {
      std::fprintf(stderr, "qxukey-load: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (requests <= 0 || timeoutMs <= 0) {
    std::fputs("qxukey-load: --requests and --timeout must be positive\n", stderr);
    return 2;
  }
  if (keys.empty()) keys.emplace_back("");
  char pinLine[64] = {};
  if (std::fgets(pinLine, sizeof pinLine, stdin) == nullptr) {
    std::fputs("qxukey-load: no PIN on standard input\n", stderr);
    return 2;
  }
  std::string pin(pinLine, std::strcspn(pinLine, "\r\n"));
  OPENSSL_cleanse(pinLine, sizeof pinLine);

  const std::string cls = qx::client::ReplyClassName(getsid(0), "load_" + std::to_string(getpid()));
  std::string error;
  auto window = qx::msgbus::Window::Register("", cls, &error);
  if (!window) {
    std::fprintf(stderr, "qxukey-load: reply window: %s\n", error.c_str());
    return 1;
  }
  const qx::msgbus::WindowRef host = qx::msgbus::FindWindow("", qx::client::kHostWindowTitle);
  if (host.empty()) {
    std::fputs("qxukey-load: no manager is running\n", stderr);
    return 1;
  }

  std::map<uint32_t, size_t> neverTags;  // tag -> case
  long slowestMs = 0;
  const char* slowestCase = "";
  long answered = 0, unanswered = 0, wrongStatus = 0, wrongResult = 0, strays = 0, duplicates = 0, sendFailures = 0;
  std::set<uint32_t> done;  // tags whose answer came
  uint32_t tag = static_cast<uint32_t>(getpid()) << 12;
  const size_t nCases = sizeof kCases / sizeof kCases[0];

  // A new tag and the reply class, on records long enough to hold them (a cut header keeps what fits).
  auto stamp = [&](std::vector<uint8_t>& b) {
    ++tag;
    if (b.size() < offsetof(rec::RequestHeader, keyId)) return;
    std::memcpy(b.data() + offsetof(rec::RequestHeader, tag), &tag, sizeof tag);
    qx::CopyToField(reinterpret_cast<char*>(b.data()) + offsetof(rec::RequestHeader, replyClass), rec::kNameField, cls);
  };

  // A reply that is not the awaited one: a duplicate, or an answer to a request never to be answered.
  auto unexpected = [&](const qx::msgbus::Message& m) {
    auto n = neverTags.find(static_cast<uint32_t>(m.lParam));
    if (n != neverTags.end()) {
      std::fprintf(stderr, "qxukey-load: %s was answered\n", kCases[n->second].name);
      ++strays;
    } else if (done.count(static_cast<uint32_t>(m.lParam)) != 0) {
      ++duplicates;
    } else {
      ++strays;
    }
  };

  for (long i = 0; i < requests; ++i) {
    const size_t ci = static_cast<size_t>(i + getpid()) % nCases;
    const Case& c = kCases[ci];
    Request r = c.build(pin);
    std::vector<uint8_t>& b = r.bytes();
    stamp(b);
    r.SetKeyId(keys[static_cast<size_t>(i) % keys.size()]);
    if (qx::msgbus::SendCopyData(host, 0, 0, b.data(), b.size()) != qx::msgbus::SendResult::kSent) {
      ++sendFailures;
      continue;
    }
    if (c.expect == Expect::kNever) {
      neverTags[tag] = ci;
      continue;
    }
    const auto sent = std::chrono::steady_clock::now();
    const auto deadline = sent + std::chrono::milliseconds(timeoutMs);
    bool got = false;
    while (!got) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      qx::msgbus::Message m;
      if (left.count() <= 0 || !window->Receive(m, static_cast<int>(left.count()))) break;
      if (m.id != qx::msgbus::kWmCopyData) continue;
      if (static_cast<uint32_t>(m.lParam) != tag) {
        unexpected(m);
        continue;
      }
      got = true;
      done.insert(tag);
      ++answered;
      const long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count());
      if (ms > slowestMs) {
        slowestMs = ms;
        slowestCase = c.name;
      }
      if (m.wParam != rec::kDispatchRan) {
        std::fprintf(stderr, "qxukey-load: %s: dispatch result %llu\n", c.name, static_cast<unsigned long long>(m.wParam));
        ++wrongResult;
      } else if (c.expect == Expect::kStatus) {
        uint32_t st = 0xFFFFFFFF;
        if (m.data.size() >= rec::kAnswerBodyOffset) std::memcpy(&st, m.data.data() + rec::kStatusOffset, sizeof st);
        if (st != c.status) {
          std::fprintf(stderr, "qxukey-load: %s: status 0x%08X, wanted 0x%08X\n", c.name, st, c.status);
          ++wrongStatus;
        }
      }
    }
    if (!got) {
      std::fprintf(stderr, "qxukey-load: %s (tag %u) not answered in time\n", c.name, tag);
      ++unanswered;
    }
  }
  // Consecutive requests go to different keys, so a reserve may never have met its release: the
  // client hands every key back before it ends, as a well-behaved client does.
  for (const std::string& key : keys) {
    Request r(rec::kReleaseKey);
    std::vector<uint8_t>& b = r.bytes();
    stamp(b);
    r.SetKeyId(key);
    bool got = false;
    if (qx::msgbus::SendCopyData(host, 0, 0, b.data(), b.size()) == qx::msgbus::SendResult::kSent) {
      qx::msgbus::Message m;
      while (!got && window->Receive(m, timeoutMs)) {
        if (m.id != qx::msgbus::kWmCopyData) continue;
        if (static_cast<uint32_t>(m.lParam) == tag) got = m.wParam == rec::kDispatchRan;
        else unexpected(m);
      }
    }
    if (!got) {
      std::fprintf(stderr, "qxukey-load: the closing release of key '%s' was not answered\n", key.c_str());
      ++unanswered;
    }
  }
  // Late answers to anything, the never-answered requests included, have a while to turn up.
  qx::msgbus::Message m;
  while (window->Receive(m, 1000)) {
    if (m.id == qx::msgbus::kWmCopyData) unexpected(m);
  }
  OPENSSL_cleanse(pin.data(), pin.size());

  std::printf(
      "{\"requests\":%ld,\"answered\":%ld,\"neverAnswered\":%zu,\"unanswered\":%ld,\"wrongStatus\":%ld,"
      "\"wrongResult\":%ld,\"strays\":%ld,\"duplicates\":%ld,\"sendFailures\":%ld,\"slowestMs\":%ld,"
      "\"slowestCase\":\"%s\"}\n",
      requests, answered, neverTags.size(), unanswered, wrongStatus, wrongResult, strays, duplicates, sendFailures,
      slowestMs, slowestCase);
  return (unanswered | wrongStatus | wrongResult | strays | duplicates | sendFailures) == 0 ? 0 : 1;
}
