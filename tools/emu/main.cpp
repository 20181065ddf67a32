// qxukey-emu: virtual keys for tests, demonstrations and development.
#include <dirent.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/bus_server.h"
#include "emulator/emu_crypto.h"
#include "emulator/screen_image.h"
#include "emulator/state_file.h"
#include "emulator/virtual_key.h"
#include "platform/paths.h"
#include "support/command_line.h"
#include "support/encodings.h"
#include "support/locale_text.h"
#include "support/settings.h"

namespace {

using qx::emu::BusServer;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;     // the key or the server refused (not waiting, not armed, exists, ...)
constexpr int kExitUsage = 2;      // bad command line
constexpr int kExitNoServer = 3;   // no emulator server is running
constexpr int kExitState = 4;      // state folder, state file or key settings unusable

const char* kUsage =
    "usage: qxukey-emu [--state DIR] COMMAND [ARGS]\n"
    "\n"
    "Virtual QXUKey keys. Each key keeps its state in DIR/NAME.key (DIR: --state, else\n"
    "<data>/emulator); a running server shows each plugged key on the virtual bus.\n"
    "\n"
    "commands:\n"
    "  create NAME [--label L] [--pin | --factory-pin] [--with-certs]\n"
    "                           make a new key (--pin reads the PIN from a prompt or stdin)\n"
    "  serve [NAME...]          serve the named keys (all keys of DIR when none), plugged in,\n"
    "                           in the foreground until interrupted\n"
    "  plug NAME | unplug NAME  plug a key into the running server or pull it out\n"
    "  keypad NAME              type on the key's keypad: the keys are read from a prompt or\n"
    "                           stdin (a PIN, or OLD#NEW for a PIN change)\n"
    "  keypad NAME --cancel     press the keypad's cancel key\n"
    "  press NAME confirm|cancel|up|down\n"
    "                           press one of the key's buttons\n"
    "  screen NAME --png FILE | --text\n"
    "                           picture of the key's screen\n"
    "  status NAME [--json]     the key's state\n"
    "  help [COMMAND]           this text, or the usage of COMMAND\n"
    "\n"
    "exit codes: 0 done, 1 refused, 2 bad command line, 3 no server running, 4 state unusable\n";

struct Args {
  std::string verb;
  std::vector<std::string> positional;
  std::string stateDir;
  std::string label;
  bool pin = false;
  bool factoryPin = false;
  bool withCerts = false;
  bool cancel = false;
  bool json = false;
  bool text = false;
  std::string png;
};

int Usage(const std::string& why) {
  std::cerr << "qxukey-emu: " << why << "\n(see qxukey-emu --help)\n";
  return kExitUsage;
}

bool StateDir(const Args& a, std::string& dir, std::string& error) {
  if (!a.stateDir.empty()) {
    dir = a.stateDir;
  } else {
    std::string data;
    if (!qx::DataDir(data, error)) return false;
    dir = data + "/emulator";
  }
  return qx::emu::EnsureStateFolder(dir, error);
}

const qx::KeySettings* KeySettingsOrSay() {
  std::string error;
  const qx::KeySettings* s = qx::ProcessKeySettings(&error);
  if (!s) std::cerr << "qxukey-emu: key settings: " << error << "\n";
  return s;
}

// A line from the terminal without echo, or from stdin as it comes.
bool ReadSecret(const char* prompt, std::string& out) {
  bool tty = ::isatty(STDIN_FILENO);
  termios old{};
  if (tty) {
    std::cerr << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::cerr << "\n";
  }
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return ok && !out.empty();
}

int Control(const std::string& request, std::string& reply) {
  std::string runtime, error;
  if (!qx::RuntimeDir(runtime, error)) {
    std::cerr << "qxukey-emu: " << error << "\n";
    return kExitState;
  }
  bool reached = false;
  bool ok = qx::emu::ControlRequest(runtime, request, reply, reached);
  if (!reached) {
    std::cerr << "qxukey-emu: no emulator server is running (start one with: qxukey-emu serve)\n";
    return kExitNoServer;
  }
  if (!ok) {
    std::cerr << "qxukey-emu: " << reply << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int CmdCreate(const Args& a) {
  if (a.positional.size() != 1) return Usage("create takes one NAME");
  if (a.pin && a.factoryPin) return Usage("--pin and --factory-pin exclude each other");
  const std::string& name = a.positional[0];
  if (!qx::emu::ValidKeyName(name)) return Usage("key name: use 1 to 32 letters, digits, '_' or '-'");
  // The manager shows the label as ANSI text: a label the code page cannot hold is refused, not garbled.
  std::string labelUtf8, labelAnsi;
  qx::TextConversion c = qx::LocaleToAnsi(a.label, labelAnsi);
  if (c) c = qx::LocaleToUtf8(a.label, labelUtf8);
  if (!c) return Usage(qx::DescribeFault(c, "the label", qx::LocaleCharset(), qx::CodePageCharset(0), false));
  std::string dir, error;
  if (!StateDir(a, dir, error)) {
    std::cerr << "qxukey-emu: " << error << "\n";
    return kExitState;
  }
  std::string path = dir + "/" + name + ".key";
  if (::access(path.c_str(), F_OK) == 0) {
    std::cerr << "qxukey-emu: key " << name << " already exists (" << path << ")\n";
    return kExitFailed;
  }
  const qx::KeySettings* settings = KeySettingsOrSay();
  if (!settings) return kExitState;
  qx::emu::CreateOptions o;
  o.name = name;
  o.label = labelUtf8;
  o.withCerts = a.withCerts;
  if (a.pin) {
    std::string again;
    if (!ReadSecret("PIN for the new key: ", o.pin)) return Usage("no PIN given");
    if (::isatty(STDIN_FILENO) && (!ReadSecret("The same PIN again: ", again) || again != o.pin)) {
      qx::emu::Wipe(o.pin.data(), o.pin.size());
      std::cerr << "qxukey-emu: the two PINs differ\n";
      return kExitFailed;
    }
    qx::emu::Wipe(again.data(), again.size());
  }
  if (a.withCerts) std::cerr << "making keys and certificates...\n";
  bool ok = qx::emu::VirtualKey::Create(path, o, *settings, error);
  qx::emu::Wipe(o.pin.data(), o.pin.size());
  if (!ok) {
    std::cerr << "qxukey-emu: " << error << "\n";
    return kExitFailed;
  }
  std::cout << path << "\n";
  return kExitOk;
}

BusServer* gServer = nullptr;
void OnSignal(int) {
  if (gServer) gServer->Stop();
}

int CmdServe(const Args& a) {
  std::string dir, runtime, error;
  if (!StateDir(a, dir, error) || !qx::RuntimeDir(runtime, error)) {
    std::cerr << "qxukey-emu: " << error << "\n";
    return kExitState;
  }
  const qx::KeySettings* settings = KeySettingsOrSay();
  if (!settings) return kExitState;
  std::vector<std::string> names = a.positional;
  const bool all = names.empty();
  if (all) {
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string f = e->d_name;
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".key") == 0) names.push_back(f.substr(0, f.size() - 4));
      }
      ::closedir(d);
    }
  }
  BusServer server(dir, runtime, *settings);
  if (!server.Start(error)) {
    std::cerr << "qxukey-emu: " << error << "\n";
    return kExitFailed;
  }
  for (const auto& n : names) {
    if (!server.Plug(n, error)) {
      std::cerr << "qxukey-emu: " << error << "\n";
      // A key named on the command line must come up; of the whole folder, the others still do.
      if (!all) return kExitState;
      continue;
    }
    std::cerr << "plugged " << n << " at " << runtime << "/hidbus/" << n << ".key\n";
  }
  gServer = &server;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::cerr << "serving; control socket " << runtime << "/" << qx::emu::kControlSocketName << "\n";
  server.Run();
  gServer = nullptr;
  return kExitOk;
}

