#pragma once
// Our module in an NSS database (sql: format, the one Chromium keeps in ~/.pki/nssdb), through NSS's
// own library. Each call opens the database's module list (pkcs11.txt), does its work and closes it
// again: a browser may have the database open meanwhile, and may hold its certificates and keys
// (SQLite) locked, which these calls do not open. NSS rewrites the module list by rename; our own
// writers wait for each other on a lock of the database folder.
#include <string>
#include <vector>

namespace qx::browsers {

// A module entry of the database that is ours: named kModuleName, or loading our library.
struct NssModuleEntry {
  std::string name;
  std::string library;
  bool loads = false;  // NSS could load the library
};

enum class NssChange {
  kNone,       // as it should be already (or nothing of ours to remove)
  kAdded,      // there was no entry of ours
  kCorrected,  // entries of ours under another path or name were replaced
  kRemoved,
};

struct NssOutcome {
  bool ok = false;
  std::string error;                    // when !ok: what failed, with NSS's error name
  bool databaseExisted = false;         // the folder held a database before the call
  std::vector<NssModuleEntry> before;   // our entries as the call found them
  NssChange change = NssChange::kNone;
};

// Adds the module under kModuleName with library modulePath (absolute) and the FRIENDLY flag, so that
// a browser lists the key's certificates without a login; replaces our entries under another path or
// name and leaves every other module alone. A missing database is made (its folder 0700).
NssOutcome RegisterModule(const std::string& dbDir, const std::string& modulePath);
// Removes our entries.
NssOutcome UnregisterModule(const std::string& dbDir);

struct NssState {
  bool ok = false;           // the database could be read (a missing one reads as empty)
  std::string error;
  bool database = false;     // the folder holds a database
  std::vector<NssModuleEntry> ours;
  // Exactly one entry of ours, under kModuleName, loading modulePath.
  bool registered = false;
};
// Reads the database without changing it; a missing database is not made.
NssState ReadModuleState(const std::string& dbDir, const std::string& modulePath);

// The database folder of the user's Chromium: $HOME/.pki/nssdb, as NSS's users on Linux place it.
std::string ChromiumDatabaseDir();

}  // namespace qx::browsers
