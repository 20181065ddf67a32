#pragma once
// The state file of one key: a text file of tagged lines closed by a SHA-256 line over everything
// before it, so that a damaged or cut file is refused instead of half-loaded. Written to a temporary
// file in the same folder, flushed to disk and renamed over the old one: a killed emulator leaves
// either the old or the new state, never a mix. Folder 0700, files 0600.
#include <string>

#include "emulator/key_state.h"

namespace qx::emu {

std::string SerializeState(const KeyState& state);
// false with error naming what is wrong (the caller adds the file name).
bool ParseState(const std::string& text, KeyState& out, std::string& error);

bool SaveStateFile(const std::string& path, const KeyState& state, std::string& error);
// error names the file.
bool LoadStateFile(const std::string& path, KeyState& out, std::string& error);

// Writes bytes to path atomically with the given mode (temporary file, fsync, rename, fsync folder).
bool WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode, std::string& error);
// Creates the folder 0700 when missing; refuses one that others can reach.
bool EnsureStateFolder(const std::string& dir, std::string& error);

}  // namespace qx::emu
