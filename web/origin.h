#pragma once
// Which sites may ask the key for signatures: the bank's address of the system settings and the list
// of further origins beside it ([WEB] ORIGINS), both from the system's file only: the customer's own
// settings may change the page the manager opens, never who may sign with the key.
#include <string>
#include <string_view>
#include <vector>

namespace qx::web {

// The origin of an address as browsers write it: scheme "://" host [":" port], scheme and host in
// lower case, the scheme's default port left out, no path, no user. false when the address has no
// host or is not http(s).
bool OriginOfUrl(std::string_view url, std::string& origin);

struct OriginRules {
  std::vector<std::string> allowed;  // origins as OriginOfUrl writes them, https only unless below
  // A test build also takes http://127.0.0.1 (with any port) where the settings name it, so that the
  // tests and the demonstration serve their pages without a certificate.
  bool loopbackHttp = false;
};

// The rules from the system settings file at path. faults (when given) names the entries that are
// not an origin a page may have and were left out.
OriginRules LoadOriginRules(const std::string& systemPath, bool loopbackHttp, std::vector<std::string>* faults = nullptr);

// Whether a page of origin (as the browser reports it) may ask.
bool OriginAllowed(const OriginRules& rules, std::string_view origin);

}  // namespace qx::web
