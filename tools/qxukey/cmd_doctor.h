#pragma once
// qxukey doctor [--json]: why a key is not seen, checked on this machine for this user.
#include <ostream>

#include "cli.h"

namespace qxcli {

// Every check, one line each (ok, or what to fix), or one JSON object. 0 when nothing is wrong.
int Doctor(const Options& o);
int Doctor(const Options& o, std::ostream& out);

}  // namespace qxcli
