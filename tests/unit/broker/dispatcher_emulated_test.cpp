// Requests through the dispatcher to an emulated key: PIN blocks as the client library encrypts them,
// the tree rebuilt after a certificate is written, the key's own texts in the key list answer, and
// requests refused before anything reaches the key.
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "keys/key_operations.h"
#include "client/pin_block.h"
#include "emulator/key_state.h"
#include "emulator/state_file.h"
#include "emulator/test_ca.h"
#include "tests/unit/broker/dispatcher_emu_support.h"

namespace qx::test {
namespace {

TEST_F(DispatcherEmulatedTest, PinBlocksOfTheClientLibraryReachTheKeyDecrypted) {
  rec::PinBlock wrong, right;
  ASSERT_TRUE(client::EncryptPinBlock("99999999", wrong));
  ASSERT_TRUE(client::EncryptPinBlock(kEmuPin, right));
  std::vector<uint8_t> a = Call(client::Request(rec::kVerifyPin, wrong));
  ASSERT_EQ(a.size(), 548u);
  EXPECT_EQ(StatusOf(a), kScardInvalidChv);
  uint32_t tries = 0;
  std::memcpy(&tries, a.data() + 544, 4);
  EXPECT_EQ(tries, 5u);
  EXPECT_TRUE(counting_.infos.empty());  // a client's wrong PIN shows no dialog
  EXPECT_EQ(StatusOf(Call(client::Request(rec::kVerifyPin, right))), kOk);
}

TEST_F(DispatcherEmulatedTest, WritingACertificateRebuildsTheTreeOnlyOnSuccess) {
  rec::PinBlock pin;
  ASSERT_TRUE(client::EncryptPinBlock(kEmuPin, pin));
  ASSERT_EQ(StatusOf(Call(client::Request(rec::kVerifyPin, pin))), kOk);
  rec::ContainerKey which{};
  std::strcpy(which.name, emu::kRsaContainerName);
  which.keySpec = kKeySpecSignature;
  std::vector<uint8_t> read = Call(client::Request(rec::kReadCertificate, which));
  ASSERT_EQ(StatusOf(read), kOk);
  rec::CertificateOut out;
  std::memcpy(&out, read.data() + 544, sizeof out);
  ASSERT_GT(out.length, 0u);

  rec::CertificateData cert{};
  std::strcpy(cert.name, "NO SUCH CONTAINER");
  cert.keySpec = kKeySpecSignature;
  std::memcpy(cert.cert, out.cert, out.length);
  cert.certLength = out.length;
  EXPECT_EQ(StatusOf(Call(client::Request(rec::kWriteCertificate, cert))), kScardNoKeyContainer);
  EXPECT_EQ(counting_.rebuilds.load(), 0);
  std::strcpy(cert.name, emu::kRsaContainerName);
  std::vector<uint8_t> a = Call(client::Request(rec::kWriteCertificate, cert));
  EXPECT_EQ(a.size(), 544u);
  EXPECT_EQ(StatusOf(a), kOk);
  EXPECT_EQ(counting_.rebuilds.load(), 1);
}

TEST_F(DispatcherEmulatedTest, KeyListAnswerCarriesTheKeysOwnTexts) {
  std::vector<uint8_t> a = Call(client::Request(rec::kEnumKeys, rec::ListQuery{0, 0}));
  ASSERT_EQ(StatusOf(a), kOk);
  rec::KeyListInfo info;
  std::memcpy(&info, a.data() + 544, sizeof info);
  EXPECT_STREQ(info.label, kEmuLabel);
  EXPECT_EQ(KeyIdToDevicePath(info.keyId), path_);
  EXPECT_NE(info.serial[0], '\0');

  std::vector<uint8_t> r = Call(client::Request(rec::kGetRandom, rec::RandomLength{32}));
  ASSERT_EQ(StatusOf(r), kOk);
  rec::Data256 random;
  std::memcpy(&random, r.data() + 544, sizeof random);
  EXPECT_EQ(random.length, 32u);
}

TEST_F(DispatcherEmulatedTest, PinCipherKeyBeyondOneProtectedWriteIsRefusedBeforeAnythingIsWritten) {
  rec::PinCipherKey body{};
  std::strcpy(body.name, keyops::kPinKeysetName);
  for (size_t i = 0; i < sizeof body.modulus; ++i) body.modulus[i] = static_cast<uint8_t>(i * 7 + 1);
  body.exponent = 65537;

  // Length and exponent before the modulus make one protected write of at most 239 bytes.
  const std::string untouched = StateText();
  const size_t reports = reports_.written();
  body.bits = 232 * 8;
  EXPECT_EQ(StatusOf(Call(client::Request(rec::kSetPinCipherKey, body))), kScardInvalidValue);
  EXPECT_EQ(reports_.written(), reports);
  // Compared whole but not printed: the state holds the key's secrets.
  EXPECT_TRUE(StateText() == untouched) << "the refused request changed what the key keeps";
  EXPECT_EQ(StatusOf(Call(client::Request(rec::kGetPinInfo))), kOk);

  body.bits = 231 * 8;
  ASSERT_EQ(StatusOf(Call(client::Request(rec::kSetPinCipherKey, body))), kOk);
  emu::KeyState state;
  std::string error;
  ASSERT_TRUE(emu::LoadStateFile(dir_ + "/keyops.key", state, error)) << error;
  const ByteBuffer& blob = state.files.at(emu::PinKeysetPublicOf(0)).data;
  ASSERT_GE(blob.size(), 8u + 231u);
  EXPECT_EQ(ByteBuffer(blob.begin(), blob.begin() + 8), (ByteBuffer{0, 0, 0, 231 + 4, 0, 1, 0, 1}));
  EXPECT_EQ(ByteBuffer(blob.begin() + 8, blob.begin() + 8 + 231), ByteBuffer(body.modulus, body.modulus + 231));
}

}  // namespace
}  // namespace qx::test
