#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include <openssl/crypto.h>

#include "cli.h"
#include "base/bytes.h"
#include "support/algorithm_name.h"
#include "support/encodings.h"

namespace qxcli {

std::string Options::Value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

std::string Options::Required(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) throw UsageError{"--" + name + " is required"};
  return it->second;
}

uint32_t Options::Number(const std::string& name, uint32_t fallback) const {
  auto it = values.find(name);
  if (it == values.end()) return fallback;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(it->second.c_str(), &end, 0);
  if (it->second.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull)
    throw UsageError{"--" + name + " must be a 32-bit number"};
  return static_cast<uint32_t>(v);
}

uint32_t Options::RequiredNumber(const std::string& name) const {
  Required(name);
  return Number(name, 0);
}

std::string Options::Arg(size_t i, const char* what) const {
  if (i >= args.size()) throw UsageError{std::string(what) + " is missing"};
  return args[i];
}

std::string Printable(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return r;
}

std::string Counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void Output::Text(const std::string& key, const std::string& value) {
  object_[key] = value;
  lines_.emplace_back(key, Printable(value));
}

void Output::Number(const std::string& key, uint64_t value) {
  object_[key] = value;
  lines_.emplace_back(key, std::to_string(value));
}

void Output::Hex(const std::string& key, const uint8_t* data, size_t n) { Text(key, qx::ToHex(data, n)); }

void Output::Bool(const std::string& key, bool value) {
  object_[key] = value;
  lines_.emplace_back(key, value ? "yes" : "no");
}

void Output::Algorithm(const std::string& key, uint16_t id, uint32_t keyBits) {
  const std::string name = qx::AlgorithmName(id, keyBits);
  object_[key] = name;
  object_[key + "_id"] = id;
  char number[16];
  std::snprintf(number, sizeof number, "0x%04X", id);
  lines_.emplace_back(key, name + " (" + number + ")");
}

void Output::Items(const std::string& key, const std::vector<Output>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::string text;
  for (const Output& item : items) {
    list.push_back(item.object_);
    text += "\n" + item.Lines("  ");
  }
  object_[key] = std::move(list);
  lines_.emplace_back(key, text);
}

std::string Output::Json() const {
  // Text that is not UTF-8 (a label the code page could not convert) is shown with U+FFFD in its
  // place rather than making the whole answer unprintable.
  return object_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Output::Lines(const std::string& indent) const {
  std::string s;
  for (const auto& [key, text] : lines_) s += indent + key + ": " + text + "\n";
  return s;
}

void Output::Print() const { std::fputs(json_ ? (Json() + "\n").c_str() : Lines().c_str(), stdout); }

std::string StatusName(qx::Status st) {
  switch (st) {
    case 0: return "success";
    case qx::kRefused: return "record refused";
    case qx::kNoSuchKeyPair: return "no such key pair in the container";
    case qx::kScardInvalidValue: return "invalid value";
    case qx::kScardUnexpected: return "unexpected failure";
    case qx::kScardNoKeyAtPosition: return "no key at that position";
    case qx::kScardInvalidChv: return "wrong PIN";
    case qx::kScardChvBlocked: return "PIN blocked";
    case qx::kScardCancelledByUser: return "cancelled on the key";
    case qx::kScardTimeout: return "time-out on the key";
    case qx::kScardNoSuchCertificate: return "no such certificate";
    case qx::kScardNoKeyContainer: return "no such container";
    case qx::kScardCommError: return "communication error";
    case qx::kScardSecurityViolation:
      return "the PIN is not verified for this program: verify in the same run, with --verify or --keypad";
    default: return "error";
  }
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw UsageError{path + ": cannot be read"};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const uint8_t* data, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!f) throw UsageError{path + ": cannot be written"};
}

std::vector<uint8_t> HexValue(const Options& o, const std::string& name) {
  qx::ByteBuffer b;
  if (!qx::FromHex(o.Required(name), b)) throw UsageError{"--" + name + " must be hexadecimal"};
  return b;
}

std::vector<uint8_t> DataInput(const Options& o) {
  if (o.Has("in") == o.Has("hex")) throw UsageError{"give the data with exactly one of --in FILE and --hex HEX"};
  return o.Has("in") ? ReadFileBytes(o.Value("in")) : HexValue(o, "hex");
}

