#pragma once
// qxukey browsers --register|--unregister|--status: the key's module with the browsers, by hand.
#include "cli.h"

namespace qxcli {

int Browsers(const Options& o);

}  // namespace qxcli
