#pragma once
// The pieces of the qxukey command line: options, inputs, output and the exchange with the manager.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection.h"
#include "client/request.h"

namespace qxcli {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStatus = 1;      // the manager answered with a non-zero status
inline constexpr int kExitUsage = 2;       // bad command line or input
inline constexpr int kExitNoManager = 3;   // no manager runs
inline constexpr int kExitTimeout = 4;     // no answer in time
inline constexpr int kExitNoKey = 5;       // dispatch result 1: no key, or not the named one
inline constexpr int kExitReserved = 6;    // dispatch result 9: the key is reserved by another session
inline constexpr int kExitFailed = 7;      // the request could not be sent or the answer is malformed

// Thrown inside a command for a bad command line or input; main turns it into kExitUsage.
struct UsageError {
  std::string text;
};

struct Options {
  std::vector<std::string> args;            // positional arguments after the sub-command
  std::map<std::string, std::string> values;  // --name value
  std::set<std::string> flags;              // --name
  std::string keyId;
  bool haveSession = false;
  int32_t session = 0;
  int timeoutMs = qx::client::kDefaultAnswerTimeoutMs;
  bool json = false;
  bool pinStdin = false;

  bool Has(const std::string& name) const { return values.count(name) != 0 || flags.count(name) != 0; }
  std::string Value(const std::string& name, const std::string& fallback = "") const;
  std::string Required(const std::string& name) const;
  uint32_t Number(const std::string& name, uint32_t fallback) const;
  uint32_t RequiredNumber(const std::string& name) const;
  std::string Arg(size_t i, const char* what) const;
};

// Output as readable lines or as one JSON object on one line, with snake_case names.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  void Text(const std::string& key, const std::string& value);
  void Number(const std::string& key, uint64_t value);
  void Hex(const std::string& key, const uint8_t* data, size_t n);
  void Bool(const std::string& key, bool value);
  // An algorithm by name under key, its identifier beside it under key + "_id".
  void Algorithm(const std::string& key, uint16_t id, uint32_t keyBits);
  void Items(const std::string& key, const std::vector<Output>& items);
  void Print() const;
  std::string Json() const;
  std::string Lines(const std::string& indent = "") const;

 private:
  bool json_;
  nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Text from a key or a file, made safe for a terminal: control characters become '?'.
std::string Printable(const std::string& s);
// "1 try", "2 tries".
std::string Counted(uint64_t n, const char* one, const char* many);
std::string StatusName(qx::Status st);

// Inputs.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const uint8_t* data, size_t n);
// Bytes from --in FILE or --hex HEX (exactly one of them).
std::vector<uint8_t> DataInput(const Options& o);
std::vector<uint8_t> HexValue(const Options& o, const std::string& name);
// A PIN from the terminal (no echo) or, with --pin-stdin, one line of standard input.
std::string ReadPin(const Options& o, const char* prompt);
// A UTF-8 text as the key's ANSI code page, copied into a field of size n.
void AnsiField(const std::string& utf8, char* field, size_t n, const char* what);
std::string Utf8Of(const char* field, size_t n);
uint32_t KeySpec(const Options& o);

// Sends the request and turns the way it ended into an exit code; kExitOk when an answer record
// with status 0 came back. answer holds whatever came back. Failures are reported, a non-zero status
// only with reportStatus (a command that shows the status itself passes false).
int Exchange(const Options& o, qx::client::Request& request, qx::client::Answer& answer, bool reportStatus = true);
// Reports a failed exchange on stderr (and as JSON on stdout with --json) and returns its code.
int Report(const Options& o, int code, const qx::client::Answer& answer, qx::client::CallResult result);

}  // namespace qxcli
