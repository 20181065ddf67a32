#include "browsers/installed_browsers.h"

#include <unistd.h>

namespace qx::browsers {
namespace {

std::string FirstProgram(const std::vector<std::string>& candidates) {
  for (const std::string& p : candidates)
    if (::access(p.c_str(), X_OK) == 0) return p;
  return "";
}

}  // namespace

std::string InstalledChromium(const std::vector<std::string>& candidates) { return FirstProgram(candidates); }
std::string InstalledFirefox(const std::vector<std::string>& candidates) { return FirstProgram(candidates); }

}  // namespace qx::browsers
