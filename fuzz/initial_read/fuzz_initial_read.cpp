// The initial read of a key context against a scripted key whose answers the input overrides. The
// input is a list of entries, one per command in the order the read sends them:
//   a byte below 0x80: the key answers this command itself, as a personalised key would;
//   0x80 or above, then SW1 SW2, a length n and n bytes: the answer to this command.
// Commands beyond the list get the key's own answers, so that one damaged answer (a label, a
// directory record, a name file, a certificate header) is met deep in the read. The read must end
// with a verdict, whatever it was given, and leave texts and lists within their fields.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "keys/key_context.h"
#include "keys/key_operations.h"
#include "tests/support/fake_key.h"
#include "tests/paths/test_paths.h"

namespace {

using qx::ByteBuffer;
using qx::testing::KeyAnswer;

class Script {
 public:
  void Reset(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    at_ = 0;
  }
  std::optional<KeyAnswer> Next() {
    if (at_ >= size_) return std::nullopt;
    const uint8_t kind = data_[at_++];
    if (kind < 0x80) return std::nullopt;
    uint8_t head[3] = {};
    for (uint8_t& b : head) b = at_ < size_ ? data_[at_++] : 0;
    const size_t n = std::min<size_t>(head[2], size_ - at_);
    KeyAnswer a{ByteBuffer(data_ + at_, data_ + at_ + n), static_cast<uint16_t>(head[0] << 8 | head[1])};
    at_ += n;
    return a;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
};

ByteBuffer Certificate(size_t body) {
  ByteBuffer c = {0x30, 0x82, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
  for (size_t i = 0; i < body; ++i) c.push_back(static_cast<uint8_t>(i * 13 + 1));
  return c;
}

struct World {
  World() {
    char tmpl[] = "/tmp/qxukey-fuzz-initial-read-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) abort();
    ::setenv("QXUKEY_RUNTIME_DIR", dir, 1);
    ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
    qx::SetClock(&clock);
    qx::hid::SetBackend(&backend);
    key->Personalise("Fuzz key", "12345678");
    key->keyInformation = ByteBuffer{'Q', 'X', '-', '0', '0', '4', '2'};
    key->AddContainer("alpha", qx::kKeySpecSignature, 0, 0x60, qx::kAlgRsaSign, Certificate(300));
    key->AddContainer("alpha", qx::kKeySpecExchange, 0, 0x60, qx::kAlgRsaKeyx);
    key->AddContainer("beta", qx::kKeySpecExchange, 2, 0x60, qx::kAlgRsaKeyx, Certificate(40));
    key->hook = [this](const ByteBuffer&) { return script.Next(); };
    const std::string path = qx::testing::KeyPath("fuzz");
    backend.Add(path, key, qx::hid::kKeyVendor, qx::hid::kKeyProduct);
    ctx = qx::CKeyContext::Build(path.c_str());
    if (!ctx) abort();
  }
  qx::FakeClock clock;
  qx::testing::FakeBackend backend;
  std::shared_ptr<qx::testing::FakeKey> key = std::make_shared<qx::testing::FakeKey>();
  Script script;
  std::shared_ptr<qx::CKeyContext> ctx;
};

void CheckTexts(qx::CKeyContext& ctx) {
  char path[qx::kTextField], label[qx::kTextField], serial[qx::kTextField];
  ctx.CopyTexts(path, label, serial);
  for (const char* field : {path, label, serial})
    if (strnlen(field, qx::kTextField) == qx::kTextField) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size > 4096) return 0;
  world->key->ClearLog();
  world->script.Reset(data, size);
  qx::CKeyContext& ctx = *world->ctx;
  bool complete;
  {
    CCachedCardMutex guard(ctx.CardMutex());
    complete = qx::keyops::InitialRead(ctx);
  }
  CheckTexts(ctx);
  for (const qx::KeyEntry& c : ctx.Containers().Snapshot())
    for (const qx::KeyPairEntry& p : c.pairs)
      if (p.certificateLength > qx::kCertificateCacheSize) abort();
  // With the key's own answers throughout, the read is complete.
  if (size == 0 && (!complete || ctx.Label() != "Fuzz key" || ctx.Containers().Count() != 2)) abort();
  return 0;
}
