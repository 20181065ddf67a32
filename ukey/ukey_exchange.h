#pragma once
// What every CUKey command has in common: sending one command with its settle delay, the status
// rules, and the secure-messaging sequence. Internal to the command layer.
#include <cstdint>
#include <initializer_list>

#include "base/bytes.h"
#include "base/status.h"

class CHidManager;

namespace qx {

class CDesKey;

namespace ukey {

inline constexpr uint32_t kSelectDelayMs = 2;
inline constexpr uint32_t kCommandDelayMs = 20;

struct Reply {
  ByteBuffer data;
  uint16_t sw = 0;
};

// Command bytes from a header, data appended by the caller.
ByteBuffer Command(std::initializer_list<uint8_t> header);
void Append(ByteBuffer& command, const uint8_t* data, size_t n);
inline void AppendBe16(ByteBuffer& command, uint32_t v) {
  command.push_back(static_cast<uint8_t>(v >> 8));
  command.push_back(static_cast<uint8_t>(v));
}
// Overwrites a command's bytes (it may carry a PIN or key data) before it is released.
void Wipe(ByteBuffer& buffer);

// Sends a command when the key is open: 0 when an answer came back; 0x8010001F when the key is not
// open or the transport failed; 0x80100011, with nothing sent, for a command longer than one frame.
// That refusal covers every plain command; commands that send something first or take a 32-bit
// length check their own limit (command_size.h) before that.
Status Send(CHidManager* hid, const ByteBuffer& command, uint32_t delayMs, Reply& reply);
// Send, then the status word through MapStatusWord.
Status Run(CHidManager* hid, const ByteBuffer& command, uint32_t delayMs, Reply& reply);

// Sends a command whose data (length bytes) follows the given header; result only. The command's
// bytes are wiped afterwards, as they may carry key material.
Status RunWithData(CHidManager* hid, ByteBuffer command, const uint8_t* data, size_t length);

// PIN verification: tries left from 63Cx, blocked on 63C0, 6300 and 6983.
Status VerifyStatus(uint16_t sw, uint8_t* triesLeft);
// PIN change: like verification, but 63C0 is a wrong PIN like any other count.
Status ChangePinStatus(uint16_t sw, uint8_t* triesLeft);
// Caller-built commands: 63xx is a wrong or blocked PIN, everything else the table.
Status TransmitStatus(uint16_t sw);

// One protected command: challenge, command data encrypted and MAC-chained from the challenge.
// Returns 0 with reply set when the protected command came back; 0x80100011 before the challenge
// when the protected command would not fit one frame; else 0x8010001F. protectedSendFailed tells a
// transport failure on the protected command itself.
struct SecureCommand {
  uint8_t ins = 0, p1 = 0, p2 = 0;
  const uint8_t* plain = nullptr;  // nullptr: no command data at all, only the MAC
  size_t plainLength = 0;
  bool extendedLength = false;
};
Status RunSecure(CHidManager* hid, const CDesKey& key, const SecureCommand& command, Reply& reply,
                 bool* protectedSendFailed = nullptr);

// Runs a command body; any exception becomes 0x8010001F.
template <class F>
Status Guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return kScardUnexpected;
  }
}

}  // namespace ukey
}  // namespace qx
