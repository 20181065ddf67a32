#pragma once
// Runs a reset script against one key.
#include <string>
#include <vector>

#include "filecrypt/reset_script.h"

class CUKey;
namespace qx {
class NamedMutex;

// Sends the script's commands with the key's raw transmit. The key's card mutex (may be null) is held
// for the whole script, not per command, so that no request of another thread or process lands between
// two commands of a reset. The key context that owns key and cardMutex must outlive the call: the caller
// keeps its shared reference to the context until this returns.
ResetOutcome RunKeyReset(CUKey& key, NamedMutex* cardMutex, const std::vector<std::u16string>& lines,
                         const ResetProgress& progress);

// The whole reset of a key: the key takes the reset commands only in an externally authenticated
// session, so the card mutex is taken before the authentication and held to the script's end, and no
// other session comes between them. A failed authentication sends no command of the script and ends
// with its status (failedLine stays unset). Waits for the card mutex: never on the window thread. The
// same lifetime rule as RunKeyReset.
ResetOutcome AuthenticateAndResetKey(CUKey& key, NamedMutex* cardMutex, const std::vector<std::u16string>& lines,
                                     const ResetProgress& progress);

}  // namespace qx
