// File commands of the key: select, plain reads and writes, and the container record.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "support/trace.h"
#include "ukey/ukey.h"
#include "ukey/ukey_exchange.h"

using namespace qx::ukey;
using qx::ByteBuffer;
using qx::Status;

namespace {

// The exception report names the command unit and the thread's last system error.
#define QX_UKEY_CATCH(detail)                                                       \
  catch (...) {                                                                     \
    qx::TraceException("RIRUDA", __FILE__, __LINE__, detail, errno);                \
    return qx::kScardUnexpected;                                                    \
  }

// Copies an answer that is not empty and not longer than asked; a longer one is dropped.
void DeliverUpTo(const Reply& reply, uint8_t wanted, uint8_t* out, uint32_t* outLen) {
  uint32_t n = 0;
  if (!reply.data.empty() && reply.data.size() <= wanted && out != nullptr) {
    std::memcpy(out, reply.data.data(), reply.data.size());
    n = static_cast<uint32_t>(reply.data.size());
  }
  if (outLen) *outLen = n;
}

}  // namespace

Status CUKey::SelectFile(uint16_t fileId) {
  return Guarded([&] {
    uint8_t p1 = (fileId == 0x3F00 || fileId == 0x5000) ? 0x00 : 0x02;
    ByteBuffer command = Command({0x00, 0xA4, p1, 0x00, 0x02});
    AppendBe16(command, fileId);
    Reply reply;
    return Run(m_pHidManager, command, kSelectDelayMs, reply);
  });
}

Status CUKey::ReadBinary(uint16_t offset, uint8_t length, uint8_t* out, uint32_t* outLen) {
  return Guarded([&] {
    ByteBuffer command = Command({0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), length});
    Reply reply;
    Status st = Run(m_pHidManager, command, kCommandDelayMs, reply);
    if (st != qx::kOk) {
      qx::TraceLine(qx::kTraceError, "CUKey::ReadBinary dwRet != SCARD_S_SUCCESS");
      return st;
    }
    DeliverUpTo(reply, length, out, outLen);
    return qx::kOk;
  });
}

Status CUKey::UpdateBinary(uint16_t offset, const uint8_t* data, uint8_t length) {
  try {
    return RunWithData(m_pHidManager,
                       Command({0x00, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), length}),
                       data, length);
  }
  QX_UKEY_CATCH("CUKey::UpdateBinary Catch an Exception,GetLastError=[%d]")
}

Status CUKey::ReadRecord(uint8_t record, uint8_t length, uint8_t* out, uint32_t* outLen) {
  try {
    ByteBuffer command = Command({0x00, 0xB2, record, 0x00, length});
    Reply reply;
    Status st = Run(m_pHidManager, command, kCommandDelayMs, reply);
    if (st != qx::kOk) return st;
    DeliverUpTo(reply, length, out, outLen);
    return qx::kOk;
  }
  QX_UKEY_CATCH("CUKey::ReadRecord Catch an Exception,GetLastError=[%d]")
}

Status CUKey::UpdateRecord(uint8_t record, const uint8_t* data, uint8_t length) {
  try {
    return RunWithData(m_pHidManager, Command({0x00, 0xDC, record, 0x00, length}), data, length);
  }
  QX_UKEY_CATCH("CUKey::UpdateRecord Catch an Exception,GetLastError=[%d]")
}

Status CUKey::FindContainerRecord(const char* name, uint16_t identifier, uint8_t out[2]) {
  return Guarded([&]() -> Status {
    if (name == nullptr || out == nullptr) return qx::kScardUnexpected;
    Status st = SelectFile(0x5031);
    if (st != qx::kOk) return st;
    uint8_t index[3] = {};
    if ((st = ReadBinary(9, 3, index)) != qx::kOk) return st;
    if ((st = SelectFile(static_cast<uint16_t>(index[0] << 8 | index[1]))) != qx::kOk) return st;
    uint8_t rec[12] = {};
    if ((st = ReadRecord(1, 12, rec)) != qx::kOk) return st;
    if ((rec[1] & 0x0C) == 0 || static_cast<uint16_t>(rec[2] << 8 | rec[3]) != identifier)
      return qx::kScardFileNotFound;
    if ((st = SelectFile(static_cast<uint16_t>(rec[10] << 8 | rec[11]))) != qx::kOk) return st;
    char text[256] = {};
    if ((st = ReadBinary(0, 128, reinterpret_cast<uint8_t*>(text))) != qx::kOk) return st;
    if ((st = ReadBinary(128, 127, reinterpret_cast<uint8_t*>(text) + 128)) != qx::kOk) return st;
    if (strcasecmp(text, name) != 0) return qx::kScardFileNotFound;
    out[0] = rec[4];
    out[1] = rec[5];
    return qx::kOk;
  });
}

Status CUKey::PutKeyRecord(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t mode, const char* name,
                           uint32_t algSelector, uint32_t size) {
  return Guarded([&]() -> Status {
    if (size >= 256) return qx::kScardUnexpected;
    uint8_t bitmap[10] = {};
    auto set = [&](unsigned bit, bool on) {
      if (on) bitmap[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    };
    for (unsigned k = 0; k < 10; ++k) set(k, (f0 >> k) & 1);
    for (unsigned k = 0; k < 26; ++k) set(10 + k, (f2 >> k) & 1);
    for (unsigned k = 0; k < 26; ++k) set(36 + k, (f1 >> k) & 1);
    for (unsigned k = 0; k < 4; ++k) set(62 + k, (f3 >> k) & 1);
    set(66, true);
    set(67, (f3 >> 4) & 1);
    set(68, (f3 >> 5) & 1);

    uint16_t alg = algSelector == 1 ? 0x6601 : algSelector == 2 ? 0x6603 : algSelector == 3 ? 0xA400 : 0;
    ByteBuffer record = {static_cast<uint8_t>(mode), static_cast<uint8_t>(size)};
    Append(record, bitmap, sizeof bitmap);
    record.push_back(0xFF);
    record.push_back(alg != 0 ? 0x01 : 0x00);
    if (alg != 0) AppendBe16(record, alg);
    if (alg == 0xA400) {
      if (name == nullptr) return qx::kScardUnexpected;
      size_t nameLength = std::strlen(name);
      // Refused before the container lookup sends anything.
      if (nameLength > kMaxKeyRecordName) return qx::kScardInvalidValue;
      uint8_t found[2];
      if (FindContainerRecord(name, 0xA400, found) != qx::kOk) return qx::kScardUnexpected;
      record.push_back(0x02);
      Append(record, found, 2);
      record.push_back(static_cast<uint8_t>(nameLength));
      Append(record, reinterpret_cast<const uint8_t*>(name), nameLength);
    }
    return RunWithData(m_pHidManager, Command({0x80, 0x6E, 0x01, 0x00, static_cast<uint8_t>(record.size())}),
                       record.data(), record.size());
  });
}
