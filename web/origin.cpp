#include "web/origin.h"

#include <algorithm>
#include <cctype>

#include "support/ini.h"

namespace qx::web {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '[' || c == ']' || c == ':';
}

// An https origin, or in a test build the loopback address over http.
bool MayBeAllowed(const std::string& origin, bool loopbackHttp) {
  if (origin.rfind("https://", 0) == 0) return true;
  return loopbackHttp && (origin == "http://127.0.0.1" || origin.rfind("http://127.0.0.1:", 0) == 0);
}

}  // namespace

bool OriginOfUrl(std::string_view url, std::string& origin) {
  origin.clear();
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = Lower(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") return false;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string host = Lower(rest), port;
  // A port follows the last ':' outside an IPv6 address's brackets.
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
    const unsigned long n = std::stoul(port);
    if (n == 0 || n > 65535) return false;
    port = std::to_string(n);
    if ((scheme == "https" && n == 443) || (scheme == "http" && n == 80)) port.clear();
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), HostChar)) return false;
  if (host.front() != '[' && host.find(':') != std::string::npos) return false;
  origin = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  return true;
}

OriginRules LoadOriginRules(const std::string& systemPath, bool loopbackHttp, std::vector<std::string>* faults) {
  OriginRules rules;
  rules.loopbackHttp = loopbackHttp;
  std::vector<std::string> entries;
  const std::string bank = GetProfileString(systemPath, "BANK", "URL");
  if (!bank.empty()) entries.push_back(bank);
  const std::string list = GetProfileString(systemPath, "WEB", "ORIGINS", "", 4096);
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find_first_of(" ,\t", at), list.size());
    if (end > at) entries.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& e : entries) {
    std::string origin;
    if (OriginOfUrl(e, origin) && MayBeAllowed(origin, loopbackHttp)) {
      if (std::find(rules.allowed.begin(), rules.allowed.end(), origin) == rules.allowed.end())
        rules.allowed.push_back(origin);
    } else if (faults != nullptr) {
      faults->push_back(e);
    }
  }
  return rules;
}

bool OriginAllowed(const OriginRules& rules, std::string_view origin) {
  // The browser's own form is compared exactly: an origin is never rewritten into an allowed one.
  std::string normal;
  if (!OriginOfUrl(origin, normal) || normal != origin) return false;
  if (!MayBeAllowed(normal, rules.loopbackHttp)) return false;
  return std::find(rules.allowed.begin(), rules.allowed.end(), normal) != rules.allowed.end();
}

}  // namespace qx::web
