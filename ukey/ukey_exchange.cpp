#include "ukey/ukey_exchange.h"

#include <openssl/crypto.h>

#include <cstring>

#include "transport/hid_manager.h"
#include "ukey/secure_messaging.h"
#include "ukey/ukey.h"

qx::Status MapStatusWord(uint16_t sw) {
  switch (sw) {
    case 0x9000: return qx::kOk;
    case 0x63C0: return 0x80340007;
    case 0x63C1: return 0x80340004;
    case 0x63C2: return 0x80340002;
    case 0x6700: return qx::kScardInvalidValue;
    case 0x6981: return 0x8034000A;
    case 0x6982: return qx::kScardSecurityViolation;
    case 0x6983: return 0x80340006;
    case 0x6984: return qx::kScardCancelledByUser;
    case 0x6985: return qx::kScardNoAccess;
    case 0x6986: return qx::kScardNotReady;
    case 0x6988: return 0x8034000B;
    case 0x6A80: return 0x80340008;
    case 0x6A81: return qx::kScardUnsupportedFeature;
    case 0x6A82: return qx::kScardFileNotFound;
    case 0x6A86: return qx::kScardInvalidParameter;
    case 0x9303: return 0x80340009;
    case 0x9403: return 0x80340005;
    default: return qx::kScardUnexpected;
  }
}

namespace qx::ukey {

ByteBuffer Command(std::initializer_list<uint8_t> header) { return ByteBuffer(header); }

void Append(ByteBuffer& command, const uint8_t* data, size_t n) {
  if (n > 0) command.insert(command.end(), data, data + n);
}

void Wipe(ByteBuffer& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

Status Send(CHidManager* hid, const ByteBuffer& command, uint32_t delayMs, Reply& reply) {
  if (hid == nullptr || !hid->IsOpen()) return MapStatusWord(0);
  if (command.size() > kMaxCommand) return kScardInvalidValue;
  const int r = hid->SendRcvCmd(command, reply.data, reply.sw, delayMs);
  if (r == CHidManager::kKeypadWaitEnded) return kScardCancelledByUser;
  return r == 1 ? kOk : MapStatusWord(0);
}

Status Run(CHidManager* hid, const ByteBuffer& command, uint32_t delayMs, Reply& reply) {
  Status st = Send(hid, command, delayMs, reply);
  return st != kOk ? st : MapStatusWord(reply.sw);
}

Status RunWithData(CHidManager* hid, ByteBuffer command, const uint8_t* data, size_t length) {
  if (length > 0 && data == nullptr) return kScardUnexpected;
  Append(command, data, length);
  Reply reply;
  Status st = Run(hid, command, kCommandDelayMs, reply);
  Wipe(command);
  return st;
}

Status VerifyStatus(uint16_t sw, uint8_t* triesLeft) {
  uint8_t sw1 = static_cast<uint8_t>(sw >> 8), sw2 = static_cast<uint8_t>(sw);
  if (sw1 == 0x63) {
    if (sw2 == 0x00) return kScardChvBlocked;
    if (sw2 < 0xC0) return kScardUnexpected;
    if (triesLeft) *triesLeft = static_cast<uint8_t>(sw2 - 0xC0);
    return sw2 == 0xC0 ? kScardChvBlocked : kScardInvalidChv;
  }
  if (sw == 0x6983) return kScardChvBlocked;
  return MapStatusWord(sw);
}

Status ChangePinStatus(uint16_t sw, uint8_t* triesLeft) {
  uint8_t sw1 = static_cast<uint8_t>(sw >> 8), sw2 = static_cast<uint8_t>(sw);
  if (sw1 != 0x63) return sw == 0x6983 ? kScardChvBlocked : MapStatusWord(sw);
  if (sw2 == 0x00) return kScardChvBlocked;
  if (sw2 < 0xC0) return kScardUnexpected;
  if (triesLeft) *triesLeft = static_cast<uint8_t>(sw2 - 0xC0);
  return kScardInvalidChv;
}

Status TransmitStatus(uint16_t sw) {
  if ((sw >> 8) == 0x63) return (sw & 0xFF) != 0 ? kScardInvalidChv : kScardChvBlocked;
  return MapStatusWord(sw);
}

Status RunSecure(CHidManager* hid, const CDesKey& key, const SecureCommand& sc, Reply& reply,
                 bool* protectedSendFailed) {
  if (protectedSendFailed) *protectedSendFailed = false;
  if (sc.plain != nullptr && ProtectedCommandLength(sc.plainLength, sc.extendedLength) > kMaxCommand)
    return kScardInvalidValue;
  uint8_t cipher[264];
  size_t m = 0;
  if (sc.plain != nullptr && !EncryptData(key, sc.plain, sc.plainLength, cipher, sizeof cipher, &m))
    return kScardUnexpected;

  Reply challenge;
  if (Send(hid, Command({0x80, 0x84, 0x00, 0x00, 0x08}), kCommandDelayMs, challenge) != kOk ||
      challenge.data.size() < 8)
    return kScardUnexpected;

  ByteBuffer command = Command({0x84, sc.ins, sc.p1, sc.p2});
  if (sc.extendedLength) {
    command.push_back(0x00);
    AppendBe16(command, m + 4);
  } else {
    command.push_back(static_cast<uint8_t>(m + 4));
  }
  Append(command, cipher, m);
  OPENSSL_cleanse(cipher, sizeof cipher);
  uint8_t mac[4];
  if (!ComputeMac(key, command.data(), command.size(), challenge.data.data(), mac, sizeof mac)) return kScardUnexpected;
  Append(command, mac, sizeof mac);
  if (Send(hid, command, kCommandDelayMs, reply) != kOk) {
    if (protectedSendFailed) *protectedSendFailed = true;
    return kScardUnexpected;
  }
  return kOk;
}

}  // namespace qx::ukey
