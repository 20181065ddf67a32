#include "cli_commands.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "cli_pem.h"
#include "cmd_doctor.h"
#include "client/pin_block.h"
#include "base/bytes.h"
#include "support/encodings.h"

namespace qxcli {
namespace {

using namespace qx::rec;
using qx::client::Answer;
using qx::client::Request;

constexpr uint32_t kScreenLineCount = 4;
constexpr size_t kRawMinimum = offsetof(RequestHeader, keyId);

void NameField(const Options& o, char (&field)[kNameField]) {
  AnsiField(o.Arg(0, "the container name"), field, kNameField, "the container name");
}

template <size_t N>
void Fixed(const std::vector<uint8_t>& v, uint8_t (&field)[N], const char* what) {
  if (v.size() != N) throw UsageError{std::string(what) + " must be " + Counted(N, "byte", "bytes")};
  std::memcpy(field, v.data(), N);
}

template <size_t N>
uint32_t Upto(const std::vector<uint8_t>& v, uint8_t (&field)[N], const char* what) {
  if (v.size() > N) throw UsageError{std::string(what) + " is longer than " + Counted(N, "byte", "bytes")};
  if (!v.empty()) std::memcpy(field, v.data(), v.size());
  return static_cast<uint32_t>(v.size());
}

void SaveOrShow(const Options& o, Output& out, const std::string& key, const uint8_t* data, size_t n) {
  if (o.Has("out")) {
    WriteFileBytes(o.Value("out"), data, n);
    out.Text(key + "_file", o.Value("out"));
    out.Number(key + "_length", n);
  } else {
    out.Hex(key, data, n);
  }
}

int Hello(const Options& o) {
  return WithAnswer<ManagerToken>(o, Request(kHello), [](const ManagerToken& t, Output& out) {
    out.Number("token", t.token);
  });
}

int Ping(const Options& o) {
  Request req(kPing);
  Answer a;
  int rc = Exchange(o, req, a);
  if (rc != kExitOk) return rc;
  Output out(o.json);
  out.Number("length", a.raw.size());
  out.Text("reply", "pong");
  out.Print();
  return kExitOk;
}

int List(const Options& o) {
  uint32_t count = 0;
  std::vector<KeyListInfo> all;
  int rc = WalkList(o, kEnumKeys, count, &all);
  if (rc != kExitOk) return rc;
  std::vector<Output> keys;
  for (const KeyListInfo& k : all) {
    Output item(o.json);
    item.Text("label", Utf8Of(k.label, sizeof k.label));
    item.Text("key_id", qx::FieldText(k.keyId, sizeof k.keyId));
    item.Text("serial", Utf8Of(k.serial, sizeof k.serial));
    keys.push_back(item);
  }
  Output out(o.json);
  out.Number("count", count);
  out.Items("keys", keys);
  out.Print();
  return kExitOk;
}

int CreateContainer(const Options& o) {
  ContainerName b{};
  NameField(o, b.name);
  return Simple(o, Request(kCreateContainer, b));
}

int DeleteContainer(const Options& o) {
  ContainerName b{};
  NameField(o, b.name);
  return Simple(o, Request(kDeleteContainer, b));
}

int GenRsa(const Options& o) {
  RsaKeyGen b{};
  NameField(o, b.name);
  b.keySpec = KeySpec(o);
  b.bits = o.Number("bits", 2048);
  return AfterVerification(o, [&] { return Simple(o, Request(kGenRsaKeyPair, b)); });
}

int WriteCert(const Options& o) {
  CertificateData b{};
  NameField(o, b.name);
  b.keySpec = KeySpec(o);
  b.certLength = Upto(DataInput(o), b.cert, "the certificate");
  return Simple(o, Request(kWriteCertificate, b));
}

int ReadCert(const Options& o) {
  return WithAnswer<CertificateOut>(o, Request(kReadCertificate, NameAndSpec(o)), [&](const CertificateOut& c, Output& out) {
    SaveOrShow(o, out, "certificate", c.cert, std::min<size_t>(c.length, sizeof c.cert));
  });
}

int RsaJob(const Options& o, uint8_t code) {
  RsaData b{};
  NameField(o, b.name);
  b.keySpec = KeySpec(o);
  b.length = Upto(DataInput(o), b.data, "the input");
  Request req(code, b);
  OPENSSL_cleanse(&b, sizeof b);
  return AfterVerification(o, [&] {
    return WithAnswer<RsaResult>(o, req, [&](const RsaResult& r, Output& out) {
      SaveOrShow(o, out, "output", r.data, std::min<size_t>(r.length, sizeof r.data));
    });
  });
}
int RsaEncrypt(const Options& o) { return RsaJob(o, kRsaPublicEncrypt); }
int RsaDecrypt(const Options& o) { return RsaJob(o, kRsaPrivateDecrypt); }
int RsaVerify(const Options& o) { return RsaJob(o, kRsaVerify); }
int Sign(const Options& o) { return RsaJob(o, kRsaSign); }

int GenEcc(const Options& o) {
  EccKeyGen b{};
  NameField(o, b.name);
  b.keySpec = KeySpec(o);
  return AfterVerification(o, [&] { return Simple(o, Request(kGenEccKeyPair, b)); });
}

void ShowPoint(const EccPoint& p, Output& out, const char* a, const char* b) {
  out.Number("bits", p.bits);
  out.Hex(a, p.first, sizeof p.first);
  out.Hex(b, p.second, sizeof p.second);
}

int ImportEcc(const Options& o) {
  EccKeyPair b{};
  NameField(o, b.name);
  b.keySpec = KeySpec(o);
  b.bits = o.Number("bits", 256);
  Fixed(HexValue(o, "x"), b.x, "--x");
  Fixed(HexValue(o, "y"), b.y, "--y");
  // The private value comes from a file (raw 32 bytes or 64 hexadecimal digits), never the command line.
  std::vector<uint8_t> d = ReadFileBytes(o.Required("private-file"));
  if (d.size() != 32) {
    qx::ByteBuffer h;
    std::string text(d.begin(), d.end());
    if (!qx::FromHex(text, h)) h.clear();
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(d.data(), d.size());
    d.assign(h.begin(), h.end());
    if (!h.empty()) OPENSSL_cleanse(h.data(), h.size());
  }
  Fixed(d, b.d, "the private value");
  OPENSSL_cleanse(d.data(), d.size());
  Request req(kImportEccKeyPair, b);
  OPENSSL_cleanse(&b, sizeof b);
  return Simple(o, req);
}

int EccVerify(const Options& o) {
  EccSignatureCheck b{};
  NameField(o, b.name);
  b.keySpec = KeySpec(o);
  b.bits = o.Number("bits", 256);
  Fixed(HexValue(o, "digest"), b.digest, "--digest");
  Fixed(HexValue(o, "r"), b.r, "--r");
  Fixed(HexValue(o, "s"), b.s, "--s");
  return WithAnswer<ByteResult>(o, Request(kEccVerify, b), [](const ByteResult& r, Output& out) {
    out.Bool("valid", r.value == 1);
  });
}

EccData EccInput(const Options& o) {
  EccData b{};
  NameField(o, b.name);
  b.keySpec = KeySpec(o);
  b.length = Upto(DataInput(o), b.data, "the input");
  return b;
}

int EccSign(const Options& o) {
  Request req(kEccSign, EccInput(o));
  return AfterVerification(o, [&] {
    return WithAnswer<EccPoint>(o, req, [](const EccPoint& p, Output& out) { ShowPoint(p, out, "r", "s"); });
  });
}

int EccEncrypt(const Options& o) {
  return WithAnswer<EccCipher>(o, Request(kEccEncrypt, EccInput(o)), [&](const EccCipher& c, Output& out) {
    out.Number("bits", c.bits);
    out.Hex("x", c.x, sizeof c.x);
    out.Hex("y", c.y, sizeof c.y);
    out.Hex("digest", c.digest, sizeof c.digest);
    out.Hex("cipher", c.cipher, std::min<size_t>(c.cipherLength, sizeof c.cipher));
  });
}

int EccDecrypt(const Options& o) {
  EccCipherIn b{};
  NameField(o, b.name);
  b.keySpec = KeySpec(o);
  Fixed(HexValue(o, "x"), b.x, "--x");
  Fixed(HexValue(o, "y"), b.y, "--y");
  Fixed(HexValue(o, "digest"), b.digest, "--digest");
  b.cipherLength = Upto(HexValue(o, "cipher"), b.cipher, "--cipher");
  Request req(kEccDecrypt, b);
  return AfterVerification(o, [&] {
    return WithAnswer<Data256>(o, req, [&](const Data256& d, Output& out) {
      SaveOrShow(o, out, "plain", d.data, std::min<size_t>(d.length, sizeof d.data));
    });
  });
}

int Random(const Options& o) {
  RandomLength b{16};
  if (!o.args.empty()) {
    char* end = nullptr;
    unsigned long n = std::strtoul(o.args[0].c_str(), &end, 0);
    if (o.args[0].empty() || *end != '\0' || n > 0xFFFFFFFFul) throw UsageError{"N must be a number"};
    b.length = static_cast<uint32_t>(n);
  }
  return WithAnswer<Data256>(o, Request(kGetRandom, b), [](const Data256& d, Output& out) {
    out.Hex("random", d.data, std::min<size_t>(d.length, sizeof d.data));
  });
}

int Reserve(const Options& o) { return Simple(o, Request(kReserveKey)); }
int Release(const Options& o) { return Simple(o, Request(kReleaseKey)); }

int ShowTransaction(const Options& o) {
  TransactionText b{};
  b.length = Upto(o.Has("in") ? ReadFileBytes(o.Value("in")) : std::vector<uint8_t>(), b.data, "the transaction");
  std::fprintf(stderr, "Confirm or cancel on the key.\n");
  return Simple(o, Request(kShowTransaction, b));
}

int ShowLine(const Options& o) {
  ScreenLine b{};
  std::string ansi;
  if (!qx::Utf8ToAnsi(o.Arg(0, "the text"), ansi)) throw UsageError{"the text cannot be written in the key's code page"};
  b.length = Upto(std::vector<uint8_t>(ansi.begin(), ansi.end()), b.text, "the text");
  b.line = o.Number("line", 0);
  if (b.line >= kScreenLineCount)
    throw UsageError{"--line " + o.Value("line") + " is not a line of the key's screen: its lines are 0 (top), 1, 2 and 3"};
  return Simple(o, Request(kShowTextLine, b));
}

int KeyState(const Options& o) {
  return WithAnswer<ByteResult>(o, Request(kReadKeyState), [](const ByteResult& r, Output& out) {
    out.Number("state", r.value);
  });
}

int KeyRecordCmd(const Options& o) {
  KeyRecord b{};
  std::vector<uint32_t> flags;
  std::string list = o.Value("flags", "0,0,0,0");
  for (size_t pos = 0; pos <= list.size();) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    flags.push_back(static_cast<uint32_t>(std::strtoul(list.substr(pos, comma - pos).c_str(), nullptr, 0)));
    pos = comma + 1;
  }
  if (flags.size() != 4) throw UsageError{"--flags takes four numbers: F0,F1,F2,F3"};
  b.f0 = flags[0];
  b.f1 = flags[1];
  b.f2 = flags[2];
  b.f3 = flags[3];
  b.mode = o.Number("mode", 0);
  if (o.Has("container")) AnsiField(o.Value("container"), b.name, sizeof b.name, "the container name");
  b.algSelector = o.Number("alg", 0);
  uint32_t size = o.Number("size", 0);
  if (size > 0xFFFF) throw UsageError{"--size must fit 16 bits"};
  b.size = static_cast<uint16_t>(size);
  return Simple(o, Request(kWriteKeyRecord, b));
}

int KeyData(const Options& o) {
  return WithAnswer<Data260>(o, Request(kReadKeyData, DataSelector{o.Number("selector", 0)}), [&](const Data260& d, Output& out) {
    SaveOrShow(o, out, "data", d.data, std::min<size_t>(d.length, sizeof d.data));
  });
}

int Symmetric(const Options& o) {
  SymmetricJob b{};
  b.selectorA = o.Number("sel-a", 0);
  b.selectorB = o.Number("sel-b", 0);
  std::vector<uint8_t> keyText = ReadFileBytes(o.Required("key-file"));
  qx::ByteBuffer key;
  std::string text(keyText.begin(), keyText.end());
  if (!qx::FromHex(text, key)) key.assign(keyText.begin(), keyText.end());
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(keyText.data(), keyText.size());
  b.keyLength = Upto(key, b.key, "the key");
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  b.inputLength = Upto(DataInput(o), b.input, "the input");
  Request req(kSymmetricCrypt, b);
  OPENSSL_cleanse(&b, sizeof b);
  return WithAnswer<Block16>(o, req, [](const Block16& r, Output& out) {
    out.Hex("output", r.out, std::min<size_t>(r.length, sizeof r.out));
  });
}

int LoadBlocks(const Options& o) {
  BlockText b{};
  std::string text = o.Arg(0, "the text");
  if (text.size() >= sizeof b.text) throw UsageError{"the text is longer than 69 characters"};
  std::memcpy(b.text, text.data(), text.size());
  return Simple(o, Request(kLoadBlocks, b));
}

int Instr52(const Options& o) { return Simple(o, Request(kSendInstruction52)); }
int Instr52Mode4(const Options& o) { return Simple(o, Request(kSendInstruction52Mode4)); }
int Instr0A(const Options& o) { return Simple(o, Request(kSendInstruction0A)); }
int WaitIdle(const Options& o) { return Simple(o, Request(kWaitKeyIdle, MediumData{})); }

int WaitIdleData(const Options& o) {
  return WithAnswer<RsaResult>(o, Request(kWaitKeyIdleData, LargeData{}), [](const RsaResult& r, Output& out) {
    out.Number("length", r.length);
  });
}

int SetPinCipherKey(const Options& o) {
  PinCipherKey b{};
  NameField(o, b.name);
  std::vector<uint8_t> modulus = HexValue(o, "modulus-hex");
  Upto(modulus, b.modulus, "the modulus");
  b.bits = o.Number("bits", static_cast<uint32_t>(modulus.size() * 8));
  b.exponent = o.Number("exponent", 65537);
  return Simple(o, Request(kSetPinCipherKey, b));
}

int Raw(const Options& o) {
  std::vector<uint8_t> bytes;
  if (o.Has("in")) {
    bytes = ReadFileBytes(o.Value("in"));
  } else {
    qx::ByteBuffer b;
    if (!qx::FromHex(o.Arg(0, "the record in hexadecimal"), b)) throw UsageError{"the record must be hexadecimal"};
    bytes.assign(b.begin(), b.end());
  }
  // The manager answers the window whose class the record names, which the connection writes into
  // the record: a record too short to hold it could never be answered.
  if (bytes.size() < kRawMinimum || bytes.size() > kMaxRequest)
    throw UsageError{"the record has " + Counted(bytes.size(), "byte", "bytes") + "; a record has " +
                     std::to_string(kRawMinimum) + " to " + std::to_string(kMaxRequest) +
                     " bytes: the manager answers the reply window that bytes 16 to 275 name, which qxukey "
                     "fills in"};
  Request req = Request::Raw(bytes);
  Answer a;
  int rc = Exchange(o, req, a, false);
  if (rc != kExitOk && rc != kExitStatus) return rc;
  Output out(o.json);
  out.Number("dispatch", a.dispatchResult);
  if (a.HasRecord()) out.Number("status", a.status());
  out.Hex("answer", a.raw.data(), a.raw.size());
  out.Print();
  return rc;
}

const std::vector<qx::OptionSpec> kKeypad = {{"keypad"}};
const std::vector<qx::OptionSpec> kRsaJob = {{"spec", true}, {"in", true}, {"hex", true}, {"out", true}};
const std::vector<qx::OptionSpec> kEccJob = {{"spec", true}, {"in", true}, {"hex", true}};
// A command that needs the verified PIN takes the ways to verify it in the same run.
std::vector<qx::OptionSpec> Verifying(std::vector<qx::OptionSpec> options) {
  options.push_back({"verify"});
  options.push_back({"keypad"});
  return options;
}

}  // namespace

