#pragma once
// What the manager's keypad prompts show of who asks, beside the host's own name: the page's site and
// the browser it runs in.
#include <string>
#include <vector>

namespace qx::web {

// The browser that started the host, told by the arguments it passes: Chromium the caller's origin
// (chrome-extension://ID/), Firefox the manifest's path and the extension's id. Empty when unknown.
std::string BrowserOfArguments(const std::vector<std::string>& args);

// "https://bank.example in Chromium"; the origin alone when the browser is unknown.
std::string RequesterNote(const std::string& origin, const std::string& browser);

}  // namespace qx::web
