#include "presence/web_site_opener.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/process.h"
#include "support/trace.h"

namespace qx {
namespace {

constexpr size_t kMaxAddress = 2048;

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != 0; ++i) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsOpenableWebAddress(const std::string& url) {
  if (url.empty() || url.size() > kMaxAddress) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  size_t host = 0;
  if (StartsWithNoCase(url, "https://"))
    host = 8;
  else if (StartsWithNoCase(url, "http://"))
    host = 7;
  else
    return false;
  return url.size() > host && url[host] != '/';
}

pid_t StartDesktopOpener(const std::string& url) {
  if (!IsOpenableWebAddress(url)) {
    TraceLine(kTraceWarning, "the bank's web address in the settings is not an http or https address");
    return -1;
  }
  pid_t pid = -1;
  const int rc = process::Spawn({"xdg-open", url}, {.searchPath = true}, pid);
  if (rc != 0) {
    TraceLine(kTraceWarning, "the web browser could not be started (%d)", rc);
    return -1;
  }
  return pid;
}

void OpenWebSiteDetached(const std::string& url) {
  const pid_t pid = StartDesktopOpener(url);
  if (pid <= 0) return;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace qx