std::string ReadPin(const Options& o, const char* prompt) {
  std::string pin;
  if (o.pinStdin) {
    if (!std::getline(std::cin, pin)) throw UsageError{"no PIN on standard input"};
    if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    return pin;
  }
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) throw UsageError{"no terminal to ask for the PIN; use --pin-stdin"};
  int fd = fileno(tty);
  termios old {};
  bool haveTerm = tcgetattr(fd, &old) == 0;
  if (haveTerm) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::fprintf(stderr, "%s", prompt);
  std::fflush(stderr);
  char buf[128] = {};
  bool ok = std::fgets(buf, sizeof buf, tty) != nullptr;
  if (haveTerm) tcsetattr(fd, TCSAFLUSH, &old);
  std::fprintf(stderr, "\n");
  std::fclose(tty);
  if (ok) pin = buf;
  OPENSSL_cleanse(buf, sizeof buf);
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  if (!ok) throw UsageError{"no PIN entered"};
  return pin;
}

void AnsiField(const std::string& utf8, char* field, size_t n, const char* what) {
  std::string ansi;
  if (!qx::Utf8ToAnsi(utf8, ansi)) throw UsageError{std::string(what) + " cannot be written in the key's code page"};
  if (!qx::CopyToField(field, n, ansi)) throw UsageError{std::string(what) + " is too long"};
}

std::string Utf8Of(const char* field, size_t n) {
  std::string ansi = qx::FieldText(field, n), utf8;
  return qx::AnsiToUtf8(ansi, utf8) ? utf8 : ansi;
}

uint32_t KeySpec(const Options& o) {
  std::string s = o.Value("spec", "sign");
  if (s == "sign" || s == "signature" || s == "2") return qx::kKeySpecSignature;
  if (s == "exchange" || s == "1") return qx::kKeySpecExchange;
  throw UsageError{"--spec must be sign (2) or exchange (1)"};
}

int Report(const Options& o, int code, const qx::client::Answer& answer, qx::client::CallResult result) {
  std::string what;
  switch (code) {
    case kExitNoManager: what = "no manager is running"; break;
    case kExitTimeout: what = "no answer in time"; break;
    case kExitNoKey:
      what = o.keyId.empty() ? "no key is plugged in"
                             : "no key with the key id " + Printable(o.keyId) +
                                   " is plugged in (qxukey list prints the key ids of the keys plugged in)";
      break;
    case kExitReserved: what = "the key is reserved by another session"; break;
    case kExitFailed: what = qx::client::CallResultText(result); break;
    case kExitStatus: {
      char buf[96];
      qx::Status st = answer.status();
      std::snprintf(buf, sizeof buf, "status 0x%08X (%s)", st, StatusName(st).c_str());
      what = buf;
      break;
    }
    default: what = "failed";
  }
  std::fprintf(stderr, "qxukey: %s\n", what.c_str());
  if (o.json) {
    Output out(true);
    out.Text("error", what);
    out.Number("exit", static_cast<uint64_t>(code));
    if (result == qx::client::CallResult::kAnswered) out.Number("dispatch", answer.dispatchResult);
    if (answer.HasRecord()) out.Number("status", answer.status());
    out.Print();
  }
  return code;
}

int Exchange(const Options& o, qx::client::Request& request, qx::client::Answer& answer, bool reportStatus) {
  if (!o.keyId.empty() && !request.SetKeyId(o.keyId)) throw UsageError{"--key is too long"};
  std::string error;
  auto conn = qx::client::Connection::Open(o.haveSession ? o.session : qx::client::Connection::DefaultSession(), &error);
  if (!conn) {
    std::fprintf(stderr, "qxukey: no reply window: %s\n", error.c_str());
    return kExitFailed;
  }
  qx::client::CallResult r = conn->Call(request, answer, o.timeoutMs);
  int code = kExitOk;
  switch (r) {
    case qx::client::CallResult::kAnswered:
      if (answer.dispatchResult == qx::rec::kDispatchNoKey) code = kExitNoKey;
      else if (answer.dispatchResult == qx::rec::kDispatchReserved) code = kExitReserved;
      else if (answer.dispatchResult != qx::rec::kDispatchRan || answer.raw.size() < qx::rec::kAnswerBodyOffset)
        code = kExitFailed;
      else if (answer.status() != qx::kOk) code = kExitStatus;
      break;
    case qx::client::CallResult::kNoManager: code = kExitNoManager; break;
    case qx::client::CallResult::kTimeout: code = kExitTimeout; break;
    case qx::client::CallResult::kFailed: code = kExitFailed; break;
  }
  if (code == kExitOk || (code == kExitStatus && !reportStatus)) return code;
  return Report(o, code, answer, r);
}

}  // namespace qxcli
