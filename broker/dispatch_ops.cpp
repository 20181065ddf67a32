#include "broker/dispatch_ops.h"

#include <cstring>

#include "keys/key_operations.h"
#include "broker/records.h"
#include "keys/ui.h"

namespace qx {
namespace {

using namespace rec;

// A text field as the operations take it: NUL-terminated even when the client filled the field.
template <size_t N>
struct Text {
  explicit Text(const char (&field)[N]) {
    std::memcpy(s, field, N);
    s[N] = '\0';
  }
  char s[N + 1];
};

class Runner {
 public:
  Runner(const uint8_t* request, size_t count, const RequestHeader& header, uint8_t* answer, uint32_t* length)
      : request_(request), count_(count), header_(header), answer_(answer), length_(length) {}

  // Body in, answer body out.
  template <typename Body, typename Out, typename Op>
  void Run(Op op) {
    Body body;
    Out out{};
    RequestHeader ignored;
    Status st = Unpack(request_, count_, &ignored, &body);
    if (st == kOk) st = op(body, out);
    Wipe(&body, sizeof body);
    Pack(header_, st, out, answer_, length_);
    Wipe(&out, sizeof out);
  }
  // Body in, no answer body.
  template <typename Body, typename Op>
  void RunIn(Op op) {
    Body body;
    RequestHeader ignored;
    Status st = Unpack(request_, count_, &ignored, &body);
    if (st == kOk) st = op(body);
    Wipe(&body, sizeof body);
    PackNoBody(header_, st, answer_, length_);
  }
  // No body, answer body out.
  template <typename Out, typename Op>
  void RunOut(Op op) {
    Out out{};
    Status st = count_ >= kHeaderSize ? op(out) : kRefused;
    Pack(header_, st, out, answer_, length_);
    Wipe(&out, sizeof out);
  }
  // Neither.
  template <typename Op>
  void RunBare(Op op) {
    Status st = count_ >= kHeaderSize ? op() : kRefused;
    PackNoBody(header_, st, answer_, length_);
  }
  // The 32-bit value at the start of the body, when the request holds it.
  bool BodyWord(uint32_t& v) const {
    if (count_ < kHeaderSize + sizeof v) return false;
    std::memcpy(&v, request_ + kHeaderSize, sizeof v);
    return true;
  }
  size_t count() const { return count_; }

