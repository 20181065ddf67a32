// The key's asymmetric and symmetric commands.
#include <cstring>

#include "emulator/asym_keys.h"
#include "emulator/card.h"

namespace qx::emu {
namespace {

// Big-endian readers; the callers check the data length first.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t U32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Appends v as 4 big-endian bytes, e.g. 256 gives 00 00 01 00.
void Put32(ByteBuffer& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint16_t kPsoSign = 0x9E9A;
constexpr uint16_t kPsoDecipher = 0x8086;
constexpr uint16_t kPsoEncipher = 0x8680;
constexpr uint16_t kPsoVerify = 0x00A8;
// Caps the input gathered over all parts of one chained PSO.
constexpr size_t kMaxPsoInput = 1024;
constexpr size_t kMaxSymmetricInput = 512;

// SM2 blobs begin with a 4-byte bit count of 256; a public blob may sit at the start of a larger
// file, while a private one must have the exact size.
bool IsSm2Public(const ByteBuffer& b) { return b.size() >= kSm2PublicBlob && U32(b.data()) == 256; }
bool IsSm2Private(const ByteBuffer& b) { return b.size() == kSm2PrivateBlob && U32(b.data()) == 256; }

}  // namespace

// Finds a file by identifier, whatever file is selected; on failure sw says whether it is missing
// or of the wrong kind.
EmuFile* Card::KeyFile(uint16_t id, FileKind kind, uint16_t& sw) {
  auto it = state_.files.find(id);
  if (it == state_.files.end()) {
    sw = kSwFileNotFound;
    return nullptr;
  }
  if (it->second.kind != kind) {
    sw = kSwIncompatibleFile;
    return nullptr;
  }
  return &it->second;
}

// RSA ---------------------------------------------------------------------------------------------

Response Card::GenerateRsa(const Apdu& a) {
  // The data is the public file id, the private file id and a size code in byte 4. No key is made
  // here: the job is stored, the wait is set, and the caller finishes with FinishGenerate.
  if (a.lc != 5) return Sw(kSwWrongLength);
  if (!pinVerified_) return Sw(kSwSecurity);
  int bits = 0;
  switch (a.data[4]) {
    case 0x01: bits = 512; break;
    case 0x02: bits = 1024; break;
    case 0x03: bits = 2048; break;
    default: return Sw(kSwBadData);
  }
  uint16_t sw = kSwOk;
  if (!KeyFile(U16(a.data), FileKind::kPublicKey, sw) || !KeyFile(U16(a.data + 2), FileKind::kPrivateKey, sw))
    return Sw(sw);
  job_ = GenerateJob{bits, U16(a.data), U16(a.data + 2)};
  wait_ = Wait::kGenerateRsa;
  return Sw(kSwOk);
}

Response Card::FinishGenerate(bool ok, const ByteBuffer& publicBlob, const ByteBuffer& privateDer) {
  // The wait ends whatever the outcome; both files are looked up again by the ids stored in job_.
  wait_ = Wait::kNone;
  uint16_t sw = kSwOk;
  EmuFile* pub = KeyFile(job_.publicFile, FileKind::kPublicKey, sw);
  EmuFile* priv = KeyFile(job_.privateFile, FileKind::kPrivateKey, sw);
  if (!pub || !priv) return Sw(sw);
  // A public blob larger than its file is refused, and a smaller one is padded with zeros; the
  // private file takes the DER's own size.
  if (!ok || publicBlob.size() > pub->data.size()) return Sw(kSwMemory);
  std::fill(pub->data.begin(), pub->data.end(), 0);
  std::memcpy(pub->data.data(), publicBlob.data(), publicBlob.size());
  Wipe(priv->data.data(), priv->data.size());
  priv->data = privateDer;
  dirty_ = true;
  return Sw(kSwOk);
}

Response Card::ExportRsa(const Apdu& a) {
  if (a.lc) return Sw(kSwWrongLength);
  uint16_t sw = kSwOk;
  EmuFile* f = KeyFile(static_cast<uint16_t>((a.p1 << 8) | a.p2), FileKind::kPublicKey, sw);
  if (!f) return Sw(sw);
  ByteBuffer modulus;
  if (!RsaBlobModulus(f->data, modulus)) return Sw(0x6A88);
  Response r;
  // The modulus size goes first in bits, e.g. a 128-byte modulus gives 00 00 04 00.
  Put32(r.data, static_cast<uint32_t>(modulus.size() * 8));
  r.data.insert(r.data.end(), modulus.begin(), modulus.end());
  return r;
}

Response Card::Pso(const Apdu& a) {
  const uint16_t op = static_cast<uint16_t>((a.p1 << 8) | a.p2);
  if (op != kPsoSign && op != kPsoDecipher && op != kPsoEncipher && op != kPsoVerify) {
    chain_.active = false;
    return Sw(kSwBadP1P2);
  }
  // The data is a 2-byte key file, a flag and 1 to 128 input bytes; every error path here ends the
  // chain.
  if (a.lc < 4 || a.lc > 3 + 128) {
    chain_.active = false;
    return Sw(kSwWrongLength);
  }
  const uint16_t keyFile = U16(a.data);
  const uint8_t flag = a.data[2];
  if (flag > 1) {
    chain_.active = false;
    return Sw(kSwBadData);
  }
  // A part with a different operation or key file starts a new chain and drops what was gathered.
  if (!chain_.active || chain_.op != op || chain_.keyFile != keyFile) {
    chain_ = Chain{true, op, keyFile, {}};
  }
  if (chain_.input.size() + a.lc - 3 > kMaxPsoInput) {
    chain_ = Chain{};
    return Sw(kSwWrongLength);
  }
  chain_.input.insert(chain_.input.end(), a.data + 3, a.data + a.lc);
  // Flag 0 means more parts follow and is answered with OK alone; flag 1 runs the operation on all
  // the input.
  if (flag == 0) return Sw(kSwOk);
  ByteBuffer input;
  // The input is moved out and the chain cleared before running, so no chain survives a failed
  // operation.
  input.swap(chain_.input);
  chain_ = Chain{};
  Response r = RunPso(op, keyFile, input);
  Wipe(input.data(), input.size());
  return r;
}

Response Card::RunPso(uint16_t op, uint16_t keyFile, const ByteBuffer& in) {
  uint16_t sw = kSwOk;
  Response r;
  if (op == kPsoSign || op == kPsoDecipher) {
    EmuFile* f = KeyFile(keyFile, FileKind::kPrivateKey, sw);
    if (!f) return Sw(sw);
    // The file checks come before the PIN check, so a wrong file is reported even without a
    // verified PIN.
    if (!pinVerified_) return Sw(kSwSecurity);
    // Empty private files and SM2 private blobs are refused for RSA.
    if (f->data.empty() || IsSm2Private(f->data)) return Sw(0x6A88);
    if (op == kPsoSign) {
      if (!RsaSign(f->data, in, r.data)) return Sw(kSwWrongLength);
      // A signature uses up the verified PIN.
      pinVerified_ = false;
    } else if (!RsaDecrypt(f->data, in, r.data)) {
      return Sw(kSwBadData);
    }
    return r;
  }
  // Encipher and verify use the public file and need no PIN.
  EmuFile* f = KeyFile(keyFile, FileKind::kPublicKey, sw);
  if (!f) return Sw(sw);
  ByteBuffer modulus;
  // The modulus is only taken to confirm that the file holds an RSA key.
  if (!RsaBlobModulus(f->data, modulus)) return Sw(0x6A88);
  if (op == kPsoEncipher) {
    if (!RsaEncrypt(f->data, in, r.data)) return Sw(kSwWrongLength);
  } else if (!RsaRecover(f->data, in, r.data)) {
    return Sw(kSwBadData);
  }
  return r;
}

// SM2 ---------------------------------------------------------------------------------------------

Response Card::GenerateSm2(const Apdu& a) {
  if (a.lc != 4) return Sw(kSwWrongLength);
  if (!pinVerified_) return Sw(kSwSecurity);
  uint16_t sw = kSwOk;
  EmuFile* pub = KeyFile(U16(a.data), FileKind::kPublicKey, sw);
  // The private file is looked up only when the public one was found, so sw keeps the first
  // failure.
  EmuFile* priv = pub ? KeyFile(U16(a.data + 2), FileKind::kPrivateKey, sw) : nullptr;
  if (!pub || !priv) return Sw(sw);
  ByteBuffer pubBlob, privBlob;
  // Unlike RSA, SM2 generation runs at once, within the command.
  if (!Sm2Generate(pubBlob, privBlob) || pubBlob.size() > pub->data.size()) return Sw(kSwMemory);
  std::fill(pub->data.begin(), pub->data.end(), 0);
  std::memcpy(pub->data.data(), pubBlob.data(), pubBlob.size());
  Wipe(priv->data.data(), priv->data.size());
  priv->data = privBlob;
  Wipe(privBlob.data(), privBlob.size());
  dirty_ = true;
  return Sw(kSwOk);
}

Response Card::WriteSm2(const Apdu& a) {
  // Writing an SM2 key needs external authentication but no PIN; P1 and P2 name the target file.
  if (!authenticated_) return Sw(kSwSecurity);
  const uint16_t id = static_cast<uint16_t>((a.p1 << 8) | a.p2);
  auto it = state_.files.find(id);
  if (it == state_.files.end()) return Sw(kSwFileNotFound);
  EmuFile& f = it->second;
  ByteBuffer blob(a.data, a.data + a.lc);
  if (f.kind == FileKind::kPublicKey) {
    if (blob.size() != kSm2PublicBlob || !IsSm2Public(blob)) return Sw(kSwBadData);
    std::fill(f.data.begin(), f.data.end(), 0);
    std::memcpy(f.data.data(), blob.data(), blob.size());
  } else if (f.kind == FileKind::kPrivateKey) {
    ByteBuffer check;
    // A private blob is accepted only when a public key can be derived from it.
    if (!IsSm2Private(blob) || !Sm2PublicOf(blob, check)) {
      Wipe(blob.data(), blob.size());
      return Sw(kSwBadData);
    }
    Wipe(f.data.data(), f.data.size());
    f.data = blob;
  } else {
    return Sw(kSwIncompatibleFile);
  }
  Wipe(blob.data(), blob.size());
  dirty_ = true;
  return Sw(kSwOk);
}

Response Card::ExportSm2(const Apdu& a) {
  if (a.lc) return Sw(kSwWrongLength);
  uint16_t sw = kSwOk;
  EmuFile* f = KeyFile(static_cast<uint16_t>((a.p1 << 8) | a.p2), FileKind::kPublicKey, sw);
  if (!f) return Sw(sw);
  if (!IsSm2Public(f->data)) return Sw(0x6A88);
  // Only the first kSm2PublicBlob bytes are returned, so the zero padding is left out.
  return Response{ByteBuffer(f->data.begin(), f->data.begin() + kSm2PublicBlob), kSwOk};
}

Response Card::SignSm2(const Apdu& a) {
  // key file, 00, the 32-byte digest
  if (a.lc != 3 + 32) return Sw(kSwWrongLength);
  uint16_t sw = kSwOk;
  EmuFile* f = KeyFile(U16(a.data), FileKind::kPrivateKey, sw);
  if (!f) return Sw(sw);
  if (!pinVerified_) return Sw(kSwSecurity);
  if (!IsSm2Private(f->data)) return Sw(0x6A88);
  ByteBuffer rs;
  if (!Sm2SignDigest(f->data, a.data + 3, 32, rs)) return Sw(kSwMemory);
  // Like an RSA signature, an SM2 signature uses up the verified PIN.
  pinVerified_ = false;
  Response r;
  Put32(r.data, 256);
  r.data.insert(r.data.end(), rs.begin(), rs.end());
  return r;
}

Response Card::VerifySm2(const Apdu& a) {
  // key file, bit count, digest length, digest, r, s
  if (a.lc != 2 + 4 + 4 + 32 + 64) return Sw(kSwWrongLength);
  // The bit count must be 256 and the digest length 32, i.e. 00 00 01 00 00 00 00 20 after the
  // file id.
  if (U32(a.data + 2) != 256 || U32(a.data + 6) != 32) return Sw(kSwBadData);
  uint16_t sw = kSwOk;
  EmuFile* f = KeyFile(U16(a.data), FileKind::kPublicKey, sw);
  if (!f) return Sw(sw);
  if (!IsSm2Public(f->data)) return Sw(0x6A88);
  const uint8_t* digest = a.data + 10;
  // r and s are 32 bytes each after the digest; a negative result is reported as bad data, 0 as a
  // bad signature.
  int v = Sm2VerifyDigest(f->data, digest, 32, digest + 32, digest + 64);
  if (v < 0) return Sw(kSwBadData);
  return Sw(v == 1 ? kSwOk : kSwSignatureBad);
}

Response Card::EncryptSm2(const Apdu& a) {
  // key file, 4-byte length n, n bytes
  if (a.lc < 7) return Sw(kSwWrongLength);
  // n must equal the bytes after the 6-byte head, e.g. lc 38 needs n = 32; lc of at least 7 makes
  // the input at least 1 byte.
  uint32_t n = U32(a.data + 2);
  if (n != a.lc - 6) return Sw(kSwWrongLength);
  uint16_t sw = kSwOk;
  EmuFile* f = KeyFile(U16(a.data), FileKind::kPublicKey, sw);
  if (!f) return Sw(sw);
  if (!IsSm2Public(f->data)) return Sw(0x6A88);
  ByteBuffer c1, c3, c2;
  if (!Sm2Encrypt(f->data, ByteBuffer(a.data + 6, a.data + a.lc), c1, c3, c2)) return Sw(kSwMemory);
  Response r;
  // The answer is the plaintext length, C1, C3, the length of C2 and then C2.
  Put32(r.data, n);
  r.data.insert(r.data.end(), c1.begin(), c1.end());
  r.data.insert(r.data.end(), c3.begin(), c3.end());
  Put32(r.data, static_cast<uint32_t>(c2.size()));
  r.data.insert(r.data.end(), c2.begin(), c2.end());
  return r;
}

Response Card::DecryptSm2(const Apdu& a) {
  // key file, 00 00 01 00, C1 (64), C3 (32), 4-byte length of C2, C2
  constexpr size_t kHead = 2 + 4 + 64 + 32 + 4;
  // At least one C2 byte must follow the 106-byte head.
  if (a.lc <= kHead) return Sw(kSwWrongLength);
  uint32_t n = U32(a.data + kHead - 4);
  if (n != a.lc - kHead) return Sw(kSwWrongLength);
  uint16_t sw = kSwOk;
  EmuFile* f = KeyFile(U16(a.data), FileKind::kPrivateKey, sw);
  if (!f) return Sw(sw);
  if (!pinVerified_) return Sw(kSwSecurity);
  if (!IsSm2Private(f->data)) return Sw(0x6A88);
  // C1 starts after the file id and the 4 fixed bytes, which are not checked; C3 follows C1.
  const uint8_t* c1 = a.data + 6;
  ByteBuffer plain;
  if (!Sm2Decrypt(f->data, ByteBuffer(c1, c1 + 64), ByteBuffer(c1 + 64, c1 + 96), ByteBuffer(a.data + kHead, a.data + a.lc),
                  plain))
    return Sw(kSwBadData);
  Response r;
  Put32(r.data, static_cast<uint32_t>(plain.size()));
  r.data.insert(r.data.end(), plain.begin(), plain.end());
  Wipe(plain.data(), plain.size());
  return r;
}

// Symmetric ---------------------------------------------------------------------------------------

Response Card::Symmetric(const Apdu& a) {
  // algorithm (01 DES, 02 triple DES), direction (01 encrypt, 02 decrypt), key length, key,
  // 2-byte input length, input; ECB without padding.
  if (a.lc < 3) return Sw(kSwWrongLength);
  const uint8_t alg = a.data[0];
  const uint8_t dir = a.data[1];
  const size_t keyLen = a.data[2];
  if ((alg != 0x01 && alg != 0x02) || (dir != 0x01 && dir != 0x02)) return Sw(kSwBadData);
  // DES takes an 8-byte key and triple DES a 16-byte one; the lc check keeps the 2-byte input
  // length inside the data.
  if (keyLen != (alg == 0x01 ? 8u : 16u) || a.lc < 3 + keyLen + 2) return Sw(kSwWrongLength);
  const uint8_t* key = a.data + 3;
  size_t n = U16(a.data + 3 + keyLen);
  // The input must fill the data exactly and be a non-zero multiple of 8, up to 512 bytes, e.g.
  // triple DES with 16 input bytes needs lc 5 + 16 + 16 = 37.
  if (a.lc != 5 + keyLen + n || n == 0 || n % 8 != 0 || n > kMaxSymmetricInput) return Sw(kSwWrongLength);
  const uint8_t* in = a.data + 5 + keyLen;
  Response r;
  r.data.assign(n, 0);
  bool ok;
  if (alg == 0x01) {
    // Direction 01 encrypts and 02 decrypts.
    ok = DesEcb(key, dir == 0x01, in, n, r.data.data());
  } else {
    Key16 k;
    std::memcpy(k.data(), key, 16);
    ok = TdesEcb(k, dir == 0x01, in, n, r.data.data());
    Wipe(k.data(), k.size());
  }
  return ok ? r : Sw(kSwMemory);
}

}  // namespace qx::emu
