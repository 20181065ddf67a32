// Key pairs inside the key (RSA and elliptic curve), their operations and the symmetric command.
#include <cstring>

#include "ukey/ukey.h"
#include "ukey/ukey_exchange.h"

using namespace qx::ukey;
using qx::ByteBuffer;
using qx::Status;

namespace {

// Copies data into a caller buffer of the given room; false (nothing written) when it does not fit.
bool DeliverAll(const uint8_t* data, size_t n, uint8_t* out, uint32_t* outLen, uint32_t capacity) {
  if (n > capacity || (n > 0 && out == nullptr)) return false;
  if (n > 0) std::memcpy(out, data, n);
  if (outLen) *outLen = static_cast<uint32_t>(n);
  return true;
}

// Performs one security operation over an input longer than one command holds: blocks of 128
// bytes flagged 00 while more follow, the last one flagged 01. Answers are concatenated.
Status ChainedOperation(CHidManager* hid, uint8_t p1, uint8_t p2, const uint8_t keyId[2], const uint8_t* in,
                        uint32_t inLen, uint8_t* out, uint32_t* outLen, uint32_t capacity) {
  constexpr uint32_t kChunk = 128;
  if (in == nullptr || inLen == 0 || out == nullptr || keyId == nullptr) return qx::kScardUnexpected;
  uint32_t done = 0;
  uint32_t total = 0;
  while (true) {
    uint32_t rest = inLen - done;
    bool last = rest <= kChunk;
    uint32_t chunk = last ? rest : kChunk;
    ByteBuffer command = Command({0x80, 0x2A, p1, p2, static_cast<uint8_t>(chunk + 3), keyId[0], keyId[1],
                                  static_cast<uint8_t>(last ? 0x01 : 0x00)});
    Append(command, in + done, chunk);
    Reply reply;
    Status st = Run(hid, command, kCommandDelayMs, reply);
    Wipe(command);
    if (st != qx::kOk) return st;
    if (reply.data.size() > capacity - total) return qx::kScardUnexpected;
    if (!reply.data.empty()) std::memcpy(out + total, reply.data.data(), reply.data.size());
    total += static_cast<uint32_t>(reply.data.size());
    if (outLen) *outLen = total;
    done += chunk;
    if (last) return qx::kOk;
  }
}

// The public key of a key file, whole.
Status ReadPublicKey(CHidManager* hid, uint8_t ins, uint16_t fileId, uint8_t* out, uint32_t* outLen,
                     uint32_t capacity) {
  Reply reply;
  Status st = Run(hid, Command({0x80, ins, static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId), 0x00}),
                  kCommandDelayMs, reply);
  if (st != qx::kOk) return st;
  return DeliverAll(reply.data.data(), reply.data.size(), out, outLen, capacity) ? qx::kOk : qx::kScardUnexpected;
}

// The answer after its first four bytes is the result; an answer of four bytes or less gives none.
Status DeliverAfterFour(const Reply& reply, uint8_t* out, uint32_t* outLen, uint32_t capacity) {
  if (reply.data.size() <= 4) return qx::kOk;
  return DeliverAll(reply.data.data() + 4, reply.data.size() - 4, out, outLen, capacity) ? qx::kOk
                                                                                         : qx::kScardUnexpected;
}

}  // namespace

Status CUKey::GenerateKeyPair(const uint8_t ids[4], uint32_t bits) {
  return Guarded([&]() -> Status {
    if (ids == nullptr) return qx::kScardUnexpected;
    uint8_t size = bits == 1024 ? 0x02 : bits == 2048 ? 0x03 : 0x01;
    uint32_t delay = bits == 1024 ? 100 : bits == 2048 ? 200 : 80;
    ByteBuffer command = Command({0x00, 0x46, 0x00, 0x00, 0x05, ids[0], ids[1], ids[2], ids[3], size});
    Reply reply;
    return Run(m_pHidManager, command, delay, reply);
  });
}

