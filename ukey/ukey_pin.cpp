// PIN commands, challenges and the host's authentication to the key.
#include <openssl/crypto.h>

#include <cstring>

#include "ukey/secure_messaging.h"
#include "ukey/ukey.h"
#include "ukey/ukey_exchange.h"

using namespace qx::ukey;
using qx::ByteBuffer;
using qx::Status;

Status CUKey::Verify(const uint8_t* pin, uint8_t length, uint8_t* triesLeft) {
  return Guarded([&]() -> Status {
    if (length > 0 && pin == nullptr) return qx::kScardUnexpected;
    ByteBuffer command = length == 0 ? Command({0x00, 0x20, 0x00, 0x01}) : Command({0x00, 0x20, 0x01, 0x01, length});
    Append(command, pin, length);
    Reply reply;
    Status st = Send(m_pHidManager, command, kCommandDelayMs, reply);
    Wipe(command);
    return st != qx::kOk ? st : VerifyStatus(reply.sw, triesLeft);
  });
}

Status CUKey::GetPinStatus(uint8_t* info0, uint8_t* info1) {
  return Guarded([&]() -> Status {
    Reply reply;
    Status st = Run(m_pHidManager, Command({0x80, 0x21, 0x00, 0x01, 0x00}), kCommandDelayMs, reply);
    if (st != qx::kOk) return st;
    if (reply.data.size() >= 2) {
      if (info0) *info0 = reply.data[0];
      if (info1) *info1 = reply.data[1];
    }
    return qx::kOk;
  });
}

Status CUKey::ChangePinInCipherMac(const uint8_t* oldPin, uint8_t oldLength, const uint8_t* newPin,
                                   uint8_t newLength, uint8_t* triesLeft) {
  return Guarded([&]() -> Status {
    if ((oldLength > 0 && oldPin == nullptr) || (newLength > 0 && newPin == nullptr)) return qx::kScardUnexpected;
    auto key = qx::BuildPersonalisedKey(qx::PersonalisedKey::kSecureMessaging);
    if (!key) return qx::kScardUnexpected;
    ByteBuffer plain;
    plain.push_back(oldLength);
    Append(plain, oldPin, oldLength);
    plain.push_back(newLength);
    Append(plain, newPin, newLength);
    SecureCommand sc;
    sc.ins = 0xF4;
    sc.p1 = oldLength != 0 ? 0x01 : 0x03;
    sc.p2 = 0x0C;
    sc.plain = plain.data();
    sc.plainLength = plain.size();
    Reply reply;
    Status st = RunSecure(m_pHidManager, *key, sc, reply);
    Wipe(plain);
    if (st != qx::kOk) return st;
    return ChangePinStatus(reply.sw, triesLeft);
  });
}

Status CUKey::ChangePinFromKeypad(uint8_t* triesLeft) {
  return Guarded([&]() -> Status {
    auto key = qx::BuildPersonalisedKey(qx::PersonalisedKey::kSecureMessaging);
    if (!key) return qx::kScardUnexpected;
    SecureCommand sc;
    sc.ins = 0xF4;
    sc.p1 = 0x03;
    sc.p2 = 0x0C;
    Reply reply;
    Status st = RunSecure(m_pHidManager, *key, sc, reply);
    if (st != qx::kOk) return st;
    return ChangePinStatus(reply.sw, triesLeft);
  });
}

Status CUKey::GetChallenge(uint8_t length, uint8_t* out) {
  return Guarded([&]() -> Status {
    if (out == nullptr) return qx::kScardInvalidValue;
    Reply reply;
    Status st = Run(m_pHidManager, Command({0x80, 0x84, 0x00, 0x00, length}), kCommandDelayMs, reply);
    if (st != qx::kOk) return st;
    if (reply.data.size() < length) return qx::kScardUnexpected;
    // The caller has room for what it asked for; extra bytes from the key are dropped.
    std::memcpy(out, reply.data.data(), length);
    return qx::kOk;
  });
}

Status CUKey::ExternalAuthenticate() {
  return Guarded([&]() -> Status {
    Reply challenge;
    if (Run(m_pHidManager, Command({0x80, 0x84, 0x00, 0x00, 0x10}), kCommandDelayMs, challenge) != qx::kOk ||
        challenge.data.size() < 16)
      return qx::kScardUnexpected;
    auto key = qx::BuildPersonalisedKey(qx::PersonalisedKey::kAuthentication);
    if (!key) return qx::kScardUnexpected;
    uint8_t cryptogram[16];
    bool ok = qx::EncryptBlock16(*key, challenge.data.data(), cryptogram, sizeof cryptogram);
    key.reset();
    if (!ok) return qx::kScardUnexpected;
    return RunWithData(m_pHidManager, Command({0x00, 0x82, 0x00, 0x01, 0x10}), cryptogram, sizeof cryptogram);
  });
}