 private:
  const uint8_t* request_;
  size_t count_;
  const RequestHeader& header_;
  uint8_t* answer_;
  uint32_t* length_;
};

void CopyPoint(const keyops::EccPoint& p, EccPoint& out) {
  out.bits = p.bits;
  std::memcpy(out.first, p.first, sizeof out.first);
  std::memcpy(out.second, p.second, sizeof out.second);
}

Status WaitIdle(CKeyContext& ctx) {
  if (ctx.CardMutex() != nullptr) {
    CCachedCardMutex wait(ctx.CardMutex());
  }
  return kOk;
}

using RsaOp = Status (*)(CKeyContext&, const char*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);

RsaOp RsaOperation(uint8_t code) {
  switch (code) {
    case kRsaPublicEncrypt: return keyops::RsaPublicEncrypt;
    case kRsaPrivateDecrypt: return keyops::RsaPrivateDecrypt;
    case kRsaVerify: return keyops::RsaVerify;
    case kRsaSign: return keyops::RsaSign;
    default: return nullptr;
  }
}

}  // namespace

bool RunOperation(CKeyContext& ctx, uint8_t code, const uint8_t* request, size_t count, const RequestHeader& header,
                  uint8_t* answer, uint32_t* length) {
  Runner r(request, count, header, answer, length);
  switch (code) {
    case kGetPinInfo:
      r.RunOut<PinInfo>([&](PinInfo& out) {
        uint8_t info0 = 0, tries = 0, changed = 0;
        Status st = keyops::GetPinInfo(ctx, &info0, &tries, &changed);
        out.info0 = info0;
        out.triesLeft = tries;
        out.defaultPinChanged = changed;
        return st;
      });
      return true;
    case kVerifyPin:
      r.Run<PinBlock, TriesLeft>([&](PinBlock& b, TriesLeft& out) {
        return keyops::VerifyPin(ctx, b.pin, b.length, &out.tries);
      });
      return true;
    case kChangePin:
      r.Run<PinChange, TriesLeft>([&](PinChange& b, TriesLeft& out) {
        return keyops::ChangePin(ctx, b.oldPin.pin, b.oldPin.length, b.newPin.pin, b.newPin.length, &out.tries);
      });
      return true;
    case kCreateContainer:
    case kDeleteContainer:
      r.RunIn<ContainerName>([&](ContainerName& b) {
        Text name(b.name);
        return code == kCreateContainer ? keyops::CreateContainer(ctx, name.s) : keyops::DeleteContainer(ctx, name.s);
      });
      return true;
    case kEnumContainers:
      r.Run<ListQuery, ContainerInfo>([&](ListQuery& b, ContainerInfo& out) {
        keyops::ContainerInfo ci;
        Status st = keyops::EnumContainers(ctx, b.mode, b.index, &ci);
        std::memcpy(out.name, ci.name, sizeof out.name);
        out.sigKey = ci.signaturePresent;
        out.exKey = ci.exchangePresent;
        out.sigCert = ci.signatureCertificate;
        out.exCert = ci.exchangeCertificate;
        out.sigKeyLength = ci.signatureKeyLength;
        out.exKeyLength = ci.exchangeKeyLength;
        out.sigAlg = ci.signatureAlgorithm;
        out.exAlg = ci.exchangeAlgorithm;
        out.count = ci.count;
        return st;
      });
      return true;
    case kGenRsaKeyPair:
      r.RunIn<RsaKeyGen>([&](RsaKeyGen& b) { return keyops::GenRsaKeyPair(ctx, Text(b.name).s, b.keySpec, b.bits); });
      return true;
    case kExportRsaPublicKey:
      r.Run<ContainerKey, RsaPublicKey>([&](ContainerKey& b, RsaPublicKey& out) {
        keyops::RsaPublicKey k;
        Status st = keyops::ExportRsaPublicKey(ctx, Text(b.name).s, b.keySpec, &k);
        if (st == kOk) {
          out.bits = k.bits;
          std::memcpy(out.modulus, k.modulus, sizeof out.modulus);
          out.exponent = k.exponent;
        }
        return st;
      });
      return true;
    case kWriteCertificate:
      r.RunIn<CertificateData>([&](CertificateData& b) {
        Status st = keyops::WriteCertificate(ctx, Text(b.name).s, b.keySpec, b.cert, b.certLength);
        if (st == kOk) Ui().RebuildKeyTree();
        return st;
      });
      return true;
    case kReadCertificate:
      r.Run<ContainerKey, CertificateOut>([&](ContainerKey& b, CertificateOut& out) {
        return keyops::ReadCertificate(ctx, Text(b.name).s, b.keySpec, out.cert, sizeof out.cert, &out.length);
      });
      return true;
    case kRsaPublicEncrypt:
    case kRsaPrivateDecrypt:
    case kRsaVerify:
    case kRsaSign:
      r.Run<RsaData, RsaResult>([&](RsaData& b, RsaResult& out) {
        return RsaOperation(code)(ctx, Text(b.name).s, b.keySpec, b.data, b.length, out.data,
                                  keyops::kRsaOutputCapacity, &out.length);
      });
      return true;
    case kSendInstruction52:
      r.RunBare([&] { return keyops::SendInstruction52(ctx); });
      return true;
    case kLoadBlocks:
      r.RunIn<BlockText>([&](BlockText& b) { return keyops::LoadBlocks(ctx, Text(b.text).s); });
      return true;
    case kSendInstruction52Mode4:
      r.RunBare([&] { return keyops::SendInstruction52Mode4(ctx); });
      return true;
    case kReadKeyState:
      r.RunOut<ByteResult>([&](ByteResult& out) { return keyops::ReadKeyState(ctx, &out.value); });
      return true;
    case kWaitKeyIdleData:
      r.Run<LargeData, RsaResult>([&](LargeData&, RsaResult& out) {
        out.length = 500;
        return WaitIdle(ctx);
      });
      return true;
    case kSetPinCipherKey:
      r.RunIn<PinCipherKey>([&](PinCipherKey& b) {
        return keyops::SetPinCipherKey(ctx, Text(b.name).s, b.modulus, b.bits, b.exponent);
      });
      return true;
    case kWaitKeyIdle:
      r.RunIn<MediumData>([&](MediumData&) { return WaitIdle(ctx); });
      return true;
    case kSendInstruction0A:
      r.RunBare([&] { return keyops::SendInstruction0A(ctx); });
      return true;
    case kGetRandom:
      if (r.count() < kMinRequest<RandomLength>) {
        r.RunOut<Data256>([](Data256&) { return kScardInvalidValue; });  // no valid length
      } else {
        r.Run<RandomLength, Data256>([&](RandomLength& b, Data256& out) {
          return keyops::GetRandom(ctx, b.length, out.data, sizeof out.data, &out.length);
        });
      }
      return true;
    case kGenEccKeyPair:
      r.RunIn<EccKeyGen>([&](EccKeyGen& b) { return keyops::GenEccKeyPair(ctx, Text(b.name).s, b.keySpec); });
      return true;
    case kExportEccPublicKey:
      r.Run<ContainerKey, EccPoint>([&](ContainerKey& b, EccPoint& out) {
        keyops::EccPoint p;
        Status st = keyops::ExportEccPublicKey(ctx, Text(b.name).s, b.keySpec, &p);
        if (st == kOk) CopyPoint(p, out);
        return st;
      });
      return true;
    case kImportEccKeyPair:
      r.RunIn<EccKeyPair>([&](EccKeyPair& b) {
        return keyops::ImportEccKeyPair(ctx, Text(b.name).s, b.keySpec, b.bits, b.x, b.y, b.d);
      });
      return true;
    case kEccVerify:
      r.Run<EccSignatureCheck, ByteResult>([&](EccSignatureCheck& b, ByteResult& out) {
        return keyops::EccVerify(ctx, Text(b.name).s, b.keySpec, b.bits, b.digest, b.r, b.s, &out.value);
      });
      return true;
    case kEccSign:
      r.Run<EccData, EccPoint>([&](EccData& b, EccPoint& out) {
        keyops::EccPoint p;
        Status st = keyops::EccSign(ctx, Text(b.name).s, b.keySpec, b.data, b.length, &p);
        if (st == kOk) CopyPoint(p, out);
        return st;
      });
      return true;
    case kSymmetricCrypt:
      r.Run<SymmetricJob, Block16>([&](SymmetricJob& b, Block16& out) {
        uint8_t result[keyops::kSymmetricOutputCapacity] = {};
        uint32_t n = 0;
        Status st = keyops::SymmetricCrypt(ctx, b.selectorA, b.selectorB, b.key, b.keyLength, b.input, b.inputLength,
                                           result, sizeof result, &n);
        // A block of at most 16 bytes in gives at most 16 out; anything longer is not a valid answer.
        if (st == kOk && n > sizeof out.out) st = kScardUnexpected;
        if (st == kOk) {
          std::memcpy(out.out, result, n);
          out.length = n;
        }
        Wipe(result, sizeof result);
        return st;
      });
      return true;
    case kEccEncrypt:
      r.Run<EccData, EccCipher>([&](EccData& b, EccCipher& out) {
        keyops::EccCipher c;
        Status st = keyops::EccEncrypt(ctx, Text(b.name).s, b.keySpec, b.data, b.length, &c);
        if (st == kOk) {
          out.bits = c.bits;
          std::memcpy(out.x, c.x, sizeof out.x);
          std::memcpy(out.y, c.y, sizeof out.y);
          std::memcpy(out.digest, c.digest, sizeof out.digest);
          out.cipherLength = c.cipherLength;
          std::memcpy(out.cipher, c.cipher, sizeof out.cipher);
        }
        return st;
      });
      return true;
    case kEccDecrypt:
      r.Run<EccCipherIn, Data256>([&](EccCipherIn& b, Data256& out) {
        keyops::EccCipher in;
        in.bits = 256;
        std::memcpy(in.x, b.x, sizeof in.x);
        std::memcpy(in.y, b.y, sizeof in.y);
        std::memcpy(in.digest, b.digest, sizeof in.digest);
        in.cipherLength = b.cipherLength;
        std::memcpy(in.cipher, b.cipher, sizeof in.cipher);
        Status st = keyops::EccDecrypt(ctx, Text(b.name).s, b.keySpec, in, out.data, sizeof out.data, &out.length);
        Wipe(&in, sizeof in);
        return st;
      });
      return true;
    case kShowTransaction:
      r.RunIn<TransactionText>([&](TransactionText& b) { return keyops::ShowTransaction(ctx, b.data, b.length); });
      return true;
    case kShowTextLine:
      r.RunIn<ScreenLine>([&](ScreenLine& b) { return keyops::ShowTextLine(ctx, b.text, b.length, b.line); });
      return true;
    case kWriteKeyRecord:
      r.RunIn<KeyRecord>([&](KeyRecord& b) {
        keyops::KeyRecord k;
        k.flags[0] = b.f0;
        k.flags[1] = b.f1;
        k.flags[2] = b.f2;
        k.flags[3] = b.f3;
        k.mode = b.mode;
        std::memcpy(k.containerName, b.name, sizeof k.containerName - 1);
        k.algorithmSelector = b.algSelector;
        k.size = b.size;
        return keyops::WriteKeyRecord(ctx, k);
      });
      return true;
    case kReadKeyData: {
      uint32_t selector = 0;
      r.BodyWord(selector);
      r.RunOut<Data260>([&](Data260& out) {
        return keyops::ReadKeyData(ctx, selector, out.data, sizeof out.data, &out.length);
      });
      return true;
    }
    default:
      return false;
  }
}

}  // namespace qx