int CmdPlug(const Args& a, const std::string& verb) {
  if (a.positional.size() != 1) return Usage(verb + " takes one NAME");
  std::string reply;
  int rc = Control(verb + " " + a.positional[0], reply);
  if (rc == kExitOk) std::cout << reply << "\n";
  return rc;
}

int CmdKeypad(const Args& a) {
  if (a.positional.size() == 2)
    return Usage("PINs are never taken from the command line: type them at the prompt or pipe them to stdin");
  if (a.positional.size() != 1) return Usage("keypad takes one NAME");
  std::string reply;
  if (a.cancel) return Control("keypad-cancel " + a.positional[0], reply);
  std::string keys;
  if (!ReadSecret("Keys to type on the keypad: ", keys)) return Usage("nothing to type");
  std::string request = "keypad " + a.positional[0] + " " + keys;
  int rc = Control(request, reply);
  qx::emu::Wipe(keys.data(), keys.size());
  qx::emu::Wipe(request.data(), request.size());
  return rc;
}

int CmdPress(const Args& a) {
  if (a.positional.size() != 2) return Usage("press takes NAME and a button");
  const std::string& b = a.positional[1];
  if (b != "confirm" && b != "cancel" && b != "up" && b != "down")
    return Usage("button must be confirm, cancel, up or down");
  std::string reply;
  return Control("press " + a.positional[0] + " " + b, reply);
}

