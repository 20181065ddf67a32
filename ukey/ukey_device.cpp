// The key's own commands: information, screen, instructions, key state, and raw transmit.
#include <cstring>

#include "ukey/ukey.h"
#include "ukey/ukey_exchange.h"

using namespace qx::ukey;
using qx::ByteBuffer;
using qx::Status;

Status CUKey::GetKeyInformation(uint8_t* out, uint32_t capacity, uint32_t* outLen) {
  return Guarded([&]() -> Status {
    Reply reply;
    Status st = Send(m_pHidManager, Command({0x80, 0xF6, 0x00, 0x04}), kCommandDelayMs, reply);
    if (st != qx::kOk) return st;
    // Delivered whatever the status word says, as long as it fits.
    if (reply.data.size() > capacity || (!reply.data.empty() && out == nullptr)) return qx::kScardUnexpected;
    if (!reply.data.empty()) std::memcpy(out, reply.data.data(), reply.data.size());
    if (outLen) *outLen = static_cast<uint32_t>(reply.data.size());
    return MapStatusWord(reply.sw);
  });
}

Status CUKey::WriteDisplayBlock(uint8_t page, uint8_t column, const uint8_t block[128]) {
  return Guarded([&]() -> Status {
    if (block == nullptr) return qx::kScardUnexpected;
    return RunWithData(m_pHidManager, Command({0x80, 0x52, 0x00, 0x00, 0x83, 0x03, page, column}), block, 128);
  });
}

Status CUKey::Instruction52() {
  return Guarded([&] { return RunWithData(m_pHidManager, Command({0x80, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00}), nullptr, 0); });
}

Status CUKey::Instruction52Mode4() {
  return Guarded([&] { return RunWithData(m_pHidManager, Command({0x80, 0x52, 0x00, 0x00, 0x01, 0x04, 0x00}), nullptr, 0); });
}

Status CUKey::Instruction0A() {
  return Guarded([&] { return RunWithData(m_pHidManager, Command({0x80, 0x0A, 0x00, 0x00}), nullptr, 0); });
}

Status CUKey::GetKeyState(uint8_t* state, uint16_t* rawSw) {
  return Guarded([&]() -> Status {
    Reply reply;
    Status st = Send(m_pHidManager, Command({0x80, 0x6E, 0x02, 0x00, 0x00}), kCommandDelayMs, reply);
    if (st != qx::kOk) return st;
    if (rawSw) *rawSw = reply.sw;
    if (reply.data.empty()) return qx::kScardUnexpected;
    if (state) *state = reply.data[0];
    return MapStatusWord(reply.sw);
  });
}

Status CUKey::Transmit(const uint8_t* command, uint32_t length) {
  return Guarded([&]() -> Status {
    if (command == nullptr || length < 1) return qx::kScardUnexpected;
    if (length > kMaxTransmit) return qx::kScardInvalidValue;
    ByteBuffer bytes(command, command + length);
    Reply reply;
    Status st = Send(m_pHidManager, bytes, kCommandDelayMs, reply);
    Wipe(bytes);
    return st != qx::kOk ? st : TransmitStatus(reply.sw);
  });
}
