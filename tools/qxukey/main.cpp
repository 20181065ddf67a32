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
               "  --key ID        the key to use (its key id as 'list' prints it); default: the first key\n"
               "  --session N     the client session (reservations belong to it); default: the terminal's session\n"
               "  --timeout MS    how long to wait for the answer (default 60000)\n"
               "  --json          print the result as one JSON object\n"
               "  --pin-stdin     read PINs from standard input, one per line, instead of the terminal\n"
               "  --help          this text\n"
               "\n"
               "PINs are never taken from the command line. Binary inputs come from files (--in FILE) or\n"
               "hexadecimal (--hex HEX); secrets (private values, symmetric keys) only from files.\n"
               "A container name is the first argument of the commands that need one;\n"
               "--spec is sign (2, default) or exchange (1).\n"
               "\n"
               "Commands:\n");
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const Command* command = nullptr;
  try {
    int i = 1;
    for (; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--help" || a == "-h") {
        Usage(stdout);
        return kExitOk;
      }
      if (a.rfind("--", 0) != 0) break;
      std::string name = a.substr(2);
      if (name == "json") {
        o.json = true;
      } else if (name == "pin-stdin") {
        o.pinStdin = true;
      } else if (name == "key" || name == "session" || name == "timeout") {
        if (i + 1 >= argc) throw UsageError{a + " needs a value"};
        o.values[name] = argv[++i];
      } else {
        throw UsageError{"unknown option " + a};
      }
    }
    if (i >= argc) throw UsageError{"no command given"};
    std::string name = argv[i++];
    for (const Command& c : Commands())
      if (name == c.name) command = &c;
    if (command == nullptr) throw UsageError{"unknown command " + name};
    if (name == "certs") {
#ifdef QXUKEY_HAVE_CERTS
      std::vector<std::string> rest(argv + i, argv + argc);
      if (o.json) rest.push_back("--json");
      return CmdCerts(rest);
#else
      std::fprintf(stderr, "qxukey: this build has no certificate store support\n");
      return kExitFailed;
#endif
    }
    for (; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0 || a.size() == 2) {
        o.args.push_back(a);
        continue;
      }
      std::string opt = a.substr(2);
      if (opt == "pin") throw UsageError{"PINs are not taken from the command line; use the prompt or --pin-stdin"};
      if (opt == "json") {
        o.json = true;
      } else if (opt == "pin-stdin") {
        o.pinStdin = true;
      } else if (TakesValue(opt)) {
        if (i + 1 >= argc) throw UsageError{a + " needs a value"};
        o.values[opt] = argv[++i];
      } else {
        o.flags.insert(opt);
      }
    }
    o.keyId = o.Value("key");
    if (o.Has("session")) {
      o.haveSession = true;
      std::string v = o.Value("session");
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < INT32_MIN || n > INT32_MAX) throw UsageError{"--session must be a 32-bit number"};
      o.session = static_cast<int32_t>(n);
    }
    o.timeoutMs = static_cast<int>(std::min<uint32_t>(o.Number("timeout", 60000), 24u * 3600 * 1000));
    return command->run(o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "qxukey: %s\n", e.text.c_str());
    if (command == nullptr) std::fprintf(stderr, "Try qxukey --help.\n");
    return kExitUsage;
  }
}
