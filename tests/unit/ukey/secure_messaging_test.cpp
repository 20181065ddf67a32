#include "ukey/secure_messaging.h"

#include <gtest/gtest.h>

#include "support/settings.h"
#include "tests/support/fake_key.h"
#include "tests/unit/ukey/independent_des.h"

using qx::ByteBuffer;
using qx::testing::Key16;

namespace {

using qx::testing::Hex;

Key16 KeyOf(const std::string& hex) {
  ByteBuffer b = Hex(hex);
  Key16 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

const Key16 kSomeKey = KeyOf("0123456789ABCDEFFEDCBA9876543210");

TEST(TripleDes, MatchesPublishedVectors) {
  // Single DES vectors (FIPS 81, NIST SP 800-17/800-20) through the two-key form with K1 = K2, and
  // the two-key vector with distinct halves.
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"01010101010101010101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"80010101010101018001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"0123456789ABCDEF0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"133457799BBCDFF1133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEFFEDCBA9876543210", "0123456789ABCDEF", "1A4D672DCA6CB335"},
  };
  for (const Case& c : cases) {
    Key16 key = KeyOf(c.key);
    ByteBuffer plain = Hex(c.plain), out(8), back(8);
    ASSERT_TRUE(qx::TripleDesEcbEncrypt(key.data(), plain.data(), 8, out.data()));
    EXPECT_EQ(qx::ToHex(out), c.cipher) << c.key;
    ASSERT_TRUE(qx::TripleDesEcbDecrypt(key.data(), out.data(), 8, back.data()));
    EXPECT_EQ(back, plain);
    // The independent construction from single DES agrees.
    EXPECT_EQ(qx::ToHex(qx::testing::TdesEcb(key, plain, true)), c.cipher);
  }
}

TEST(TripleDes, EcbWorksBlockByBlockAndRefusesPartialBlocks) {
  ByteBuffer plain = Hex("00112233445566778899AABBCCDDEEFF0123456789ABCDEF"), out(24);
  ASSERT_TRUE(qx::TripleDesEcbEncrypt(kSomeKey.data(), plain.data(), plain.size(), out.data()));
  EXPECT_EQ(out, qx::testing::TdesEcb(kSomeKey, plain, true));
  ByteBuffer inPlace = plain;
  ASSERT_TRUE(qx::TripleDesEcbEncrypt(kSomeKey.data(), inPlace.data(), inPlace.size(), inPlace.data()));
  EXPECT_EQ(inPlace, out);
  EXPECT_FALSE(qx::TripleDesEcbEncrypt(kSomeKey.data(), plain.data(), 12, out.data()));
  EXPECT_FALSE(qx::TripleDesEcbDecrypt(kSomeKey.data(), plain.data(), 7, out.data()));
}

TEST(SecureMessagingBlocks, EncryptDataPrefixesTheLengthAndPadsOnlyWhenNeeded) {
  struct Case {
    size_t n;
    size_t m;
    const char* plainBlock;  // before encryption; empty: not written out
  } cases[] = {
      {0, 8, "0080000000000000"},
      {6, 8, "06AAAAAAAAAAAA80"},
      {7, 8, "07AAAAAAAAAAAAAA"},
      {8, 16, "08AAAAAAAAAAAAAAAA80000000000000"},
      {15, 16, "0FAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {255, 256, ""},
  };
  qx::CDesKey key(kSomeKey.data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ByteBuffer data(c.n, 0xAA), out(300, 0x5A);
    size_t outLen = 0;
    ASSERT_TRUE(qx::EncryptData(key, data.data(), c.n, out.data(), out.size(), &outLen));
    ASSERT_EQ(outLen, c.m);
    ByteBuffer plain = qx::testing::TdesEcb(kSomeKey, ByteBuffer(out.begin(), out.begin() + c.m), false);
    if (*c.plainBlock) {
      EXPECT_EQ(qx::ToHex(plain), c.plainBlock);
    }
    EXPECT_EQ(plain, qx::testing::LengthPrefixedBlock(data));
    EXPECT_EQ(out[c.m], 0x5A);  // nothing written past the cipher text
    // Too small an output is refused; exactly m is enough.
    EXPECT_FALSE(qx::EncryptData(key, data.data(), c.n, out.data(), c.m - 1, &outLen));
    EXPECT_TRUE(qx::EncryptData(key, data.data(), c.n, out.data(), c.m, &outLen));
    // And it decrypts back.
    ByteBuffer back(256);
    size_t backLen = 0;
    ASSERT_TRUE(qx::DecryptData(key, out.data(), c.m, back.data(), back.size(), &backLen));
    EXPECT_EQ(ByteBuffer(back.begin(), back.begin() + backLen), data);
  }
  ByteBuffer big(256), out(300);
  size_t outLen = 0;
  EXPECT_FALSE(qx::EncryptData(key, big.data(), 256, out.data(), out.size(), &outLen));
}

TEST(SecureMessagingBlocks, DecryptDataTrustsOnlyALengthThatFits) {
  qx::CDesKey key(kSomeKey.data());
  auto encrypted = [&](const std::string& plainHex) { return qx::testing::TdesEcb(kSomeKey, Hex(plainHex), true); };
  ByteBuffer out(64, 0xEE);
  size_t len = 99;
  // Padding after the data is not examined.
  ByteBuffer c = encrypted("03010203FFFFFFFF");
  ASSERT_TRUE(qx::DecryptData(key, c.data(), c.size(), out.data(), out.size(), &len));
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(qx::ToHex(out.data(), 3), "010203");
  // The length byte must fit both the caller's room and the decrypted block.
  EXPECT_FALSE(qx::DecryptData(key, c.data(), c.size(), out.data(), 2, &len));
  c = encrypted("0801020304050607");
  EXPECT_FALSE(qx::DecryptData(key, c.data(), c.size(), out.data(), out.size(), &len));
  c = encrypted("FF01020304050607");
  EXPECT_FALSE(qx::DecryptData(key, c.data(), c.size(), out.data(), out.size(), &len));
  EXPECT_FALSE(qx::DecryptData(key, c.data(), 7, out.data(), out.size(), &len));
  EXPECT_FALSE(qx::DecryptData(key, c.data(), 0, out.data(), out.size(), &len));
}

TEST(SecureMessagingBlocks, MacIsTheCbcChainOverTheMethod2PaddedData) {
  qx::CDesKey key(kSomeKey.data());
  const ByteBuffer iv = Hex("1122334455667788");
  for (size_t n : {0u, 5u, 7u, 8u, 16u, 23u, 41u}) {
    SCOPED_TRACE(n);
    ByteBuffer data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    uint8_t mac[8] = {0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_TRUE(qx::ComputeMac(key, data.data(), n, iv.data(), mac, 4));
    EXPECT_EQ(ByteBuffer(mac, mac + 4), qx::testing::Mac(kSomeKey, data, iv.data()));
    EXPECT_EQ(mac[4], 0xEE);
  }
  // 16 bytes make three blocks, the last one 80 00 .. 00: the chain computed by hand.
  ByteBuffer data = Hex("000102030405060708090A0B0C0D0E0F");
  ByteBuffer chain = iv;
  for (const char* block : {"0001020304050607", "08090A0B0C0D0E0F", "8000000000000000"}) {
    ByteBuffer b = Hex(block);
    for (int i = 0; i < 8; ++i) chain[i] ^= b[i];
    chain = qx::testing::TdesEcb(kSomeKey, chain, true);
  }
  uint8_t mac[4];
  ASSERT_TRUE(qx::ComputeMac(key, data.data(), data.size(), iv.data(), mac, sizeof mac));
  EXPECT_EQ(ByteBuffer(mac, mac + 4), ByteBuffer(chain.begin(), chain.begin() + 4));
  EXPECT_FALSE(qx::ComputeMac(key, data.data(), data.size(), iv.data(), mac, 3));
}

TEST(SecureMessagingBlocks, EncryptBlock16IsTwoEcbBlocks) {
  qx::CDesKey key(kSomeKey.data());
  ByteBuffer in = Hex("00112233445566778899AABBCCDDEEFF"), out(16);
  ASSERT_TRUE(qx::EncryptBlock16(key, in.data(), out.data(), out.size()));
  EXPECT_EQ(out, qx::testing::TdesEcb(kSomeKey, in, true));
  EXPECT_FALSE(qx::EncryptBlock16(key, in.data(), out.data(), 15));
}

TEST(SecureMessagingBlocks, AKeyOfAnyOtherLengthIsRefusedEverywhere) {
  qx::CDesKey key(kSomeKey.data());
  key.length = 8;
  uint8_t in[16] = {}, out[300];
  size_t len = 0;
  EXPECT_FALSE(qx::EncryptData(key, in, 4, out, sizeof out, &len));
  EXPECT_FALSE(qx::DecryptData(key, in, 8, out, sizeof out, &len));
  EXPECT_FALSE(qx::ComputeMac(key, in, 4, in, out, sizeof out));
  EXPECT_FALSE(qx::EncryptBlock16(key, in, out, sizeof out));
}

TEST(PersonalisedKeys, AreTheDigestOfTheSeedXoredWithEachInput) {
  auto sm = qx::BuildPersonalisedKey(qx::PersonalisedKey::kSecureMessaging);
  auto auth = qx::BuildPersonalisedKey(qx::PersonalisedKey::kAuthentication);
  ASSERT_TRUE(sm && auth);
  Key16 expectSm = qx::testing::SmKey(), expectAuth = qx::testing::AuthKey();
  EXPECT_EQ(ByteBuffer(sm->key, sm->key + 16), ByteBuffer(expectSm.begin(), expectSm.end()));
  EXPECT_EQ(ByteBuffer(auth->key, auth->key + 16), ByteBuffer(expectAuth.begin(), expectAuth.end()));
  EXPECT_EQ(sm->length, 16u);

  uint8_t digest[16];
  ASSERT_TRUE(qx::ProcessDigest(digest));
  const qx::KeySettings* settings = qx::ProcessKeySettings();
  ASSERT_NE(settings, nullptr);
  auto derived = qx::DerivePersonalisedKey(settings, qx::PersonalisedKey::kSecureMessaging);
  ASSERT_TRUE(derived);
  EXPECT_EQ(ByteBuffer(derived->key, derived->key + 16), ByteBuffer(expectSm.begin(), expectSm.end()));
  EXPECT_EQ(qx::DerivePersonalisedKey(nullptr, qx::PersonalisedKey::kAuthentication), nullptr);
}

}  // namespace
