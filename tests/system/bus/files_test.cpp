// Files, records and caller-built commands through the host's command layer.
#include "tests/system/bus/key_bus.h"
#include "tests/system/bus/openssl_check.h"

namespace qxbus {
namespace {

using FilesOnBus = KeyOnBus;

TEST_F(FilesOnBus, DirectoriesRecordsNamesAndCertificatesReadBackAsTheKeyKeepsThem) {
  EXPECT_EQ(ReadKeyFile(kIndex, 0, 12), Hex("503204 503304 000000 506104"));

  struct Container {
    uint16_t dir;
    uint8_t record;
    const char* record12;
    const char* name;
    const char* commonName;
    bool rsa;
  };
  const Container containers[] = {
      {kSignatureDir, 1, "E8002400 5100 5200 5300 5400", "QXUKEY-RSA", "Key k1 Signature", true},
      {kExchangeDir, 1, "E800A400 5100 5210 5310 5410", "QXUKEY-RSA", "Key k1 Exchange", true},
      {kSignatureDir, 2, "E8003E00 5101 5201 5301 5401", "QXUKEY-SM2", "Key k1 SM2 Signature", false},
  };
  for (const Container& c : containers) {
    SCOPED_TRACE(c.commonName);
    const ByteBuffer rec = ReadKeyRecord(c.dir, c.record);
    ASSERT_EQ(qx::ToHex(rec), qx::ToHex(Hex(c.record12)));
    const ByteBuffer name = ReadKeyFile(static_cast<uint16_t>(rec[4] << 8 | rec[5]), 0, 256);
    EXPECT_STREQ(reinterpret_cast<const char*>(name.data()), c.name);
    // Certificates span many reads; the key's public key file must hold the certified key.
    const ByteBuffer der = ReadKeyFile(static_cast<uint16_t>(rec[10] << 8 | rec[11]), 0, 2048);
    ossl::Certificate cert = ossl::ParseCertificate(der);
    ASSERT_TRUE(cert.key) << qx::ToHex(ByteBuffer(der.begin(), der.begin() + std::min<size_t>(16, der.size())));
    EXPECT_EQ(cert.commonName, c.commonName);
    uint8_t pub[300];
    uint32_t n = 0;
    const uint16_t publicFile = static_cast<uint16_t>(rec[6] << 8 | rec[7]);
    if (c.rsa) {
      ASSERT_EQ(key_.ReadRsaPublicKey(publicFile, pub, &n), qx::kOk);
      EXPECT_EQ(ByteBuffer(pub + 4, pub + n), ossl::RsaModulus(cert.key.get()));
    } else {
      ASSERT_EQ(key_.ReadEccPublicKey(publicFile, pub, &n), qx::kOk);
      EXPECT_EQ(ByteBuffer(pub + 4, pub + n), ossl::EcPoint(cert.key.get()));
    }
  }
  // The slots left are empty.
  EXPECT_EQ(ReadKeyRecord(kSignatureDir, 3), Hex("00000000 5102 5202 5302 5402"));
}

TEST_F(FilesOnBus, FileFaultsGiveTheirStatusAndTheDeliveredLengthStaysUnset) {
  struct Case {
    const char* name;
    uint16_t file;
    std::function<Status(CUKey&, uint8_t*, uint32_t*)> call;
    Status status;
  };
  const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Case cases[] = {
      {"missing file", 0x1234, nullptr, qx::kScardFileNotFound},
      {"binary read of a record file", kSignatureDir,
       [](CUKey& k, uint8_t* o, uint32_t* n) { return k.ReadBinary(0, 12, o, n); }, 0x8034000A},
      {"record read of a binary file", kLabel, [](CUKey& k, uint8_t* o, uint32_t* n) { return k.ReadRecord(1, 12, o, n); },
       0x8034000A},
      {"private key file", 0x5300, [](CUKey& k, uint8_t* o, uint32_t* n) { return k.ReadBinary(0, 8, o, n); },
       qx::kScardSecurityViolation},
      {"directory", 0x5000, [](CUKey& k, uint8_t* o, uint32_t* n) { return k.ReadBinary(0, 8, o, n); },
       qx::kScardNotReady},
      {"read running past the end", kLabel, [](CUKey& k, uint8_t* o, uint32_t* n) { return k.ReadBinary(60, 8, o, n); },
       qx::kScardInvalidValue},
      {"record past the last", kSignatureDir,
       [](CUKey& k, uint8_t* o, uint32_t* n) { return k.ReadRecord(5, 12, o, n); }, qx::kScardUnexpected},
      {"binary write without authentication", kLabel,
       [&](CUKey& k, uint8_t*, uint32_t*) { return k.UpdateBinary(0, data, 4); }, qx::kScardSecurityViolation},
      {"record write without authentication", kSignatureDir,
       [&](CUKey& k, uint8_t*, uint32_t*) { return k.UpdateRecord(3, data, 12); }, qx::kScardSecurityViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status selected = key_.SelectFile(c.file);
    if (!c.call) {
      EXPECT_EQ(selected, c.status);
      continue;
    }
    ASSERT_EQ(selected, qx::kOk);
    uint8_t out[16];
    uint32_t n = 0xDEAD;
    EXPECT_EQ(c.call(key_, out, &n), c.status);
    EXPECT_EQ(n, 0xDEADu);
  }
  EXPECT_EQ(Field("label"), "Key k1");
}

TEST_F(FilesOnBus, AuthenticatedWritesOfBinariesAndRecordsAreKept) {
  ASSERT_EQ(key_.ExternalAuthenticate(), qx::kOk);
  EXPECT_EQ(Field("authenticated"), "true");

  const std::string label = "Written on the bus";
  ASSERT_EQ(key_.SelectFile(kLabel), qx::kOk);
  ASSERT_EQ(key_.UpdateBinary(0, U8(label.c_str()), static_cast<uint8_t>(label.size() + 1)), qx::kOk);
  EXPECT_EQ(ReadKeyFile(kLabel, 0, label.size()), Bytes(label));
  EXPECT_EQ(Field("label"), label);

  const ByteBuffer record = Hex("08003E00 5102 5202 5302 5402");
  ASSERT_EQ(key_.SelectFile(kSignatureDir), qx::kOk);
  ASSERT_EQ(key_.UpdateRecord(3, record.data(), 12), qx::kOk);
  EXPECT_EQ(key_.UpdateRecord(3, record.data(), 11), qx::kScardInvalidValue);
  EXPECT_EQ(ReadKeyRecord(kSignatureDir, 3), record);

  // What the key keeps survives pulling it: the server loads the state file afresh on plugging.
  ASSERT_EQ(Emu({"unplug", kName}).exit, 0);
  ASSERT_EQ(Emu({"plug", kName}).exit, 0);
  ASSERT_TRUE(qxtest::Eventually([&] { return OpenKey(); }));
  EXPECT_EQ(ReadKeyRecord(kSignatureDir, 3), record);
  EXPECT_EQ(ReadKeyFile(kLabel, 0, label.size()), Bytes(label));
  EXPECT_EQ(Field("authenticated"), "false");
}

TEST_F(FilesOnBus, TransmitSendsTheCallersBytesAndReportsOnlyTheirStatus) {
  EXPECT_EQ(key_.Transmit(Hex("00A4020002 5004").data(), 7), qx::kOk);
  // The selection made by the raw command is the key's: a plain read now reads the label.
  uint8_t label[6];
  uint32_t n = 0;
  ASSERT_EQ(key_.ReadBinary(0, 6, label, &n), qx::kOk);
  EXPECT_EQ(ByteBuffer(label, label + n), Bytes("Key k1"));

  struct Case {
    const char* name;
    ByteBuffer command;
    Status status;
  };
  const Case cases[] = {
      {"wrong PIN", Hex("0020010104 30303030"), qx::kScardInvalidChv},
      {"unknown instruction", Hex("80CC000000"), qx::kScardUnexpected},
      {"unknown class", Hex("A0A4000002 5004"), qx::kScardUnexpected},
      {"missing file", Hex("00A4020002 1234"), qx::kScardFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_.Transmit(c.command.data(), static_cast<uint32_t>(c.command.size())), c.status);
  }
  EXPECT_EQ(Field("tries_left"), "5");
  // Longer than one frame: refused by the command, and the key stays usable.
  const ByteBuffer tooLong(256, 0x00);
  for (uint32_t length : {254u, 256u}) EXPECT_EQ(key_.Transmit(tooLong.data(), length), qx::kScardInvalidValue);
  EXPECT_TRUE(hid_.IsOpen());
  EXPECT_EQ(key_.Transmit(Hex("00A4020002 5004").data(), 7), qx::kOk);
}

}  // namespace
}  // namespace qxbus
