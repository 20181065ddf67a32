#include "web/requester.h"

namespace qx::web {

std::string BrowserOfArguments(const std::vector<std::string>& args) {
  if (!args.empty() && args[0].rfind("chrome-extension://", 0) == 0) return "Chromium";
  if (args.size() >= 2 && args[0].size() > 5 && args[0].compare(args[0].size() - 5, 5, ".json") == 0) return "Firefox";
  return "";
}

std::string RequesterNote(const std::string& origin, const std::string& browser) {
  return browser.empty() ? origin : origin + " in " + browser;
}

}  // namespace qx::web
