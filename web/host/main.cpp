// qxukey-web: the native messaging host that the browsers start for the bank's pages (through the
// QXUKey extension), one process per page's port.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/command_line.h"
#include "support/settings.h"
#include "web/framing.h"
#include "web/host.h"
#include "web/requester.h"

namespace {

#ifdef QXUKEY_TEST_BUILD
constexpr bool kLoopbackHttp = true;
#else
constexpr bool kLoopbackHttp = false;
#endif

void Usage(FILE* out) {
  std::fputs(
      "usage: qxukey-web [ORIGIN-OF-CALLER | MANIFEST EXTENSION-ID]\n"
      "\n"
      "The native messaging host of the QXUKey browser extension: Chromium and Firefox start it\n"
      "for a bank's page and exchange messages with it on standard input and output (a 4-byte\n"
      "length, then JSON). It lists the keys' certificates and signs the page's transaction once\n"
      "the customer has read it on the key's screen, confirmed it with the key's button and typed\n"
      "the PIN on the key's keypad. Pages of the sites in the system settings only ([BANK] URL and\n"
      "[WEB] ORIGINS of QXUKeyConfig.ini). The browsers' own arguments tell which browser asks,\n"
      "which the key manager's PIN prompt names beside the page's site.\n"
      "It is not run by hand; see the manual page and the web page of the documentation.\n",
      out);
}

long ReadStdin(uint8_t* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(STDIN_FILENO, buf, n);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

bool WriteStdout(const std::string& frame) {
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t w = ::write(STDOUT_FILENO, frame.data() + done, frame.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const qx::CommandLine line = qx::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), {});
  if (line.help) {
    Usage(stdout);
    return 0;
  }
  if (!line.error.empty()) {
    std::fprintf(stderr, "qxukey-web: %s\n", line.error.c_str());
    Usage(stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The browser ends its host with a signal soon after the port closes: the key must be given back
  // first, by a thread that waits for the signal rather than by a handler.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  std::vector<std::string> faults;
  qx::web::OriginRules rules = qx::web::LoadOriginRules(qx::ConfigFilePath(), kLoopbackHttp, &faults);
  for (const std::string& f : faults)
    std::fprintf(stderr, "qxukey-web: %s: \"%s\" is not an https origin; left out\n", qx::ConfigFilePath().c_str(),
                 f.c_str());
  const int32_t session = qx::web::HostSession(::getpid());
  qx::web::Host host(std::move(rules), [session] { return qx::web::MakeClientLine(session); }, WriteStdout,
                     qx::web::BrowserOfArguments(line.positional));

  std::thread([&host, stops] {
    int sig = 0;
    sigwait(&stops, &sig);
    host.Close();
    _exit(0);
  }).detach();

  for (;;) {
    std::string body;
    uint32_t declared = 0;
    const qx::web::ReadResult r = qx::web::ReadMessage(ReadStdin, body, declared);
    if (r == qx::web::ReadResult::kMessage) {
      host.OnMessage(body);
    } else if (r == qx::web::ReadResult::kTooLarge) {
      host.OnTooLarge(declared);
    } else {
      break;
    }
  }
  // The port is closed: nobody reads an answer any more, and what runs at the key may wait for the
  // customer for minutes. The key is given back now and the process ends.
  host.Close();
  _exit(0);
}