Status CUKey::ReadRsaPublicKey(uint16_t fileId, uint8_t* out, uint32_t* outLen, uint32_t capacity) {
  return Guarded([&] { return ReadPublicKey(m_pHidManager, 0xD8, fileId, out, outLen, capacity); });
}

Status CUKey::RsaEncipher(const uint8_t keyId[2], const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen,
                          uint32_t capacity) {
  return Guarded([&] { return ChainedOperation(m_pHidManager, 0x86, 0x80, keyId, in, inLen, out, outLen, capacity); });
}

Status CUKey::RsaDecipher(const uint8_t keyId[2], const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen,
                          uint32_t capacity) {
  return Guarded([&] { return ChainedOperation(m_pHidManager, 0x80, 0x86, keyId, in, inLen, out, outLen, capacity); });
}

Status CUKey::RsaComputeSignature(const uint8_t keyId[2], const uint8_t* in, uint32_t inLen, uint8_t* out,
                                  uint32_t* outLen, uint32_t capacity) {
  return Guarded([&] { return ChainedOperation(m_pHidManager, 0x9E, 0x9A, keyId, in, inLen, out, outLen, capacity); });
}

Status CUKey::RsaVerifySignature(const uint8_t keyId[2], const uint8_t* in, uint32_t inLen, uint8_t* out,
                                 uint32_t* outLen, uint32_t capacity) {
  return Guarded([&] { return ChainedOperation(m_pHidManager, 0x00, 0xA8, keyId, in, inLen, out, outLen, capacity); });
}

Status CUKey::GenerateEccKeyPair(const uint8_t ids[4]) {
  return Guarded([&]() -> Status {
    if (ids == nullptr) return qx::kScardUnexpected;
    return RunWithData(m_pHidManager, Command({0x80, 0x70, 0x00, 0x00, 0x04, ids[0], ids[1], ids[2], ids[3]}),
                       nullptr, 0);
  });
}

Status CUKey::WriteEccKey(uint8_t p1, uint8_t p2, const uint8_t* data, uint16_t length) {
  return Guarded([&]() -> Status {
    return RunWithData(m_pHidManager, Command({0x00, 0x72, p1, p2, static_cast<uint8_t>(length)}), data, length);
  });
}

Status CUKey::ReadEccPublicKey(uint16_t fileId, uint8_t* out, uint32_t* outLen, uint32_t capacity) {
  return Guarded([&] { return ReadPublicKey(m_pHidManager, 0xD0, fileId, out, outLen, capacity); });
}

Status CUKey::EccComputeSignature(const uint8_t keyId[2], const uint8_t* data, uint32_t length, uint8_t* out,
                                  uint32_t* outLen, uint32_t capacity) {
  return Guarded([&]() -> Status {
    if (keyId == nullptr || (length > 0 && data == nullptr)) return qx::kScardUnexpected;
    if (length > kMaxEccSignData) return qx::kScardInvalidValue;
    ByteBuffer command = Command({0x00, 0x74, 0x00, 0x00, static_cast<uint8_t>(length + 3), keyId[0], keyId[1], 0x00});
    Append(command, data, length);
    Reply reply;
    Status st = Run(m_pHidManager, command, kCommandDelayMs, reply);
    if (st != qx::kOk) return st;
    return DeliverAfterFour(reply, out, outLen, capacity);
  });
}

Status CUKey::EccVerifySignature(const uint8_t keyId[2], const uint8_t* data, uint32_t length, uint8_t* verdict) {
  return Guarded([&]() -> Status {
    if (keyId == nullptr || (length > 0 && data == nullptr)) return qx::kScardUnexpected;
    if (length > kMaxEccVerifyData) return qx::kScardInvalidValue;
    ByteBuffer command = Command({0x00, 0x76, 0x00, 0x00, static_cast<uint8_t>(length + 2), keyId[0], keyId[1]});
    Append(command, data, length);
    Reply reply;
    if (Status st = Send(m_pHidManager, command, kCommandDelayMs, reply); st != qx::kOk) return st;
    if (reply.sw == 0x9000 || reply.sw == 0x6582) {
      if (verdict) *verdict = reply.sw == 0x9000 ? 1 : 0;
      return qx::kOk;
    }
    return MapStatusWord(reply.sw);
  });
}

