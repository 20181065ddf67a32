#pragma once
// The key's side of the command sequences that several command tests script: the challenge before
// a protected command, the protected command itself and its answer, and the container lookup
// through the directory index.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/ukey/independent_des.h"
#include "tests/unit/ukey/ukey_fixture.h"

namespace qx::testing {

inline const ByteBuffer kChallenge = Hex("A1A2A3A4A5A6A7A8");

// Checks a protected command with the independent cipher: header, length, the decrypted command
// data and the MAC chained from the challenge.
inline std::function<void(const ByteBuffer&)> Protected(const std::string& header, const ByteBuffer& plain,
                                                        bool extended = false, bool noData = false) {
  return [=](const ByteBuffer& cmd) {
    Key16 key = SmKey();
    ByteBuffer h = Hex(header);
    ASSERT_GE(cmd.size(), 9u);
    EXPECT_EQ(ByteBuffer(cmd.begin(), cmd.begin() + 4), h);
    size_t lcSize = extended ? 3 : 1;
    size_t lc = extended ? (size_t(cmd[5]) << 8 | cmd[6]) : cmd[4];
    if (extended) {
      EXPECT_EQ(cmd[4], 0);
    }
    ASSERT_EQ(cmd.size(), 4 + lcSize + lc);
    ByteBuffer cipher(cmd.begin() + 4 + lcSize, cmd.end() - 4);
    ByteBuffer mac(cmd.end() - 4, cmd.end());
    if (noData) {
      EXPECT_TRUE(cipher.empty());
    } else {
      EXPECT_EQ(TdesEcb(key, cipher, false), LengthPrefixedBlock(plain));
    }
    EXPECT_EQ(mac, Mac(key, ByteBuffer(cmd.begin(), cmd.end() - 4), kChallenge.data()));
  };
}

// What the key sends back from a protected read: the data encrypted length-prefixed, then a MAC.
inline ByteBuffer ProtectedAnswer(const ByteBuffer& data) {
  ByteBuffer a = TdesEcb(SmKey(), LengthPrefixedBlock(data), true);
  for (uint8_t b : {0xCA, 0xFE, 0xBA, 0xBE}) a.push_back(b);
  return a;
}

inline Step Challenge(uint16_t sw = 0x9000, size_t n = 8) {
  return {Hex("8084000008"), ByteBuffer(kChallenge.begin(), kChallenge.begin() + n), sw};
}

// The lookup of a key container's record whose name file holds nameOnKey (read as 128 and 127 bytes).
inline std::vector<Step> ContainerLookup(const std::string& nameOnKey, uint8_t usage = 0x04, uint16_t id = 0xA400) {
  ByteBuffer record = Hex("00000000 0102 00000000 5062");
  record[1] = usage;
  record[2] = static_cast<uint8_t>(id >> 8);
  record[3] = static_cast<uint8_t>(id);
  ByteBuffer nameFile(255, 0);
  std::memcpy(nameFile.data(), nameOnKey.data(), std::min<size_t>(nameOnKey.size(), nameFile.size()));
  std::vector<Step> steps = {
      {Hex("00A40200025031"), {}, 0x9000, 2},
      {Hex("00B0000903"), Hex("506100")},
      {Hex("00A40200025061"), {}, 0x9000, 2},
      {Hex("00B201000C"), record},
  };
  if ((usage & 0x0C) == 0 || id != 0xA400) return steps;
  steps.push_back({Hex("00A40200025062"), {}, 0x9000, 2});
  steps.push_back({Hex("00B0000080"), ByteBuffer(nameFile.begin(), nameFile.begin() + 128)});
  steps.push_back({Hex("00B000807F"), ByteBuffer(nameFile.begin() + 128, nameFile.end())});
  return steps;
}

}  // namespace qx::testing
