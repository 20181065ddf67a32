// The request codes of the key's cryptography: RSA, SM2, the symmetric block and random bytes.
#include "broker/op_table.h"
#include "keys/key_operations.h"

namespace qx::ops {
namespace {

using namespace rec;

using RsaOp = Status (*)(CKeyContext&, const char*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);

template <RsaOp Op>
Status Rsa(CKeyContext& ctx, RsaData& b, RsaResult& out) {
  return Op(ctx, Text(b.name).s, b.keySpec, b.data, b.length, out.data, keyops::kRsaOutputCapacity, &out.length);
}

// The private key's operations, for the client that asks.
template <auto Op>
Status RsaPrivate(CKeyContext& ctx, const Requester& who, RsaData& b, RsaResult& out) {
  return Op(ctx, Text(b.name).s, b.keySpec, b.data, b.length, out.data, keyops::kRsaOutputCapacity, &out.length, who);
}

Status NoValidLength(CKeyContext&, Data256&) { return kScardInvalidValue; }

Status GetRandom(CKeyContext& ctx, RandomLength& b, Data256& out) {
  return keyops::GetRandom(ctx, b.length, out.data, sizeof out.data, &out.length);
}

// A request without its length gets the answer of a length out of range, not a short-body refusal.
void GetRandomRow(const Call& c) {
  if (c.count < kMinRequest<RandomLength>)
    Run<None, Data256, NoValidLength>(c);
  else
    Run<RandomLength, Data256, GetRandom>(c);
}

Status GenEccKeyPair(CKeyContext& ctx, const Requester& who, EccKeyGen& b) {
  return keyops::GenEccKeyPair(ctx, Text(b.name).s, b.keySpec, who);
}

Status ExportEccPublicKey(CKeyContext& ctx, ContainerKey& b, EccPoint& out) {
  return keyops::ExportEccPublicKey(ctx, Text(b.name).s, b.keySpec, &out);
}

Status ImportEccKeyPair(CKeyContext& ctx, EccKeyPair& b) {
  return keyops::ImportEccKeyPair(ctx, Text(b.name).s, b.keySpec, b.bits, b.x, b.y, b.d);
}

Status EccVerify(CKeyContext& ctx, EccSignatureCheck& b, ByteResult& out) {
  return keyops::EccVerify(ctx, Text(b.name).s, b.keySpec, b.bits, b.digest, b.r, b.s, &out.value);
}

Status EccSign(CKeyContext& ctx, const Requester& who, EccData& b, EccPoint& out) {
  return keyops::EccSign(ctx, Text(b.name).s, b.keySpec, b.data, b.length, &out, who);
}

Status SymmetricCrypt(CKeyContext& ctx, SymmetricJob& b, Block16& out) {
  uint8_t result[keyops::kSymmetricOutputCapacity] = {};
  uint32_t n = 0;
  Status st = keyops::SymmetricCrypt(ctx, b.selectorA, b.selectorB, b.key, b.keyLength, b.input, b.inputLength, result,
                                     sizeof result, &n);
  // A block of at most 16 bytes in gives at most 16 out; anything longer is not a valid answer.
  if (st == kOk && n > sizeof out.out) st = kScardUnexpected;
  if (st == kOk) {
    std::memcpy(out.out, result, n);
    out.length = n;
  }
  Wipe(result, sizeof result);
  return st;
}

Status EccEncrypt(CKeyContext& ctx, EccData& b, EccCipher& out) {
  return keyops::EccEncrypt(ctx, Text(b.name).s, b.keySpec, b.data, b.length, &out);
}

Status EccDecrypt(CKeyContext& ctx, const Requester& who, EccCipherIn& b, Data256& out) {
  EccCipher in{};
  in.bits = 256;
  std::memcpy(in.x, b.x, sizeof in.x);
  std::memcpy(in.y, b.y, sizeof in.y);
  std::memcpy(in.digest, b.digest, sizeof in.digest);
  in.cipherLength = b.cipherLength;
  std::memcpy(in.cipher, b.cipher, sizeof in.cipher);
  Status st = keyops::EccDecrypt(ctx, Text(b.name).s, b.keySpec, in, out.data, sizeof out.data, &out.length, who);
  Wipe(&in, sizeof in);
  return st;
}

constexpr Row kRows[] = {
    MakeRow<RsaData, RsaResult, Rsa<keyops::RsaPublicEncrypt>>(kRsaPublicEncrypt),
    MakeRow<RsaData, RsaResult, RsaPrivate<keyops::RsaPrivateDecrypt>>(kRsaPrivateDecrypt),
    MakeRow<RsaData, RsaResult, Rsa<keyops::RsaVerify>>(kRsaVerify),
    MakeRow<RsaData, RsaResult, RsaPrivate<keyops::RsaSign>>(kRsaSign),
    MakeRow<RandomLength, Data256>(kGetRandom, GetRandomRow),
    MakeRow<EccKeyGen, None, GenEccKeyPair>(kGenEccKeyPair),
    MakeRow<ContainerKey, EccPoint, ExportEccPublicKey>(kExportEccPublicKey),
    MakeRow<EccKeyPair, None, ImportEccKeyPair>(kImportEccKeyPair),
    MakeRow<EccSignatureCheck, ByteResult, EccVerify>(kEccVerify),
    MakeRow<EccData, EccPoint, EccSign>(kEccSign),
    MakeRow<SymmetricJob, Block16, SymmetricCrypt>(kSymmetricCrypt),
    MakeRow<EccData, EccCipher, EccEncrypt>(kEccEncrypt),
    MakeRow<EccCipherIn, Data256, EccDecrypt>(kEccDecrypt),
};

}  // namespace

std::span<const Row> CryptoRows() { return kRows; }

}  // namespace qx::ops
