#pragma once
// The records that client processes and the manager exchange: the request header, the request body
// of each request code and the answer body. Little-endian, packed, no padding. Header-only, so that
// the client library shares the layouts without linking the manager.
#include <cstddef>
#include <cstdint>

namespace qx::rec {

inline constexpr size_t kHeaderSize = 540;
inline constexpr size_t kStatusOffset = 540;
inline constexpr size_t kAnswerBodyOffset = 544;
inline constexpr size_t kMaxRequest = 3000;
inline constexpr size_t kAnswerCapacity = 3000;
inline constexpr size_t kNameField = 260;
// The manager's message window, which every client looks up by this title.
inline constexpr char kHostWindowTitle[] = "TAVO_QXUKEY_HOST_WINDOW";
// Characters of the reply window class before the session number.
inline constexpr size_t kSessionOffsetInClass = 17;

// Dispatch results, sent as the reply's wParam.
inline constexpr uint32_t kDispatchRan = 0;
inline constexpr uint32_t kDispatchNoKey = 1;
inline constexpr uint32_t kDispatchReserved = 9;

enum Code : uint8_t {
  kHello = 0x01,
  kGetPinInfo = 0x02,
  kVerifyPin = 0x03,
  kChangePin = 0x04,
  kCreateContainer = 0x05,
  kDeleteContainer = 0x06,
  kEnumContainers = 0x07,
  kGenRsaKeyPair = 0x08,
  kExportRsaPublicKey = 0x0A,
  kWriteCertificate = 0x0B,
  kReadCertificate = 0x0C,
  kRsaPublicEncrypt = 0x0D,
  kRsaPrivateDecrypt = 0x0E,
  kRsaVerify = 0x0F,
  kRsaSign = 0x10,
  kSendInstruction52 = 0x11,
  kLoadBlocks = 0x12,
  kSendInstruction52Mode4 = 0x13,
  kReadKeyState = 0x14,
  kWaitKeyIdleData = 0x15,
  kSetPinCipherKey = 0x16,
  kWaitKeyIdle = 0x17,
  kEnumKeys = 0x20,
  kPing = 0x21,
  kReserveKey = 0x22,
  kReleaseKey = 0x23,
  kSendInstruction0A = 0x24,
  kGetRandom = 0x25,
  kGenEccKeyPair = 0x26,
  kExportEccPublicKey = 0x27,
  kImportEccKeyPair = 0x28,
  kEccVerify = 0x29,
  kEccSign = 0x30,
  kSymmetricCrypt = 0x31,
  kEccEncrypt = 0x32,
  kEccDecrypt = 0x33,
  kShowTransaction = 0x34,
  kShowTextLine = 0x35,
  kWriteKeyRecord = 0x36,
  kReadKeyData = 0x37,
};

#pragma pack(push, 1)

struct RequestHeader {
  uint8_t code;
  uint8_t unused1[3];
  uint32_t tag;
  uint8_t unused2[8];
  char replyClass[kNameField];
  char keyId[kNameField];
  uint8_t unused3[4];
};

// ---- request bodies ----

struct PinBlock {
  uint8_t pin[52];
  uint32_t length;
};
struct PinChange {
  PinBlock oldPin;
  PinBlock newPin;
};
struct ContainerName {
  char name[kNameField];
};
struct ListQuery {
  uint32_t mode;
  uint32_t index;
};
struct RsaKeyGen {
  char name[kNameField];
  uint32_t keySpec;
  uint32_t bits;
  uint32_t unused;
};
struct ContainerKey {
  char name[kNameField];
  uint32_t keySpec;
};
struct EccKeyGen {
  char name[kNameField];
  uint32_t keySpec;
  uint32_t unused;
};
struct CertificateData {
  char name[kNameField];
  uint32_t keySpec;
  uint8_t cert[2000];
  uint32_t certLength;
};
struct RsaData {
  char name[kNameField];
  uint32_t keySpec;
  uint8_t data[512];
  uint32_t length;
};
struct BlockText {
  char text[70];
};
struct LargeData {
  uint8_t data[2276];
};
struct PinCipherKey {
  char name[kNameField];
  uint32_t unused;
  uint8_t modulus[500];
  uint32_t bits;
  uint32_t exponent;
};
struct MediumData {
  uint8_t data[1268];
};
struct RandomLength {
  uint32_t length;
};
struct EccKeyPair {
  char name[kNameField];
  uint32_t keySpec;
  uint32_t unused;
  uint32_t bits;
  uint8_t x[32];
  uint8_t y[32];
  uint8_t d[32];
};
struct EccSignatureCheck {
  char name[kNameField];
  uint32_t keySpec;
  uint32_t bits;
  uint8_t digest[32];
  uint8_t r[32];
  uint8_t s[32];
};
struct EccData {
  char name[kNameField];
  uint32_t keySpec;
  uint8_t data[256];
  uint32_t length;
};
struct SymmetricJob {
  uint32_t selectorA;
  uint32_t selectorB;
  uint8_t key[16];
  uint32_t keyLength;
  uint8_t input[16];
  uint32_t inputLength;
};
struct EccCipherIn {
  char name[kNameField];
  uint32_t keySpec;
  uint32_t unused;
  uint8_t x[32];
  uint8_t y[32];
  uint8_t digest[32];
  uint32_t cipherLength;
  uint8_t cipher[512];
};
struct TransactionText {
  uint8_t data[2000];
  uint32_t length;
};
struct ScreenLine {
  uint8_t text[16];
  uint32_t length;
  uint32_t line;
};
struct KeyRecord {
  uint32_t f0, f1, f2, f3;
  uint32_t mode;
  char name[kNameField];
  uint32_t algSelector;
  uint32_t unused;
  uint16_t size;
  uint16_t unused2;
};
struct DataSelector {
  uint32_t selector;
};

// ---- answer bodies ----

struct ManagerToken {
  uint32_t token;
};
struct PinInfo {
  uint8_t unused[4];
  uint16_t info0;
  uint16_t triesLeft;
  uint8_t defaultPinChanged;  // 0 while the factory default PIN is in force
  uint8_t unused2;
};
struct TriesLeft {
  uint32_t tries;
};
struct ContainerInfo {
  char name[kNameField];
  uint8_t sigKey;
  uint8_t exKey;
  uint8_t sigCert;
  uint8_t exCert;
  uint32_t sigKeyLength;
  uint32_t exKeyLength;
  uint16_t sigAlg;
  uint16_t exAlg;
  uint32_t count;
};
struct RsaPublicKey {
  uint32_t bits;
  uint8_t modulus[256];
  uint32_t exponent;
};
struct CertificateOut {
  uint8_t cert[2000];
  uint32_t length;
};
struct RsaResult {
  uint8_t data[512];
  uint32_t length;
};
struct ByteResult {
  uint8_t value;
};
struct KeyListInfo {
  char label[kNameField];
  char keyId[kNameField];
  char serial[kNameField];
  uint32_t count;
};
struct EccPoint {
  uint32_t bits;
  uint8_t first[32];
  uint8_t second[32];
};
struct Block16 {
  uint8_t out[16];
  uint32_t length;
};
struct EccCipher {
  uint32_t bits;
  uint8_t x[32];
  uint8_t y[32];
  uint8_t digest[32];
  uint32_t cipherLength;
  uint8_t cipher[512];
};
struct Data256 {
  uint8_t data[256];
  uint32_t length;
};
struct Data260 {
  uint8_t data[260];
  uint32_t length;
};

#pragma pack(pop)

// The smallest request that holds the header and the body.
template <typename Body>
inline constexpr size_t kMinRequest = kHeaderSize + sizeof(Body);

// The answer record of a body, or of a code without body.
template <typename Body>
inline constexpr size_t kAnswerSize = kAnswerBodyOffset + sizeof(Body);
inline constexpr size_t kAnswerSizeNoBody = kAnswerBodyOffset;

#define QX_PIN(type, size) static_assert(sizeof(type) == (size), #type " size")
#define QX_AT(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field " offset")

QX_PIN(RequestHeader, 540);
QX_AT(RequestHeader, tag, 4);
QX_AT(RequestHeader, replyClass, 16);
QX_AT(RequestHeader, keyId, 276);
QX_AT(RequestHeader, unused3, 536);

QX_PIN(PinBlock, 56);
QX_AT(PinBlock, length, 52);
QX_PIN(PinChange, 112);
QX_AT(PinChange, newPin, 56);
QX_PIN(ContainerName, 260);
QX_PIN(ListQuery, 8);
QX_AT(ListQuery, index, 4);
QX_PIN(RsaKeyGen, 272);
QX_AT(RsaKeyGen, keySpec, 260);
QX_AT(RsaKeyGen, bits, 264);
QX_PIN(ContainerKey, 264);
QX_AT(ContainerKey, keySpec, 260);
QX_PIN(EccKeyGen, 268);
QX_PIN(CertificateData, 2268);
QX_AT(CertificateData, cert, 264);
QX_AT(CertificateData, certLength, 2264);
QX_PIN(RsaData, 780);
QX_AT(RsaData, data, 264);
QX_AT(RsaData, length, 776);
QX_PIN(BlockText, 70);
QX_PIN(LargeData, 2276);
QX_PIN(PinCipherKey, 772);
QX_AT(PinCipherKey, modulus, 264);
QX_AT(PinCipherKey, bits, 764);
QX_AT(PinCipherKey, exponent, 768);
QX_PIN(MediumData, 1268);
QX_PIN(RandomLength, 4);
QX_PIN(EccKeyPair, 368);
QX_AT(EccKeyPair, bits, 268);
QX_AT(EccKeyPair, x, 272);
QX_AT(EccKeyPair, y, 304);
QX_AT(EccKeyPair, d, 336);
QX_PIN(EccSignatureCheck, 364);
QX_AT(EccSignatureCheck, bits, 264);
QX_AT(EccSignatureCheck, digest, 268);
QX_AT(EccSignatureCheck, r, 300);
QX_AT(EccSignatureCheck, s, 332);
QX_PIN(EccData, 524);
QX_AT(EccData, data, 264);
QX_AT(EccData, length, 520);
QX_PIN(SymmetricJob, 48);
QX_AT(SymmetricJob, key, 8);
QX_AT(SymmetricJob, keyLength, 24);
QX_AT(SymmetricJob, input, 28);
QX_AT(SymmetricJob, inputLength, 44);
QX_PIN(EccCipherIn, 880);
QX_AT(EccCipherIn, x, 268);
QX_AT(EccCipherIn, y, 300);
QX_AT(EccCipherIn, digest, 332);
QX_AT(EccCipherIn, cipherLength, 364);
QX_AT(EccCipherIn, cipher, 368);
QX_PIN(TransactionText, 2004);
QX_AT(TransactionText, length, 2000);
QX_PIN(ScreenLine, 24);
QX_AT(ScreenLine, length, 16);
QX_AT(ScreenLine, line, 20);
QX_PIN(KeyRecord, 292);
QX_AT(KeyRecord, mode, 16);
QX_AT(KeyRecord, name, 20);
QX_AT(KeyRecord, algSelector, 280);
QX_AT(KeyRecord, size, 288);
QX_PIN(DataSelector, 4);

QX_PIN(ManagerToken, 4);
QX_PIN(PinInfo, 10);
QX_AT(PinInfo, info0, 4);
QX_AT(PinInfo, triesLeft, 6);
QX_AT(PinInfo, defaultPinChanged, 8);
QX_PIN(TriesLeft, 4);
QX_PIN(ContainerInfo, 280);
QX_AT(ContainerInfo, sigKey, 260);
QX_AT(ContainerInfo, exCert, 263);
QX_AT(ContainerInfo, sigKeyLength, 264);
QX_AT(ContainerInfo, exKeyLength, 268);
QX_AT(ContainerInfo, sigAlg, 272);
QX_AT(ContainerInfo, exAlg, 274);
QX_AT(ContainerInfo, count, 276);
QX_PIN(RsaPublicKey, 264);
QX_AT(RsaPublicKey, modulus, 4);
QX_AT(RsaPublicKey, exponent, 260);
QX_PIN(CertificateOut, 2004);
QX_AT(CertificateOut, length, 2000);
QX_PIN(RsaResult, 516);
QX_AT(RsaResult, length, 512);
QX_PIN(ByteResult, 1);
QX_PIN(KeyListInfo, 784);
QX_AT(KeyListInfo, keyId, 260);
QX_AT(KeyListInfo, serial, 520);
QX_AT(KeyListInfo, count, 780);
QX_PIN(EccPoint, 68);
QX_AT(EccPoint, first, 4);
QX_AT(EccPoint, second, 36);
QX_PIN(Block16, 20);
QX_AT(Block16, length, 16);
QX_PIN(EccCipher, 616);
QX_AT(EccCipher, x, 4);
QX_AT(EccCipher, y, 36);
QX_AT(EccCipher, digest, 68);
QX_AT(EccCipher, cipherLength, 100);
QX_AT(EccCipher, cipher, 104);
QX_PIN(Data256, 260);
QX_AT(Data256, length, 256);
QX_PIN(Data260, 264);
QX_AT(Data260, length, 260);

static_assert(kMinRequest<ContainerKey> == 804);
static_assert(kMinRequest<RsaData> == 1320);
static_assert(kMinRequest<LargeData> == 2816);
static_assert(kAnswerSize<CertificateOut> == 2548 && kAnswerSize<CertificateOut> <= kAnswerCapacity);

#undef QX_PIN
#undef QX_AT

// The records travel little-endian; this build only runs where that is the native order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian");

}  // namespace qx::rec
