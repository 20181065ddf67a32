#pragma once
// The bank's web site in the user's browser: the check of the address that both starts apply, and
// for a manager without windows the desktop's opener (xdg-open) started as a process of its own.
#include <sys/types.h>

#include <string>

namespace qx {

// Only an absolute http or https address without blanks or control characters is handed on; the
// settings file is outside input, and the opener would take anything else as a file, a program
// handler or an option.
bool IsOpenableWebAddress(const std::string& url);

// Starts the opener (found through PATH) with the address as its one argument, without a shell.
// Returns its process id for the caller to wait for, or -1 when the address is refused or the start
// failed.
pid_t StartDesktopOpener(const std::string& url);

// Starts the opener and lets a thread of its own wait for it; returns at once.
void OpenWebSiteDetached(const std::string& url);

}  // namespace qx