int CmdScreen(const Args& a) {
  if (a.positional.size() != 1) return Usage("screen takes one NAME");
  if (a.png.empty() == !a.text) return Usage("screen needs either --png FILE or --text");
  std::string reply;
  int rc = Control("screen " + a.positional[0], reply);
  if (rc != kExitOk) return rc;
  std::vector<uint8_t> px(reply.begin(), reply.end());
  if (px.size() != qx::emu::kScreenWidth * qx::emu::kScreenHeight) {
    std::cerr << "qxukey-emu: unexpected screen answer\n";
    return kExitFailed;
  }
  if (a.text) {
    std::cout << qx::emu::ScreenText(px);
    return kExitOk;
  }
  std::vector<uint8_t> png = qx::emu::ScreenPng(px, 4);
  std::string error;
  if (png.empty() || !qx::emu::WriteFileAtomic(a.png, std::string(png.begin(), png.end()), 0644, error)) {
    std::cerr << "qxukey-emu: " << (error.empty() ? "cannot make the picture" : error) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int CmdStatus(const Args& a) {
  if (a.positional.size() != 1) return Usage("status takes one NAME");
  const std::string& name = a.positional[0];
  if (!qx::emu::ValidKeyName(name)) return Usage("bad key name");
  std::string runtime, json, error;
  bool reached = false;
  if (qx::RuntimeDir(runtime, error) && a.stateDir.empty()) {
    bool ok = qx::emu::ControlRequest(runtime, "status " + name, json, reached);
    if (reached && !ok) {
      std::cerr << "qxukey-emu: " << json << "\n";
      return kExitFailed;
    }
  }
  if (!reached) {
    std::string dir;
    if (!StateDir(a, dir, error)) {
      std::cerr << "qxukey-emu: " << error << "\n";
      return kExitState;
    }
    const qx::KeySettings* settings = KeySettingsOrSay();
    if (!settings) return kExitState;
    auto key = qx::emu::VirtualKey::Load(dir + "/" + name + ".key", *settings, error);
    if (!key) {
      std::cerr << "qxukey-emu: " << error << "\n";
      return kExitState;
    }
    json = key->StatusJson(false);
  }
  if (a.json) {
    std::cout << json << "\n";
    return kExitOk;
  }
  const nlohmann::json st = nlohmann::json::parse(json, nullptr, false);
  if (!st.is_object()) {
    std::cerr << "qxukey-emu: unexpected status answer\n";
    return kExitFailed;
  }
  // A short human form of the same facts.
  auto text = [](const nlohmann::json& in, const char* key) {
    auto it = in.find(key);
    if (it == in.end()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  const auto pinAt = st.find("pin");
  const nlohmann::json pin = pinAt != st.end() ? *pinAt : nlohmann::json::object();
  std::string label;
  if (!qx::Utf8ToLocale(text(st, "label"), label)) label = text(st, "label");
  std::cout << "key " << text(st, "name") << (text(st, "plugged") == "true" ? " (plugged in)" : " (not plugged in)")
            << "\nlabel: " << label << "\nserial: " << text(st, "serial") << "\nPIN tries left: "
            << text(pin, "tries_left") << " of " << text(pin, "max_tries")
            << (text(pin, "blocked") == "true" ? " (blocked)" : "") << "\nwaiting for: " << text(st, "waiting") << "\n";
  return kExitOk;
}

struct Verb {
  const char* name;
  const char* usage;
  std::vector<qx::OptionSpec> options;
  int (*run)(const Args&);
};

int CmdPlugOrUnplug(const Args& a) { return CmdPlug(a, a.verb); }

const std::vector<Verb>& Verbs() {
  static const std::vector<Verb> kVerbs = {
      {"create",
       "usage: qxukey-emu create NAME [--label L] [--pin | --factory-pin] [--with-certs] [--state DIR]\n"
       "  --label L      the key's label, in the encoding of the locale; stored in the code page the\n"
       "                 manager reads (GBK), so text that GBK cannot hold is refused\n"
       "  --pin          the customer's own PIN, read from a prompt or stdin (PIN state flag set)\n"
       "  --factory-pin  keep the factory PIN of the key settings (the default)\n"
       "  --with-certs   a container with RSA 2048 signature and exchange pairs and one with an\n"
       "                 SM2 pair, each certified by the state folder's test CA\n",
       {{"label", true}, {"pin"}, {"factory-pin"}, {"with-certs"}}, CmdCreate},
      {"serve",
       "usage: qxukey-emu serve [NAME...] [--state DIR]\n"
       "Serves the keys plugged in at <runtime>/hidbus/NAME.key and takes plug, unplug, keypad,\n"
       "press, screen and status requests on <runtime>/qxukey-emu.sock. Stops on SIGINT or SIGTERM.\n",
       {}, CmdServe},
      {"plug", "usage: qxukey-emu plug NAME\nPlugs the key into the running server.\n", {}, CmdPlugOrUnplug},
      {"unplug", "usage: qxukey-emu unplug NAME\nPulls the key out of the running server.\n", {}, CmdPlugOrUnplug},
      {"keypad",
       "usage: qxukey-emu keypad NAME [--cancel]\n"
       "Types on the key's keypad what is read from a prompt or stdin: the PIN, or for a PIN\n"
       "change OLD#NEW (or the old PIN, then in a second call the new one).\n",
       {{"cancel"}}, CmdKeypad},
      {"press", "usage: qxukey-emu press NAME confirm|cancel|up|down\n", {}, CmdPress},
      {"screen", "usage: qxukey-emu screen NAME --png FILE | --text\n", {{"png", true}, {"text"}}, CmdScreen},
      {"status",
       "usage: qxukey-emu status NAME [--json] [--state DIR]\n"
       "With a server running, the plugged key's live state; otherwise its state file.\n",
       {{"json"}}, CmdStatus},
  };
  return kVerbs;
}

const Verb* FindVerb(const std::string& name) {
  for (const Verb& v : Verbs())
    if (name == v.name) return &v;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const std::vector<std::string> words(argv + 1, argv + argc);
  // Every command takes the state folder.
  const qx::SubCommandLine s = qx::ParseSubCommand(words, {{"state", true}}, [](const std::string& name) {
    const Verb* v = FindVerb(name);
    return v != nullptr ? &v->options : nullptr;
  });
  const Verb* verb = FindVerb(s.name);
  if (s.line.help) {
    std::cout << (verb != nullptr ? verb->usage : kUsage);
    return kExitOk;
  }
  if (!s.line.error.empty()) return Usage(s.line.error);
  if (s.name.empty()) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  if (verb == nullptr) return Usage("unknown command " + s.name);
  Args a;
  a.verb = s.name;
  a.positional = s.line.positional;
  a.stateDir = s.line.Value("state");
  a.label = s.line.Value("label");
  a.png = s.line.Value("png");
  a.pin = s.line.Has("pin");
  a.factoryPin = s.line.Has("factory-pin");
  a.withCerts = s.line.Has("with-certs");
  a.cancel = s.line.Has("cancel");
  a.json = s.line.Has("json");
  a.text = s.line.Has("text");
  return verb->run(a);
}
