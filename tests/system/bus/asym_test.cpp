// RSA and SM2 key pairs inside the key, their results judged by OpenSSL.
#include "tests/system/bus/key_bus.h"
#include "tests/system/bus/openssl_check.h"

namespace qxbus {
namespace {

using AsymOnBus = KeyOnBus;

ByteBuffer Pattern(size_t n, uint8_t seed) {
  ByteBuffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// The modulus of a key file after the key's 4-byte bit count, which must agree with it.
ByteBuffer RsaModulusOf(CUKey& key, const uint8_t publicFile[2]) {
  uint8_t out[300];
  uint32_t n = 0;
  if (key.ReadRsaPublicKey(Id(publicFile), out, &n) != qx::kOk || n < 4) return {};
  const uint32_t bits = uint32_t(out[0]) << 24 | uint32_t(out[1]) << 16 | uint32_t(out[2]) << 8 | out[3];
  EXPECT_EQ(bits, (n - 4) * 8);
  return ByteBuffer(out + 4, out + n);
}

ByteBuffer Sm2PointOf(CUKey& key, const uint8_t publicFile[2]) {
  uint8_t out[100];
  uint32_t n = 0;
  if (key.ReadEccPublicKey(Id(publicFile), out, &n) != qx::kOk || n != 68) return {};
  EXPECT_EQ(ByteBuffer(out, out + 4), Hex("00000100"));
  return ByteBuffer(out + 4, out + 68);
}

ByteBuffer RsaSign(CUKey& key, const uint8_t privateFile[2], const ByteBuffer& in, Status* status = nullptr) {
  uint8_t out[300];
  uint32_t n = 0;
  Status st = key.RsaComputeSignature(privateFile, in.data(), static_cast<uint32_t>(in.size()), out, &n);
  if (status) *status = st;
  return st == qx::kOk ? ByteBuffer(out, out + n) : ByteBuffer();
}

using Pso = Status (CUKey::*)(const uint8_t*, const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t);
ByteBuffer RunPso(CUKey& key, Pso op, const uint8_t file[2], const ByteBuffer& in, Status expect = qx::kOk) {
  uint8_t out[600];
  uint32_t n = 0;
  EXPECT_EQ((key.*op)(file, in.data(), static_cast<uint32_t>(in.size()), out, &n, sizeof out), expect);
  return ByteBuffer(out, out + n);
}

TEST_F(AsymOnBus, RsaSignaturesVerifyWithOpenSslAndUseUpThePin) {
  ossl::Pkey pub = ossl::RsaPublicKey(RsaModulusOf(key_, kRsaSignPublic));
  ASSERT_TRUE(pub);
  ASSERT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
  const ByteBuffer digest = ossl::Sha256(Bytes("pay 100.00 to account 6222"));
  const ByteBuffer digestInfo = ossl::DigestInfoSha256(digest);

  Status st = qx::kOk;
  RsaSign(key_, kRsaSignPrivate, digestInfo, &st);
  EXPECT_EQ(st, qx::kScardSecurityViolation);
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  const ByteBuffer signature = RsaSign(key_, kRsaSignPrivate, digestInfo);
  ASSERT_EQ(signature.size(), 256u);
  EXPECT_TRUE(ossl::RsaVerifySha256(pub.get(), digest, signature));
  // The key gives back the signed bytes of its own signature and refuses anything else.
  EXPECT_EQ(RunPso(key_, &CUKey::RsaVerifySignature, kRsaSignPublic, signature), digestInfo);
  ByteBuffer forged = signature;
  forged[100] ^= 0x01;
  RunPso(key_, &CUKey::RsaVerifySignature, kRsaSignPublic, forged, 0x80340008);

  EXPECT_EQ(Field("verified"), "false");
  RsaSign(key_, kRsaSignPrivate, digestInfo, &st);
  EXPECT_EQ(st, qx::kScardSecurityViolation);

  // Raw data up to the longest a 2048-bit block pads (k - 11 bytes), carried in two commands.
  const ByteBuffer longest = Pattern(245, 0x11);
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  const ByteBuffer raw = RsaSign(key_, kRsaSignPrivate, longest);
  ASSERT_EQ(raw.size(), 256u);
  EXPECT_EQ(RunPso(key_, &CUKey::RsaVerifySignature, kRsaSignPublic, raw), longest);
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  RsaSign(key_, kRsaSignPrivate, Pattern(246, 0x11), &st);
  EXPECT_EQ(st, qx::kScardInvalidValue);
}

TEST_F(AsymOnBus, RsaEncipherAndDecipherAgreeWithOpenSsl) {
  ossl::Pkey pub = ossl::RsaPublicKey(RsaModulusOf(key_, kRsaExchangePublic));
  ASSERT_TRUE(pub);
  const ByteBuffer secret = Pattern(117, 0x31);

  const ByteBuffer byKey = RunPso(key_, &CUKey::RsaEncipher, kRsaExchangePublic, secret);
  ASSERT_EQ(byKey.size(), 256u);
  const ByteBuffer byOpenSsl = ossl::RsaEncrypt(pub.get(), secret);
  ASSERT_EQ(byOpenSsl.size(), 256u);

  RunPso(key_, &CUKey::RsaDecipher, kRsaExchangePrivate, byKey, qx::kScardSecurityViolation);
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  // Both cipher texts are longer than one command holds: the host chains them.
  EXPECT_EQ(RunPso(key_, &CUKey::RsaDecipher, kRsaExchangePrivate, byKey), secret);
  EXPECT_EQ(RunPso(key_, &CUKey::RsaDecipher, kRsaExchangePrivate, byOpenSsl), secret);
  // Deciphering keeps the PIN; a block past the modulus is no cipher text.
  RunPso(key_, &CUKey::RsaDecipher, kRsaExchangePrivate, ByteBuffer(256, 0xFF), 0x80340008);
  // Too long for one PKCS#1 block of a 2048-bit key.
  RunPso(key_, &CUKey::RsaEncipher, kRsaExchangePublic, Pattern(246, 1), qx::kScardInvalidValue);
  uint8_t small[100];
  uint32_t n = 0;
  EXPECT_EQ(key_.RsaEncipher(kRsaExchangePublic, secret.data(), 100, small, &n, sizeof small), qx::kScardUnexpected);
}

TEST_F(AsymOnBus, GeneratedRsaPairsHaveTheAskedSizeAndSign) {
  const uint8_t ids[4] = {0x52, 0x02, 0x53, 0x02};
  EXPECT_EQ(key_.GenerateKeyPair(ids, 1024), qx::kScardSecurityViolation);
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  const uint8_t missing[4] = {0x52, 0x09, 0x53, 0x02};
  EXPECT_EQ(key_.GenerateKeyPair(missing, 1024), qx::kScardFileNotFound);
  const uint8_t swapped[4] = {0x53, 0x02, 0x52, 0x02};
  EXPECT_EQ(key_.GenerateKeyPair(swapped, 1024), 0x8034000A);

  ByteBuffer previous;
  for (uint32_t bits : {512u, 1024u, 2048u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    ASSERT_EQ(key_.GenerateKeyPair(ids, bits), qx::kOk);
    const ByteBuffer modulus = RsaModulusOf(key_, ids);
    EXPECT_EQ(modulus.size() * 8, bits);
    EXPECT_NE(modulus, previous);
    previous = modulus;
    ossl::Pkey pub = ossl::RsaPublicKey(modulus);
    const ByteBuffer digest = ossl::Sha256(Pattern(40, static_cast<uint8_t>(bits)));
    ASSERT_EQ(VerifyTestPin(), qx::kOk);
    EXPECT_TRUE(ossl::RsaVerifySha256(pub.get(), digest, RsaSign(key_, ids + 2, ossl::DigestInfoSha256(digest))));
    ASSERT_EQ(VerifyTestPin(), qx::kOk);
  }
  // The other pairs are untouched.
  ossl::Pkey pub = ossl::RsaPublicKey(RsaModulusOf(key_, kRsaSignPublic));
  const ByteBuffer digest = ossl::Sha256(Bytes("still the certified key"));
  EXPECT_TRUE(ossl::RsaVerifySha256(pub.get(), digest, RsaSign(key_, kRsaSignPrivate, ossl::DigestInfoSha256(digest))));
}

// The digest, 4-byte bit count and digest length, then r and s: what EccVerifySignature takes.
ByteBuffer Sm2VerifyInput(const ByteBuffer& digest, const ByteBuffer& rs) {
  ByteBuffer b = Hex("00000100 00000020");
  b.insert(b.end(), digest.begin(), digest.end());
  b.insert(b.end(), rs.begin(), rs.end());
  return b;
}

ByteBuffer Sm2Sign(CUKey& key, const uint8_t privateFile[2], const ByteBuffer& digest, Status expect = qx::kOk) {
  uint8_t out[100];
  uint32_t n = 0;
  EXPECT_EQ(key.EccComputeSignature(privateFile, digest.data(), 32, out, &n), expect);
  return expect == qx::kOk ? ByteBuffer(out, out + n) : ByteBuffer();
}

uint8_t Sm2Verdict(CUKey& key, const uint8_t publicFile[2], const ByteBuffer& digest, const ByteBuffer& rs) {
  const ByteBuffer in = Sm2VerifyInput(digest, rs);
  uint8_t verdict = 0xEE;
  EXPECT_EQ(key.EccVerifySignature(publicFile, in.data(), static_cast<uint32_t>(in.size()), &verdict), qx::kOk);
  return verdict;
}

ByteBuffer Sm2Encipher(CUKey& key, const uint8_t publicFile[2], const ByteBuffer& plain) {
  uint8_t out[400];
  uint32_t n = 0;
  EXPECT_EQ(key.EccEncipher(publicFile, plain.data(), static_cast<uint32_t>(plain.size()), out, sizeof out, &n),
            qx::kOk);
  return ByteBuffer(out, out + n);
}

ByteBuffer Sm2Decipher(CUKey& key, const uint8_t privateFile[2], const ByteBuffer& cipher, Status expect = qx::kOk) {
  uint8_t out[300];
  uint32_t n = 0;
  EXPECT_EQ(key.EccDecipher(privateFile, cipher.data(), static_cast<uint32_t>(cipher.size()), out, &n), expect);
  return expect == qx::kOk ? ByteBuffer(out, out + n) : ByteBuffer();
}

TEST_F(AsymOnBus, Sm2SignaturesAndCipherTextsOfTheCertifiedPairAgreeWithOpenSsl) {
  const ByteBuffer point = Sm2PointOf(key_, kSm2Public);
  ossl::Pkey pub = ossl::Sm2PublicKey(point);
  ASSERT_TRUE(pub);
  const ByteBuffer digest = ossl::Sha256(Bytes("SM2 signed transaction"));

  Sm2Sign(key_, kSm2Private, digest, qx::kScardSecurityViolation);
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  const ByteBuffer rs = Sm2Sign(key_, kSm2Private, digest);
  ASSERT_EQ(rs.size(), 64u);
  EXPECT_TRUE(ossl::Sm2VerifyDigest(pub.get(), digest, rs));
  EXPECT_EQ(Field("verified"), "false");
  Sm2Sign(key_, kSm2Private, digest, qx::kScardSecurityViolation);

  EXPECT_EQ(Sm2Verdict(key_, kSm2Public, digest, rs), 1);
  ByteBuffer otherDigest = digest;
  otherDigest[0] ^= 0x80;
  EXPECT_EQ(Sm2Verdict(key_, kSm2Public, otherDigest, rs), 0);

  // Cipher texts both ways: the key's C1 C3 C2 deciphered by the key, OpenSSL's by the key.
  const ByteBuffer secret = Pattern(100, 0x42);
  const ByteBuffer byKey = Sm2Encipher(key_, kSm2Public, secret);
  ASSERT_EQ(byKey.size(), 196u);
  EXPECT_NE(ByteBuffer(byKey.begin() + 96, byKey.end()), secret);
  const ByteBuffer byOpenSsl = ossl::Sm2Encrypt(pub.get(), secret);
  ASSERT_EQ(byOpenSsl.size(), 196u);
  Sm2Decipher(key_, kSm2Private, byKey, qx::kScardSecurityViolation);
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  EXPECT_EQ(Sm2Decipher(key_, kSm2Private, byKey), secret);
  EXPECT_EQ(Sm2Decipher(key_, kSm2Private, byOpenSsl), secret);
  ByteBuffer damaged = byKey;
  damaged[70] ^= 0x01;  // C3 no longer matches
  Sm2Decipher(key_, kSm2Private, damaged, 0x80340008);
  // From the shortest to the longest cipher text one command carries back to the key.
  for (size_t n : {1, 142}) {
    SCOPED_TRACE("length " + std::to_string(n));
    const ByteBuffer plain = Pattern(n, 0x42);
    EXPECT_EQ(Sm2Decipher(key_, kSm2Private, Sm2Encipher(key_, kSm2Public, plain)), plain);
    EXPECT_EQ(Sm2Decipher(key_, kSm2Private, ossl::Sm2Encrypt(pub.get(), plain)), plain);
  }

  // Key files of the other kind, or without an SM2 key.
  Sm2Sign(key_, kRsaSignPrivate, digest, qx::kScardUnexpected);
  Sm2Sign(key_, kSm2Public, digest, 0x8034000A);
}

TEST_F(AsymOnBus, Sm2PairsGeneratedInTheKeyOrImportedFromOpenSsl) {
  const uint8_t generated[4] = {0x52, 0x03, 0x53, 0x03};
  EXPECT_EQ(key_.GenerateEccKeyPair(generated), qx::kScardSecurityViolation);
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  ASSERT_EQ(key_.GenerateEccKeyPair(generated), qx::kOk);
  const ByteBuffer point = Sm2PointOf(key_, generated);
  ASSERT_EQ(point.size(), 64u);
  EXPECT_NE(point, Sm2PointOf(key_, kSm2Public));
  ossl::Pkey pub = ossl::Sm2PublicKey(point);
  ASSERT_TRUE(pub) << "the generated point is not on the curve";
  const ByteBuffer digest = ossl::Sha256(Bytes("generated"));
  EXPECT_TRUE(ossl::Sm2VerifyDigest(pub.get(), digest, Sm2Sign(key_, generated + 2, digest)));

  // An OpenSSL pair written into the key: public blob (bit count, X, Y) and private blob (bit count, d).
  ossl::Pkey mine = ossl::NewSm2Key();
  ASSERT_TRUE(mine);
  ByteBuffer publicBlob = Hex("00000100"), privateBlob = Hex("00000100");
  const ByteBuffer xy = ossl::EcPoint(mine.get()), d = ossl::Sm2PrivateValue(mine.get());
  publicBlob.insert(publicBlob.end(), xy.begin(), xy.end());
  privateBlob.insert(privateBlob.end(), d.begin(), d.end());
  const uint8_t imported[4] = {0x52, 0x11, 0x53, 0x11};
  EXPECT_EQ(key_.WriteEccKey(imported[0], imported[1], publicBlob.data(), 68), qx::kScardSecurityViolation);
  ASSERT_EQ(key_.ExternalAuthenticate(), qx::kOk);
  ASSERT_EQ(key_.WriteEccKey(imported[0], imported[1], publicBlob.data(), 68), qx::kOk);
  ASSERT_EQ(key_.WriteEccKey(imported[2], imported[3], privateBlob.data(), 36), qx::kOk);
  EXPECT_EQ(key_.WriteEccKey(imported[2], imported[3], privateBlob.data(), 35), 0x80340008);
  EXPECT_EQ(Sm2PointOf(key_, imported), xy);

  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  const ByteBuffer rs = Sm2Sign(key_, imported + 2, digest);
  EXPECT_TRUE(ossl::Sm2VerifyDigest(mine.get(), digest, rs));
  EXPECT_EQ(Sm2Verdict(key_, imported, digest, rs), 1);
  // The key's cipher text for the imported public key opens with OpenSSL's private key.
  const ByteBuffer secret = Pattern(142, 0x07);
  EXPECT_EQ(ossl::Sm2Decrypt(mine.get(), Sm2Encipher(key_, imported, secret)), secret);
  uint8_t room[100];
  uint32_t n = 0;
  EXPECT_EQ(key_.EccEncipher(imported, secret.data(), 10, room, 105, &n), qx::kScardInsufficientBuffer);
}

}  // namespace
}  // namespace qxbus
