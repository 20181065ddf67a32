// State files come from disk and may be damaged: parsing must refuse, never crash or balloon.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::emu::KeyState state;
  std::string error;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (qx::emu::ParseState(text, state, error)) {
    // What parses serialises back to text that parses to the same files.
    qx::emu::KeyState again;
    if (!qx::emu::ParseState(qx::emu::SerializeState(state), again, error) || again.files.size() != state.files.size())
      __builtin_trap();
  }
  return 0;
}
