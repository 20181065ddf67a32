// RSA, SM2 and symmetric commands checked against OpenSSL; keys kept across a reload.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>

#include "key_host.h"

using namespace qxtest;
using qx::emu::VirtualKey;

namespace {

EVP_PKEY* RsaPublic(const ByteBuffer& modulus) {
  BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return key;
}

EVP_PKEY* Sm2Public(const ByteBuffer& xy) {
  ByteBuffer point{0x04};
  point.insert(point.end(), xy.begin(), xy.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// PKCS#1 v1.5 verification of a SHA-256 signature over message.
bool OpensslVerifiesRsa(EVP_PKEY* key, const std::string& message, const ByteBuffer& sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// Verification of r || s over a given digest, as the key signs it.
bool OpensslVerifiesSm2(EVP_PKEY* key, const ByteBuffer& digest, const ByteBuffer& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der, size_t(len), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return ok;
}

ByteBuffer Sha256DigestInfo(const std::string& message) {
  ByteBuffer di = Hex("3031300D060960864801650304020105000420");
  uint8_t d[32];
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), d, &n, EVP_sha256(), nullptr);
  di.insert(di.end(), d, d + 32);
  return di;
}

// PSO as the host chains it: blocks of 128 with flag 00, the last one with flag 01.
Answer Pso(VirtualKey& key, uint8_t p1, uint8_t p2, uint16_t file, const ByteBuffer& in) {
  size_t pos = 0;
  while (in.size() - pos > 128) {
    ByteBuffer cmd{0x80, 0x2A, p1, p2, 0x83, uint8_t(file >> 8), uint8_t(file), 0x00};
    cmd.insert(cmd.end(), in.begin() + long(pos), in.begin() + long(pos) + 128);
    Answer a = Transmit(key, cmd);
    if (a.sw != 0x9000 || !a.data.empty()) return a;
    pos += 128;
  }
  ByteBuffer cmd{0x80, 0x2A, p1, p2, uint8_t(in.size() - pos + 3), uint8_t(file >> 8), uint8_t(file), 0x01};
  cmd.insert(cmd.end(), in.begin() + long(pos), in.end());
  return Transmit(key, cmd);
}

ByteBuffer ExportModulus(VirtualKey& key, uint16_t file) {
  Answer a = Transmit(key, ByteBuffer{0x80, 0xD8, uint8_t(file >> 8), uint8_t(file), 0x00});
  EXPECT_EQ(a.sw, 0x9000);
  if (a.data.size() < 4) return {};
  uint32_t bits = uint32_t(a.data[0] << 24 | a.data[1] << 16 | a.data[2] << 8 | a.data[3]);
  EXPECT_EQ(bits, (a.data.size() - 4) * 8);
  return ByteBuffer(a.data.begin() + 4, a.data.end());
}

EVP_PKEY* CertKey(VirtualKey& key, uint16_t certFile) {
  EXPECT_EQ(Transmit(key, Select(certFile)).sw, 0x9000);
  ByteBuffer head = Transmit(key, ReadBinary(0, 4)).data;
  size_t total = size_t(head[2]) * 256 + head[3] + 4;
  ByteBuffer der;
  for (size_t off = 0; off < total; off += 128)
    der = Cat(der, Transmit(key, ReadBinary(uint16_t(off), uint8_t(std::min<size_t>(128, total - off)))).data);
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  EVP_PKEY* k = x ? X509_get_pubkey(x) : nullptr;
  X509_free(x);
  return k;
}

}  // namespace

TEST(EmulatorRsa, GeneratedKeySignsForOpensslAndTheSignatureUsesUpThePin) {
  auto key = Fresh();
  EXPECT_EQ(Transmit(*key, Hex("00460000055203530302")).sw, 0x6982);
  ASSERT_EQ(Transmit(*key, Verify(Settings().factoryPin)).sw, 0x9000);
  ASSERT_EQ(Transmit(*key, Hex("00460000055203530302")).sw, 0x9000);
  ByteBuffer modulus = ExportModulus(*key, 0x5203);
  ASSERT_EQ(modulus.size(), 128u);
  EVP_PKEY* pub = RsaPublic(modulus);
  ASSERT_TRUE(pub);

  Answer sig = Pso(*key, 0x9E, 0x9A, 0x5303, Sha256DigestInfo("pay 100 yuan"));
  ASSERT_EQ(sig.sw, 0x9000);
  EXPECT_TRUE(OpensslVerifiesRsa(pub, "pay 100 yuan", sig.data));
  EXPECT_FALSE(OpensslVerifiesRsa(pub, "pay 900 yuan", sig.data));
  EXPECT_EQ(Pso(*key, 0x9E, 0x9A, 0x5303, Sha256DigestInfo("again")).sw, 0x6982);

  // Verify gives back the signed DigestInfo; encipher and decipher are PKCS#1 v1.5.
  Answer recovered = Pso(*key, 0x00, 0xA8, 0x5203, sig.data);
  EXPECT_EQ(recovered.data, Sha256DigestInfo("pay 100 yuan"));
  Answer cipher = Pso(*key, 0x86, 0x80, 0x5203, Hex("0011223344"));
  ASSERT_EQ(cipher.data.size(), 128u);
  EXPECT_EQ(Pso(*key, 0x80, 0x86, 0x5303, cipher.data).sw, 0x6982);
  ASSERT_EQ(Transmit(*key, Verify(Settings().factoryPin)).sw, 0x9000);
  EXPECT_EQ(Pso(*key, 0x80, 0x86, 0x5303, cipher.data).data, Hex("0011223344"));
  EVP_PKEY_free(pub);
}

TEST_F(WithCerts, CertifiedKeysSignForTheirCertificatesAndDecipherChainedInput) {
  auto key = Load();
  EVP_PKEY* rsaCert = CertKey(*key, 0x5400);
  EVP_PKEY* exchangeCert = CertKey(*key, 0x5410);
  EVP_PKEY* sm2Cert = CertKey(*key, 0x5401);
  ASSERT_TRUE(rsaCert && exchangeCert && sm2Cert);

  ASSERT_EQ(Transmit(*key, Verify(Settings().factoryPin)).sw, 0x9000);
  Answer sig = Pso(*key, 0x9E, 0x9A, 0x5300, Sha256DigestInfo("transfer"));
  ASSERT_EQ(sig.sw, 0x9000);
  EXPECT_EQ(sig.data.size(), 256u);
  EXPECT_TRUE(OpensslVerifiesRsa(rsaCert, "transfer", sig.data));

  // 256 bytes of cipher text travel in two chained blocks.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, exchangeCert, nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ByteBuffer secret = Hex("000102030405060708090A0B0C0D0E0F");
  ByteBuffer cipher(256);
  size_t len = cipher.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &len, secret.data(), secret.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(Transmit(*key, Verify(Settings().factoryPin)).sw, 0x9000);
  EXPECT_EQ(Pso(*key, 0x80, 0x86, 0x5310, cipher).data, secret);

  ByteBuffer digest(32, 0x5A);
  ASSERT_EQ(Transmit(*key, Verify(Settings().factoryPin)).sw, 0x9000);
  Answer sm2 = Transmit(*key, Cat(Hex("0074000023530100"), digest));
  ASSERT_EQ(sm2.sw, 0x9000);
  ASSERT_EQ(sm2.data.size(), 68u);
  EXPECT_TRUE(OpensslVerifiesSm2(sm2Cert, digest, ByteBuffer(sm2.data.begin() + 4, sm2.data.end())));
  EVP_PKEY_free(rsaCert);
  EVP_PKEY_free(exchangeCert);
  EVP_PKEY_free(sm2Cert);
}

TEST(EmulatorSm2, SignsVerifiesEnciphersAndDeciphers) {
  auto key = Fresh();
  EXPECT_EQ(Transmit(*key, Hex("807000000452005300")).sw, 0x6982);
  ASSERT_EQ(Transmit(*key, Verify(Settings().factoryPin)).sw, 0x9000);
  ASSERT_EQ(Transmit(*key, Hex("807000000452005300")).sw, 0x9000);
  Answer pub = Transmit(*key, Hex("80D0520000"));
  ASSERT_EQ(pub.data.size(), 68u);
  ByteBuffer xy(pub.data.begin() + 4, pub.data.end());
  EVP_PKEY* ossl = Sm2Public(xy);
  ASSERT_TRUE(ossl);

  ByteBuffer digest(32);
  for (size_t i = 0; i < 32; ++i) digest[i] = uint8_t(i * 7);
  Answer sig = Transmit(*key, Cat(Hex("0074000023530000"), digest));
  ASSERT_EQ(sig.sw, 0x9000);
  ByteBuffer rs(sig.data.begin() + 4, sig.data.end());
  EXPECT_TRUE(OpensslVerifiesSm2(ossl, digest, rs));
  EXPECT_EQ(Transmit(*key, Cat(Hex("0074000023530000"), digest)).sw, 0x6982);

  ByteBuffer verify = Cat(Cat(Hex("007600006A" "5200" "00000100" "00000020"), digest), rs);
  EXPECT_EQ(Transmit(*key, verify).sw, 0x9000);
  verify.back() ^= 1;
  EXPECT_EQ(Transmit(*key, verify).sw, 0x6582);

  ByteBuffer plain = Hex("48656C6C6F2C20534D3221");
  Answer enc = Transmit(*key, Cat(Cat(Hex("807800001152000000000B"), ByteBuffer()), plain));
  ASSERT_EQ(enc.sw, 0x9000);
  ASSERT_EQ(enc.data.size(), 104 + plain.size());
  ByteBuffer c1(enc.data.begin() + 4, enc.data.begin() + 68), c3(enc.data.begin() + 68, enc.data.begin() + 100),
      c2(enc.data.begin() + 104, enc.data.end());
  ByteBuffer dec = Cat(Cat(Cat(Hex("5300" "00000100"), c1), c3), Cat(Hex("0000000B"), c2));
  ByteBuffer cmd = Cat(ByteBuffer{0x80, 0x7A, 0, 0, uint8_t(dec.size())}, dec);
  EXPECT_EQ(Transmit(*key, cmd).sw, 0x6982);
  ASSERT_EQ(Transmit(*key, Verify(Settings().factoryPin)).sw, 0x9000);
  Answer out = Transmit(*key, cmd);
  ASSERT_EQ(out.sw, 0x9000);
  EXPECT_EQ(ByteBuffer(out.data.begin() + 4, out.data.end()), plain);
  EVP_PKEY_free(ossl);
}

TEST(EmulatorSymmetric, MatchesPublishedDesAndOpensslTripleDes) {
  auto key = Fresh();
  // The classic single-DES example: key 133457799BBCDFF1, 0123456789ABCDEF -> 85E813540F0AB405.
  Answer des = Transmit(*key, Hex("8002000000001501010813345779 9BBCDFF100080123456789ABCDEF"));
  EXPECT_EQ(des.sw, 0x9000);
  EXPECT_EQ(des.data, Hex("85E813540F0AB405"));
  std::array<uint8_t, 16> k{};
  for (size_t i = 0; i < 16; ++i) k[i] = uint8_t(0x10 + i);
  ByteBuffer in(24, 0xA5);
  ByteBuffer cmd = Cat(Cat(Hex("800200000000 2D 0201 10"), ByteBuffer(k.begin(), k.end())), Cat(Hex("0018"), in));
  Answer tdes = Transmit(*key, cmd);
  EXPECT_EQ(tdes.data, Tdes(k, in, true));
  cmd[8] = 0x02;  // decrypt
  cmd.erase(cmd.end() - 24, cmd.end());
  Answer back = Transmit(*key, Cat(cmd, tdes.data));
  EXPECT_EQ(back.data, in);
  EXPECT_EQ(Transmit(*key, Hex("800200000000 0C 0201 10 00")).sw, 0x6700);
}

TEST(EmulatorState, GeneratedKeySurvivesAReload) {
  TempDir dir;
  std::string error;
  qx::emu::CreateOptions o;
  ASSERT_TRUE(VirtualKey::Create(dir.File("k1.key"), o, Settings(), error)) << error;
  ByteBuffer modulus;
  {
    auto key = VirtualKey::Load(dir.File("k1.key"), Settings(), error);
    ASSERT_TRUE(key) << error;
    ASSERT_EQ(Transmit(*key, Verify(Settings().factoryPin)).sw, 0x9000);
    ASSERT_EQ(Transmit(*key, Hex("00460000055201530101")).sw, 0x9000);
    modulus = ExportModulus(*key, 0x5201);
    ASSERT_EQ(modulus.size(), 64u);
  }
  auto key = VirtualKey::Load(dir.File("k1.key"), Settings(), error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(ExportModulus(*key, 0x5201), modulus);
  // A fresh session: the PIN must be verified again before the private key signs.
  EXPECT_EQ(Pso(*key, 0x9E, 0x9A, 0x5301, Sha256DigestInfo("x")).sw, 0x6982);
  ASSERT_EQ(Transmit(*key, Verify(Settings().factoryPin)).sw, 0x9000);
  Answer sig = Pso(*key, 0x9E, 0x9A, 0x5301, ByteBuffer(20, 0x11));
  ASSERT_EQ(sig.sw, 0x9000);
  EVP_PKEY* pub = RsaPublic(modulus);
  EXPECT_EQ(Pso(*key, 0x00, 0xA8, 0x5201, sig.data).data, ByteBuffer(20, 0x11));
  EVP_PKEY_free(pub);

  struct stat st {};
  ASSERT_EQ(::stat(dir.File("k1.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EmulatorState, PinCounterAndLabelArePersisted) {
  TempDir dir;
  std::string error;
  qx::emu::CreateOptions o;
  o.label = "Bob";
  o.pin = "13572468";
  ASSERT_TRUE(VirtualKey::Create(dir.File("bob.key"), o, Settings(), error)) << error;
  {
    auto key = VirtualKey::Load(dir.File("bob.key"), Settings(), error);
    ASSERT_TRUE(key);
    EXPECT_EQ(Transmit(*key, Verify("00000000")).sw, 0x63C5);
    ASSERT_EQ(Transmit(*key, Select(0x5003)).sw, 0x9000);
    EXPECT_EQ(Transmit(*key, ReadBinary(0, 1)).data, Hex("80"));
  }
  auto key = VirtualKey::Load(dir.File("bob.key"), Settings(), error);
  ASSERT_TRUE(key);
  EXPECT_EQ(Transmit(*key, Hex("8021000100")).data, Hex("0605"));
  EXPECT_NE(key->StatusJson().find("\"label\":\"Bob\""), std::string::npos);
  EXPECT_EQ(Transmit(*key, Verify("13572468")).sw, 0x9000);
}

TEST(EmulatorState, CorruptStateFileIsNamedInTheError) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(VirtualKey::Create(dir.File("good.key"), {}, Settings(), error)) << error;
  std::ifstream in(dir.File("good.key"), std::ios::binary);
  std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string flipped = good;
  flipped[good.size() / 2] = flipped[good.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"one byte changed", flipped},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"not a state file", "hello\nend 00\n"},
  };
  for (const Case& c : cases) {
    std::string path = dir.File(std::string("bad-") + std::to_string(&c - cases) + ".key");
    std::ofstream(path, std::ios::binary) << c.content;
    error.clear();
    EXPECT_FALSE(VirtualKey::Load(path, Settings(), error)) << c.what;
    EXPECT_NE(error.find(path), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find("corrupt"), std::string::npos) << c.what << ": " << error;
  }
  error.clear();
  EXPECT_FALSE(VirtualKey::Load(dir.File("missing.key"), Settings(), error));
  EXPECT_NE(error.find(dir.File("missing.key")), std::string::npos);
}
