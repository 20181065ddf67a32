#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filecrypt/file_crypt.h"
#include "support/encodings.h"
#include "filecrypt/protected_file_writer.h"
#include "base/bytes.h"
#include "test_support.h"

using qx::ByteBuffer;
using qx::test::ShippedKeys;
using qx::test::TempDir;

namespace {

// --- Independent builders: plain EVP calls, none of the code under test. ---

ByteBuffer Evp(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, bool padding, const ByteBuffer& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ByteBuffer out(in.size() + 16);
  int n1 = 0, n2 = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv), 1);
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Single DES as two-key triple DES with both halves equal (E_K D_K E_K = E_K).
std::string IndependentDesCbcMacHex(const std::array<uint8_t, 8>& key, const std::string& data) {
  ByteBuffer padded(data.begin(), data.end());
  padded.resize((padded.size() + 7) / 8 * 8, 0);
  uint8_t k16[16];
  std::memcpy(k16, key.data(), 8);
  std::memcpy(k16 + 8, key.data(), 8);
  uint8_t iv[8] = {};
  ByteBuffer c = Evp(EVP_des_ede_cbc(), k16, iv, false, padded);
  return qx::ToHex(c.data() + c.size() - 8, 8);
}

ByteBuffer Md5(const std::string& s) {
  ByteBuffer d(16);
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_md5(), nullptr);
  return d;
}

// A current-layout file built by hand; magic and the four unread bytes are the caller's.
ByteBuffer CurrentFile(const std::string& plain, const char* magic = "FileEncrypt_2_0_", uint32_t unread = 0) {
  const auto& k = ShippedKeys();
  ByteBuffer f(36, 0);
  for (size_t i = 0; i < 16; ++i) f[i] = static_cast<uint8_t>(magic[i]) ^ k.headerMask[i];
  ByteBuffer d = Md5(plain);
  std::copy(d.begin(), d.end(), f.begin() + 16);
  std::memcpy(f.data() + 32, &unread, 4);
  ByteBuffer c = Evp(EVP_des_ede_ecb(), k.tripleDesKey.data(), nullptr, true, ByteBuffer(plain.begin(), plain.end()));
  f.insert(f.end(), c.begin(), c.end());
  return f;
}

ByteBuffer LegacyFile(const std::string& plain, const std::string& code) {
  ByteBuffer f(code.begin(), code.end());
  f.insert(f.end(), plain.begin(), plain.end());
  for (auto& b : f) b ^= ShippedKeys().legacyMask;
  return f;
}

ByteBuffer LegacyFile(const std::string& plain) {
  return LegacyFile(plain, IndependentDesCbcMacHex(ShippedKeys().desKey, plain));
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct ReadResult {
  int rc;
  std::u16string text;
  std::u16string error;
};

// Text and error start non-empty so that "left as it was" is visible.
ReadResult Read(const ByteBuffer& file) {
  QXFileCrypt crypt(ShippedKeys());
  ReadResult r{0, u"previous", u"earlier"};
  r.rc = crypt.ReadProtectedData(file.data(), file.size(), r.text, r.error);
  return r;
}


std::string WriteFile(const std::string& path, const ByteBuffer& content) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
  return path;
}

// --- The reader ---

struct FileCase {
  const char* name;
  ByteBuffer file;
  int rc;
  std::u16string text;   // expected text afterwards
  std::u16string error;  // expected error afterwards
};

