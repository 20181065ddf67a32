#pragma once
// The test certificate authority of a state folder and the ready-made containers of
// `qxukey-emu create --with-certs`.
#include <string>

#include "emulator/key_state.h"

namespace qx::emu {

inline constexpr const char* kTestCaKeyFile = "test-ca-key.pem";
inline constexpr const char* kTestCaCertFile = "test-ca.pem";
inline constexpr const char* kRsaContainerName = "QXUKEY-RSA";
inline constexpr const char* kSm2ContainerName = "QXUKEY-SM2";

// Loads the folder's test CA, making it on first use (key 0600, certificate 0644).
bool EnsureTestCa(const std::string& folder, std::string& error);

// Slot 0: container kRsaContainerName with an RSA 2048 signature pair and an RSA 2048 exchange pair;
// slot 1: container kSm2ContainerName with an SM2 signature pair; each with a certificate issued by
// the folder's test CA to "<subject> ...".
bool PopulateTestContainers(KeyState& state, const std::string& caFolder, const std::string& subject,
                            std::string& error);

}  // namespace qx::emu
