// Commands under secure messaging: protected file reads and writes, loading key blocks and the
// encrypted key data export.
#include <openssl/crypto.h>

#include <cstring>

#include "support/trace.h"
#include "ukey/secure_messaging.h"
#include "ukey/ukey.h"
#include "ukey/ukey_exchange.h"

using namespace qx::ukey;
using qx::ByteBuffer;
using qx::Status;

namespace {

// Protected answers end in a MAC the host does not check; the rest decrypts to a length-prefixed
// block. Nothing but the MAC means no data.
bool DecryptAnswer(const qx::CDesKey& key, const ByteBuffer& answer, uint8_t* plain, size_t capacity,
                   size_t& length) {
  if (answer.size() < 4) return false;
  if (answer.size() == 4) {
    length = 0;
    return true;
  }
  return qx::DecryptData(key, answer.data(), answer.size() - 4, plain, capacity, &length);
}

}  // namespace

Status CUKey::LoadBlocksInCipherMac(const uint8_t* blocks, uint32_t totalLength, uint32_t count) {
  return Guarded([&]() -> Status {
    if (blocks == nullptr || count < 1 || count > 4 || totalLength != count * 16) return qx::kScardUnexpected;
    auto key = qx::BuildPersonalisedKey(qx::PersonalisedKey::kSecureMessaging);
    if (!key) return qx::kScardUnexpected;
    ByteBuffer plain;
    plain.push_back(static_cast<uint8_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
      plain.push_back(static_cast<uint8_t>(i));
      Append(plain, blocks + i * 16, 16);
    }
    SecureCommand sc;
    sc.ins = 0x56;
    sc.p1 = 0x40;
    sc.p2 = 0x00;
    sc.plain = plain.data();
    sc.plainLength = plain.size();
    sc.extendedLength = true;
    Reply reply;
    Status st = RunSecure(m_pHidManager, *key, sc, reply);
    Wipe(plain);
    if (st != qx::kOk) return st;
    return MapStatusWord(reply.sw);
  });
}

Status CUKey::ReadBinaryInCipherMac(uint16_t offset, uint8_t length, uint8_t* out) {
  return Guarded([&]() -> Status {
    if (length == 0 || out == nullptr) return qx::kScardUnexpected;
    auto key = qx::BuildPersonalisedKey(qx::PersonalisedKey::kSecureMessaging);
    if (!key) return qx::kScardUnexpected;
    ByteBuffer zeros(length, 0);
    SecureCommand sc;
    sc.ins = 0xB0;
    sc.p1 = static_cast<uint8_t>(offset >> 8);
    sc.p2 = static_cast<uint8_t>(offset);
    sc.plain = zeros.data();
    sc.plainLength = zeros.size();
    Reply reply;
    bool protectedSendFailed = false;
    Status st = RunSecure(m_pHidManager, *key, sc, reply, &protectedSendFailed);
    if (protectedSendFailed) qx::TraceLine(qx::kTraceError, "CUKey::ReadBinaryInCipherMac dwRet != SCARD_S_SUCCESS");
    if (st != qx::kOk) return st;
    if ((st = MapStatusWord(reply.sw)) != qx::kOk) return st;
    uint8_t plain[256];
    size_t got = 0;
    bool ok = DecryptAnswer(*key, reply.data, plain, sizeof plain, got) && got == length;
    if (ok) std::memcpy(out, plain, length);
    OPENSSL_cleanse(plain, sizeof plain);
    Wipe(reply.data);
    return ok ? qx::kOk : qx::kScardUnexpected;
  });
}

Status CUKey::UpdateBinaryInCipherMac(uint16_t offset, const uint8_t* data, uint8_t length) {
  return Guarded([&]() -> Status {
    if (length > 0 && data == nullptr) return qx::kScardUnexpected;
    auto key = qx::BuildPersonalisedKey(qx::PersonalisedKey::kSecureMessaging);
    if (!key) return qx::kScardUnexpected;
    static const uint8_t kNothing = 0;
    SecureCommand sc;
    sc.ins = 0xD6;
    sc.p1 = static_cast<uint8_t>(offset >> 8);
    sc.p2 = static_cast<uint8_t>(offset);
    sc.plain = length > 0 ? data : &kNothing;
    sc.plainLength = length;
    Reply reply;
    Status st = RunSecure(m_pHidManager, *key, sc, reply);
    if (st != qx::kOk) return st;
    return MapStatusWord(reply.sw);
  });
}

Status CUKey::GetKeyDataInCipher(uint8_t selector, uint8_t* out, uint32_t capacity, uint32_t* outLen) {
  return Guarded([&]() -> Status {
    auto key = qx::BuildPersonalisedKey(qx::PersonalisedKey::kSecureMessaging);
    if (!key) return qx::kScardUnexpected;
    Reply challenge;
    Status st = Run(m_pHidManager, Command({0x80, 0x84, 0x00, 0x00, 0x08}), kCommandDelayMs, challenge);
    if (st != qx::kOk) return st;
    if (challenge.data.size() < 8) return qx::kScardUnexpected;
    Reply reply;
    if ((st = Run(m_pHidManager, Command({0x84, 0x6E, 0x03, selector, 0x00}), kCommandDelayMs, reply)) != qx::kOk)
      return st;
    uint8_t plain[1024];
    size_t got = 0;
    bool ok = DecryptAnswer(*key, reply.data, plain, sizeof plain, got) && got <= capacity && (got == 0 || out);
    if (ok) {
      if (got > 0) std::memcpy(out, plain, got);
      if (outLen) *outLen = static_cast<uint32_t>(got);
    }
    OPENSSL_cleanse(plain, sizeof plain);
    Wipe(reply.data);
    return ok ? qx::kOk : qx::kScardUnexpected;
  });
}
