#pragma once
// Which of the browsers the key is registered with are installed: the program's path, or empty.
#include <string>
#include <vector>

namespace qx::browsers {

// Chromium, or Google Chrome: both read the user's NSS database.
std::string InstalledChromium(const std::vector<std::string>& candidates = {"/usr/lib/chromium/chromium",
                                                                             "/usr/bin/chromium",
                                                                             "/opt/google/chrome/chrome"});
std::string InstalledFirefox(const std::vector<std::string>& candidates = {"/usr/lib/firefox-esr/firefox-esr",
                                                                            "/usr/bin/firefox-esr"});

}  // namespace qx::browsers
