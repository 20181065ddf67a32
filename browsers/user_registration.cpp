#include "browsers/user_registration.h"

#include "browsers/module_path.h"
#include "support/trace.h"

namespace qx::browsers {

NssOutcome RegisterForThisUser() {
  const std::string db = ChromiumDatabaseDir();
  const std::string module = Pkcs11ModulePath();
  NssOutcome out = RegisterModule(db, module);
  if (!out.ok) {
    TraceLine(kTraceWarning, "browsers: %s not registered in sql:%s: %s", module.c_str(), db.c_str(), out.error.c_str());
    return out;
  }
  switch (out.change) {
    case NssChange::kNone:
      TraceLine(kTraceInfo, "browsers: %s in sql:%s already", module.c_str(), db.c_str());
      break;
    case NssChange::kAdded:
      TraceLine(kTraceInfo, "browsers: %s added to sql:%s", module.c_str(), db.c_str());
      break;
    case NssChange::kCorrected:
    case NssChange::kRemoved:
      TraceLine(kTraceInfo, "browsers: %s in sql:%s in place of %s", module.c_str(), db.c_str(),
                out.before.empty() ? "" : out.before.front().library.c_str());
      break;
  }
  return out;
}

}  // namespace qx::browsers