Status CUKey::EccEncipher(const uint8_t keyId[2], const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity,
                          uint32_t* outLen) {
  return Guarded([&]() -> Status {
    if (capacity < n + 96ull) return qx::kScardInsufficientBuffer;
    if (keyId == nullptr || out == nullptr || (n > 0 && in == nullptr)) return qx::kScardUnexpected;
    if (n > kMaxEccPlain) return qx::kScardInvalidValue;
    ByteBuffer command = Command({0x80, 0x78, 0x00, 0x00, static_cast<uint8_t>(n + 6), keyId[0], keyId[1],
                                  static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                  static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    Append(command, in, n);
    Reply reply;
    Status st = Run(m_pHidManager, command, kCommandDelayMs, reply);
    Wipe(command);
    if (st != qx::kOk) return st;
    // Answer: 4 bytes, C1 (64), C3 (32), 4 bytes, C2 (n). The C2 bytes must all be there.
    const ByteBuffer& a = reply.data;
    if (a.size() < n + 104ull) return qx::kOk;
    std::memcpy(out, a.data() + 4, 64);
    std::memcpy(out + 64, a.data() + 68, 32);
    if (n > 0) std::memcpy(out + 96, a.data() + 104, n);
    if (outLen) *outLen = n + 96;
    return qx::kOk;
  });
}

Status CUKey::EccDecipher(const uint8_t keyId[2], const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                          uint32_t capacity) {
  return Guarded([&]() -> Status {
    // C1 (64) and C3 (32) come before C2, so a cipher text holds at least 96 bytes.
    if (keyId == nullptr || in == nullptr || n < 96) return qx::kScardUnexpected;
    if (n > kMaxEccCipher) return qx::kScardInvalidValue;
    uint32_t c2 = n - 96;
    ByteBuffer command = Command({0x80, 0x7A, 0x00, 0x00, static_cast<uint8_t>(n + 10), keyId[0], keyId[1], 0x00,
                                  0x00, 0x01, 0x00});
    Append(command, in, 96);
    for (int shift = 24; shift >= 0; shift -= 8) command.push_back(static_cast<uint8_t>(c2 >> shift));
    Append(command, in + 96, c2);
    Reply reply;
    Status st = Run(m_pHidManager, command, kCommandDelayMs, reply);
    if (st != qx::kOk) return st;
    st = DeliverAfterFour(reply, out, outLen, capacity);
    Wipe(reply.data);
    return st;
  });
}

Status CUKey::SymmetricCipher(uint8_t selector1, uint8_t selector2, const uint8_t* in1, uint8_t len1,
                              const uint8_t* in2, uint16_t len2, uint8_t* out, uint32_t* outLen, uint32_t capacity) {
  return Guarded([&]() -> Status {
    if ((len1 > 0 && in1 == nullptr) || (len2 > 0 && in2 == nullptr)) return qx::kScardUnexpected;
    if (len1 + len2 > kMaxSymmetricInputs) return qx::kScardInvalidValue;
    uint32_t dataLength = len1 + len2 + 5u;
    ByteBuffer command = Command({0x80, 0x02, 0x00, 0x00, 0x00});
    AppendBe16(command, dataLength);
    command.push_back(selector1);
    command.push_back(selector2);
    command.push_back(len1);
    Append(command, in1, len1);
    AppendBe16(command, len2);
    Append(command, in2, len2);
    Reply reply;
    Status st = Run(m_pHidManager, command, kCommandDelayMs, reply);
    Wipe(command);
    if (st != qx::kOk) return st;
    if (reply.data.empty()) return qx::kOk;
    st = DeliverAll(reply.data.data(), reply.data.size(), out, outLen, capacity) ? qx::kOk : qx::kScardUnexpected;
    Wipe(reply.data);
    return st;
  });
}
