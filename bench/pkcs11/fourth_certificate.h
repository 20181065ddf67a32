#pragma once
// The emulator's ready-made key has three certificates; the bench's key gets a fourth: an SM2
// exchange pair beside the SM2 signature pair, certified by the folder's test CA.
#include <string>

namespace qxbench {

// Adds the pair to the state file of a key that was made with --with-certs; false (error set) on
// failure.
bool AddFourthCertificate(const std::string& stateFolder, const std::string& keyName, std::string& error);

}  // namespace qxbench
