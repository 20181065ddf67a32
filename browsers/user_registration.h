#pragma once
// What the manager does at its start for the user who runs it: our module in Chromium's NSS database
// ($HOME/.pki/nssdb), with the module of this build or install. Firefox needs nothing of the user:
// its policy is the install's.
#include "browsers/nss_module_db.h"

namespace qx::browsers {

// Registers and traces what it did or why it failed. Blocks on the database: never call it from the
// window thread.
NssOutcome RegisterForThisUser();

}  // namespace qx::browsers
