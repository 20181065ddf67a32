// qxukey: the command line client of the key manager. One sub-command per request.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_commands.h"
#include "support/command_line.h"

#if __has_include("cmd_certs.h")
#include "cmd_certs.h"
#define QXUKEY_HAVE_CERTS 1
#endif

namespace {

using namespace qxcli;

void Usage(FILE* to) {
  std::fprintf(to,
               "Usage: qxukey [OPTIONS] COMMAND [ARGS] [COMMAND OPTIONS]\n"
               "\n"
               "Sends one request to the running key manager and prints its answer.\n"
               "\n"
               "Options:\n"
               "  --key ID        the key to use: its key id, hid\\vid_0925&pid_1234\\INSTANCE, as\n"
               "                  'qxukey list' prints it; default: the first key plugged in\n"
               "  --session N     the client session (reservations belong to it); default: the terminal's session\n"
               "  --timeout MS    how long to wait for the answer (default 60000)\n"
               "  --json          print the result as one JSON object\n"
               "  --pin-stdin     read PINs from standard input, one per line, instead of the terminal\n"
               "  --help, -h      this text; after a command, that command's usage. Wherever it stands\n"
               "                  on the line, nothing else is done\n"
               "\n"
               "PINs are never taken from the command line. Binary inputs come from files (--in FILE) or\n"
               "hexadecimal (--hex HEX); secrets (private values, symmetric keys) only from files.\n"
               "A container name is the first argument of the commands that need one;\n"
               "--spec is sign (2, default) or exchange (1).\n"
               "\n"
               "A PIN verification serves only the program run that made it. A command that needs the\n"
               "verified PIN (sign, rsa-decrypt, ecc-sign, ecc-decrypt, gen-rsa, gen-ecc) verifies it\n"
               "first in the same run: --verify asks for the PIN (or reads it with --pin-stdin), --keypad\n"
               "has it typed on the key's keypad. A signature uses the verification up.\n"
               "\n"
               "Commands:\n"
               "  help [COMMAND]\n"
               "      this text, or the usage of COMMAND (as COMMAND --help)\n");
  for (const Command& c : Commands()) {
    std::string head = std::string(c.name) + (c.usage[0] ? " " : "") + c.usage;
    std::fprintf(to, "  %s\n      %s\n", head.c_str(), c.what);
  }
  std::fprintf(to,
               "\n"
               "Exit codes:\n"
               "  0  the manager answered with status 0\n"
               "  1  the manager answered with a non-zero status (printed on stderr)\n"
               "  2  bad command line or input\n"
               "  3  no manager is running\n"
               "  4  no answer in time\n"
               "  5  no key to work on (dispatch result 1: none plugged in, or not the one named)\n"
               "  6  the key is reserved by another session (dispatch result 9)\n"
               "  7  the request could not be sent or the answer was malformed\n");
}


const std::vector<qx::OptionSpec> kCommonOptions = {
    {"key", true}, {"session", true}, {"timeout", true}, {"json"}, {"pin-stdin"}};

const Command* Find(const std::string& name) {
  for (const Command& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

void CommandUsage(const Command& c) {
  std::printf(
      "Usage: qxukey [OPTIONS] %s%s%s\n"
      "%s.\n"
      "\n"
      "Options of every command: --key ID, --session N, --timeout MS, --json, --pin-stdin\n"
      "(qxukey --help tells more).\n",
      c.name, c.usage[0] ? " " : "", c.usage, c.what);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  const qx::SubCommandLine s = qx::ParseSubCommand(words, kCommonOptions, [](const std::string& name) {
    const Command* c = Find(name);
    return c != nullptr ? &c->options : nullptr;
  });
  const Command* command = Find(s.name);
  const qx::CommandLine& line = s.line;
  if (line.help) {
    if (command == nullptr) Usage(stdout);
#ifdef QXUKEY_HAVE_CERTS
    else if (s.name == "certs") return CmdCerts({"--help"});
#endif
    else CommandUsage(*command);
    return kExitOk;
  }
  Options o;
  try {
    for (const std::string& w : words)
      if (w == "--pin" || w.rfind("--pin=", 0) == 0)
        throw UsageError{"PINs are not taken from the command line; use the prompt or --pin-stdin"};
    if (!line.error.empty()) throw UsageError{line.error};
    if (s.name.empty()) throw UsageError{"no command given"};
    if (command == nullptr) throw UsageError{"unknown command " + s.name};
    o.args = line.positional;
    o.values = line.values;
    o.flags = line.flags;
    o.json = line.Has("json");
    o.pinStdin = line.Has("pin-stdin");
    if (s.name == "certs") {
#ifdef QXUKEY_HAVE_CERTS
      std::vector<std::string> rest = o.args;
      if (o.Has("store")) rest.insert(rest.end(), {"--store", o.Value("store")});
      if (o.json) rest.push_back("--json");
      return CmdCerts(rest);
#else
      std::fprintf(stderr, "qxukey: this build has no certificate store support\n");
      return kExitFailed;
#endif
    }
    o.keyId = o.Value("key");
    if (o.Has("key") && !qx::client::IsKeyId(o.keyId))
      throw UsageError{"--key " + Printable(o.keyId) + " is not a key id: a key id looks like " +
                       qx::client::kKeyIdShape + " (qxukey list prints the key id of every key plugged in)"};
    if (o.Has("session")) {
      o.haveSession = true;
      std::string v = o.Value("session");
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
        throw UsageError{"--session must be a 32-bit number"};
      o.session = static_cast<int32_t>(n);
    }
    o.timeoutMs = static_cast<int>(
        std::min<uint32_t>(o.Number("timeout", qx::client::kDefaultAnswerTimeoutMs), 24u * 3600 * 1000));
    return command->run(o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "qxukey: %s\n", e.text.c_str());
    std::fprintf(stderr, "Try qxukey %s--help.\n", command != nullptr ? (s.name + " ").c_str() : "");
    return kExitUsage;
  }
}