TEST(ProtectedFileReader, ReadsBothLayoutsAndRejectsDamage) {
  const std::string plain = "00A4040000\r\n# line two\n80EE000000\n";
  const std::u16string wide = u"00A4040000\r\n# line two\n80EE000000\n";

  ByteBuffer magicOnly = CurrentFile(plain);
  magicOnly.resize(16);
  ByteBuffer firstBlockFlipped = CurrentFile(plain);
  firstBlockFlipped[36] ^= 0x01;  // garbles block one only: padding intact, digest differs
  ByteBuffer digestFlipped = CurrentFile(plain);
  digestFlipped[20] ^= 0x80;
  ByteBuffer notWholeBlocks = CurrentFile(plain);
  notWholeBlocks.pop_back();
  ByteBuffer headerOnly = CurrentFile("");  // 36 + one padding block = 44 bytes, the smallest file
  ByteBuffer tooShort = headerOnly;
  tooShort.resize(43);
  ByteBuffer legacyBadCode = LegacyFile(plain);
  legacyBadCode[3] ^= 0x01;
  std::string goodCode = IndependentDesCbcMacHex(ShippedKeys().desKey, plain);
  bool codeHasLetters = Lower(goodCode) != goodCode;

  std::vector<FileCase> cases = {
      {"empty file", {}, 1, u"previous", u"earlier"},
      {"one byte", {0x41}, 1, u"previous", u"earlier"},
      {"sixteen bytes of the magic", magicOnly, 1, u"previous", u"earlier"},
      {"current layout", CurrentFile(plain), 1, wide, u"earlier"},
      {"magic in upper case", CurrentFile(plain, "FILEENCRYPT_2_0_"), 1, wide, u"earlier"},
      {"magic in lower case", CurrentFile(plain, "fileencrypt_2_0_"), 1, wide, u"earlier"},
      {"anything at offsets 32 to 35", CurrentFile(plain, "FileEncrypt_2_0_", 0xDEADBEEF), 1, wide, u"earlier"},
      {"empty plain text", headerOnly, 1, u"", u"earlier"},
      {"flipped bit in the first cipher block", firstBlockFlipped, 0, u"previous", kHashValueNotMatch},
      {"flipped digest bit", digestFlipped, 0, u"previous", kHashValueNotMatch},
      {"cipher text not whole blocks", notWholeBlocks, 0, u"previous", u"earlier"},
      {"43 bytes", tooShort, 0, u"previous", u"earlier"},
      {"legacy layout", LegacyFile(plain), 1, wide, u"earlier"},
      {"legacy plain text of 8 bytes", LegacyFile("00A40400"), 1, u"00A40400", u"earlier"},
      {"legacy plain text of 9 bytes", LegacyFile("00A404000"), 1, u"00A404000", u"earlier"},
      {"legacy text ends at its first NUL", LegacyFile(std::string("AB\0CD", 5)), 1, u"AB", u"earlier"},
      {"legacy code damaged", legacyBadCode, 0, u"previous", u"earlier"},
      {"legacy code of another text", LegacyFile(plain, IndependentDesCbcMacHex(ShippedKeys().desKey, "x")), 0,
       u"previous", u"earlier"},
  };
  if (codeHasLetters)
    cases.push_back({"legacy code in lower case", LegacyFile(plain, Lower(goodCode)), 0, u"previous", u"earlier"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = Read(c.file);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(ProtectedFileReader, FlippedBitInTheLastCipherBlockNeverYieldsText) {
  const std::string plain = "00A40000023F00\n80EE000000\nEND\n";
  for (int bit = 0; bit < 64; ++bit) {
    ByteBuffer f = CurrentFile(plain);
    f[f.size() - 8 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ReadResult r = Read(f);
    SCOPED_TRACE(bit);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, u"previous");
    // Either the padding breaks (no error text) or it survives and the digest catches it.
    EXPECT_TRUE(r.error == u"earlier" || r.error == kHashValueNotMatch);
  }
}

TEST(ProtectedFileReader, PlainTextIsAnsiAndComesBackAsUtf16) {
  const std::string gbk = "\xD6\xD8\xD6\xC3";  // "重置" in GBK, the default ANSI code page
  EXPECT_EQ(Read(CurrentFile(gbk)).text, u"重置");
  EXPECT_EQ(Read(LegacyFile(gbk)).text, u"重置");
}

TEST(ProtectedFileReader, FilesOnDisk) {
  TempDir dir;
  QXFileCrypt crypt(ShippedKeys());
  std::u16string text, error;

  std::string good = WriteFile(dir.File("good.dat"), CurrentFile("80EE000000\n"));
  ASSERT_EQ(crypt.ReadProtectedFile(good, text, error), 1);
  EXPECT_EQ(text, u"80EE000000\n");

  std::u16string widePath(good.begin(), good.end());
  text.clear();
  ASSERT_EQ(crypt.ReadProtectedFile(widePath, text, error), 1);
  EXPECT_EQ(text, u"80EE000000\n");

  text = u"kept";
  EXPECT_EQ(crypt.ReadProtectedFile(dir.path() + "/missing.dat", text, error), 0);
  EXPECT_EQ(crypt.ReadProtectedFile(dir.path(), text, error), 0) << "a folder is not a file";
  ByteBuffer huge(qx::kMaxProtectedFileSize + 1, 0x20);
  EXPECT_EQ(crypt.ReadProtectedFile(WriteFile(dir.File("huge.dat"), huge), text, error), 0);
  EXPECT_EQ(text, u"kept");
  EXPECT_TRUE(error.empty());
}

// --- The DES CBC-MAC ---

TEST(DesCbcMac, KnownAnswers) {
  CPlainKeyImporter importer;
  char out[16];
  // The published DES example: key 0123456789ABCDEF, "Now is t" -> 3FA40E8A984D4815.
  const uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  ASSERT_EQ(importer.MacDesHex(reinterpret_cast<const uint8_t*>("Now is t"), 8, key, out), 1);
  EXPECT_EQ(std::string(out, 16), "3FA40E8A984D4815");

  std::array<uint8_t, 8> k;
  std::memcpy(k.data(), key, 8);
  for (std::string data : {std::string("Now is the time for all "), std::string("A"), std::string(7, 'z'),
                           std::string(9, 'z'), std::string("AB\0\0", 4), std::string(1000, '\x5A')}) {
    SCOPED_TRACE(data.size());
    ASSERT_EQ(importer.MacDesHex(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                                 key, out),
              1);
    EXPECT_EQ(std::string(out, 16), IndependentDesCbcMacHex(k, data));
  }
  // Zero padding: trailing zero bytes up to the block edge do not change the code.
  std::string a("AB"), b("AB\0\0\0\0\0\0", 8);
  char outA[16], outB[16];
  importer.MacDesHex(reinterpret_cast<const uint8_t*>(a.data()), 2, key, outA);
  importer.MacDesHex(reinterpret_cast<const uint8_t*>(b.data()), 8, key, outB);
  EXPECT_EQ(std::string(outA, 16), std::string(outB, 16));

  EXPECT_EQ(importer.MacDesHex(reinterpret_cast<const uint8_t*>("x"), 0, key, out), 0) << "no data";
}

TEST(PlainKeyImporter, RefusesKeysOfTheWrongSizeOrAlgorithm) {
  CPlainKeyImporter importer;
  EXPECT_EQ(importer.Init(), 1);
  uint8_t key[16] = {};
  EXPECT_EQ(importer.ImportPlainKey(kCalgDes, key, 8), 1);
  EXPECT_EQ(importer.ImportPlainKey(kCalg3Des112, key, 16), 1);
  EXPECT_EQ(importer.ImportPlainKey(kCalgDes, key, 16), 0);
  EXPECT_EQ(importer.ImportPlainKey(kCalg3Des112, key, 8), 0);
  EXPECT_EQ(importer.ImportPlainKey(0x6610, key, 16), 0);

  uint8_t out[8];
  uint32_t n = 0;
  uint8_t digest[16];
  ByteBuffer c = Evp(EVP_des_ede_ecb(), key, nullptr, true, ByteBuffer(8, 'A'));  // 16 bytes
  EXPECT_EQ(importer.Decrypt3DesMd5(out, 8, &n, c.data(), 16, key, digest), 1);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(importer.Decrypt3DesMd5(out, 7, &n, c.data(), 16, key, digest), 0) << "no room for the plain text";
  importer.Release();
}

// --- The writer ---

TEST(ProtectedFileWriter, WrittenFilesReadBackByteForByte) {
  std::vector<std::string> texts = {"",  "A", std::string(7, '7'), std::string(8, '8'), std::string(9, '9'),
                                    "# comment\r\n00A40000023F00\n80EE000000\n", "\xD6\xD8\xD6\xC3",
                                    std::string(100000, 'F')};
  TempDir dir;
  QXFileCrypt crypt(ShippedKeys());
  for (auto layout : {qx::ProtectedLayout::kCurrent, qx::ProtectedLayout::kLegacy}) {
    for (const auto& t : texts) {
      SCOPED_TRACE(std::to_string(static_cast<int>(layout)) + ":" + std::to_string(t.size()));
      std::string error;
      std::string path = dir.path() + "/f.dat";
      ASSERT_TRUE(qx::WriteProtectedFile(path, t, layout, ShippedKeys(), error)) << error;
      std::u16string text = u"previous", err;
      ASSERT_EQ(crypt.ReadProtectedFile(path, text, err), 1);
      // A legacy file of an empty text is 16 bytes long, which the reader accepts untouched.
      if (layout == qx::ProtectedLayout::kLegacy && t.empty()) {
        EXPECT_EQ(text, u"previous");
        continue;
      }
      std::u16string expected;
      ASSERT_TRUE(qx::AnsiToWideText(t, expected));
      EXPECT_EQ(text, expected);
    }
  }
}

TEST(ProtectedFileWriter, CurrentLayoutIsTheFormatAndNotJustOurOwnRoundTrip) {
  const std::string plain = "00A4040000\n80EE000000\n";
  ByteBuffer file;
  std::string error;
  ASSERT_TRUE(qx::EncodeProtectedFile(plain, qx::ProtectedLayout::kCurrent, ShippedKeys(), file, error));
  ByteBuffer expected = CurrentFile(plain);
  EXPECT_EQ(qx::ToHex(file), qx::ToHex(expected));

  ASSERT_TRUE(qx::EncodeProtectedFile(plain, qx::ProtectedLayout::kLegacy, ShippedKeys(), file, error));
  EXPECT_EQ(qx::ToHex(file), qx::ToHex(LegacyFile(plain)));
}

TEST(ProtectedFileWriter, RefusesWhatTheReaderCouldNotGiveBack) {
  ByteBuffer file;
  std::string error;
  EXPECT_FALSE(qx::EncodeProtectedFile(std::string("AB\0CD", 5), qx::ProtectedLayout::kCurrent, ShippedKeys(), file,
                                       error));
  EXPECT_NE(error.find("NUL"), std::string::npos);
  error.clear();
  EXPECT_FALSE(qx::EncodeProtectedFile(std::string(qx::kMaxProtectedFileSize, 'A'), qx::ProtectedLayout::kLegacy,
                                       ShippedKeys(), file, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(qx::WriteProtectedFile("/nonexistent-dir/x.dat", "A", qx::ProtectedLayout::kCurrent, ShippedKeys(),
                                      error));
}

}  // namespace