int Simple(const Options& o, Request req) {
  Answer a;
  int rc = Exchange(o, req, a);
  if (rc != kExitOk) return rc;
  Output out(o.json);
  out.Number("status", a.status());
  out.Print();
  return kExitOk;
}

ContainerKey NameAndSpec(const Options& o) {
  ContainerKey b{};
  NameField(o, b.name);
  b.keySpec = KeySpec(o);
  return b;
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"hello", "", "asks the manager for its token", Hello},
      {"ping", "", "pings the manager (through the chosen key's reservation)", Ping},
      {"list", "", "lists the keys plugged in", List},
      {"pin-info", "", "PIN information and tries left", PinInfoCmd},
      {"verify-pin", "[--keypad] [--pin-stdin]", "verifies the PIN (asked for, or typed on the key)", VerifyPin,
       kKeypad},
      {"change-pin", "[--keypad] [--pin-stdin]", "changes the PIN (current then new; stdin: two lines)", ChangePin,
       kKeypad},
      {"create-container", "NAME", "creates the key's container (replaces what was there)", CreateContainer},
      {"delete-container", "NAME", "deletes a container", DeleteContainer},
      {"containers", "[--count] [--index N]", "lists the containers", Containers, {{"count"}, {"index", true}}},
      {"gen-rsa",
       "NAME [--spec sign|exchange] [--bits 2048] [--verify|--keypad]",
       "generates an RSA key pair",
       GenRsa,
       Verifying({{"spec", true}, {"bits", true}})},
      {"export-rsa",
       "NAME [--spec S] [--pem FILE]",
       "reads an RSA public key",
       ExportRsa,
       {{"spec", true}, {"pem", true}}},
      {"write-cert",
       "NAME [--spec S] (--in FILE|--hex HEX)",
       "writes a DER certificate",
       WriteCert,
       {{"spec", true}, {"in", true}, {"hex", true}}},
      {"read-cert", "NAME [--spec S] [--out FILE]", "reads a certificate", ReadCert, {{"spec", true}, {"out", true}}},
      {"rsa-encrypt", "NAME [--spec S] (--in FILE|--hex HEX) [--out FILE]", "RSA public-key operation", RsaEncrypt,
       kRsaJob},
      {"rsa-decrypt", "NAME [--spec S] (--in FILE|--hex HEX) [--out FILE] [--verify|--keypad]",
       "RSA private-key decryption", RsaDecrypt, Verifying(kRsaJob)},
      {"rsa-verify", "NAME [--spec S] (--in FILE|--hex HEX) [--out FILE]", "RSA signature check", RsaVerify, kRsaJob},
      {"sign", "NAME [--spec S] (--in FILE|--hex HEX) [--out FILE] [--verify|--keypad]", "RSA signature", Sign,
       Verifying(kRsaJob)},
      {"gen-ecc", "NAME [--spec S] [--verify|--keypad]", "generates an SM2 key pair", GenEcc,
       Verifying({{"spec", true}})},
      {"export-ecc",
       "NAME [--spec S] [--pem FILE]",
       "reads an SM2 public key",
       ExportEcc,
       {{"spec", true}, {"pem", true}}},
      {"import-ecc",
       "NAME [--spec S] [--bits 256] --x HEX --y HEX --private-file FILE",
       "imports an SM2 key pair",
       ImportEcc,
       {{"spec", true}, {"bits", true}, {"x", true}, {"y", true}, {"private-file", true}}},
      {"ecc-sign", "NAME [--spec S] (--in FILE|--hex HEX) [--verify|--keypad]", "SM2 signature of a digest", EccSign,
       Verifying(kEccJob)},
      {"ecc-verify",
       "NAME [--spec S] [--bits 256] --digest HEX --r HEX --s HEX",
       "SM2 signature check",
       EccVerify,
       {{"spec", true}, {"bits", true}, {"digest", true}, {"r", true}, {"s", true}}},
      {"ecc-encrypt", "NAME [--spec S] (--in FILE|--hex HEX)", "SM2 encryption", EccEncrypt, kEccJob},
      {"ecc-decrypt",
       "NAME [--spec S] --x HEX --y HEX --digest HEX --cipher HEX [--out FILE] [--verify|--keypad]",
       "SM2 decryption",
       EccDecrypt,
       Verifying({{"spec", true}, {"x", true}, {"y", true}, {"digest", true}, {"cipher", true}, {"out", true}})},
      {"random", "[N]", "N random bytes from the key (at most 32)", Random},
      {"reserve", "", "reserves the key for this session", Reserve},
      {"release", "", "releases the reservation", Release},
      {"show-transaction",
       "[--in FILE]",
       "shows a transaction (XML) on the key's screen",
       ShowTransaction,
       {{"in", true}}},
      {"show-line", "TEXT [--line 0-3]", "writes one line on the key's screen", ShowLine, {{"line", true}}},
      {"key-state", "", "reads the key's state byte", KeyState},
      {"key-record",
       "[--flags F0,F1,F2,F3] [--mode M] [--container NAME] [--alg A] [--size N]",
       "writes a key record",
       KeyRecordCmd,
       {{"flags", true}, {"mode", true}, {"container", true}, {"alg", true}, {"size", true}}},
      {"key-data", "[--selector N] [--out FILE]", "reads the key's data", KeyData, {{"selector", true}, {"out", true}}},
      {"symmetric",
       "--key-file FILE [--sel-a A] [--sel-b B] (--in FILE|--hex HEX)",
       "symmetric cipher on the key",
       Symmetric,
       {{"key-file", true}, {"sel-a", true}, {"sel-b", true}, {"in", true}, {"hex", true}}},
      {"load-blocks", "TEXT", "loads 16 to 64 characters of blocks", LoadBlocks},
      {"instr52", "", "vendor instruction 52", Instr52},
      {"instr52-mode4", "", "vendor instruction 52, mode 4", Instr52Mode4},
      {"instr0a", "", "vendor instruction 0A", Instr0A},
      {"wait-idle", "", "waits until the key is free", WaitIdle},
      {"wait-idle-data", "", "waits until the key is free (with the data answer)", WaitIdleData},
      {"set-pin-cipher-key",
       "NAME --modulus-hex HEX [--bits N] [--exponent E]",
       "stores the PIN keyset's public key",
       SetPinCipherKey,
       {{"modulus-hex", true}, {"bits", true}, {"exponent", true}}},
      {"raw", "(HEX|--in FILE)", "sends a hand-made record of 276 to 3000 bytes; prints the answer", Raw, {{"in", true}}},
      {"certs",
       "[--store NAME]",
       "lists the certificates of the user's certificate stores",
       nullptr,
       {{"store", true}}},
      {"doctor", "[--json]", "checks why a key is not seen: udev rule, key nodes, manager, monitor, files", Doctor},
  };
  return kCommands;
}

}  // namespace qxcli
