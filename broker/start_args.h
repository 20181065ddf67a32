#pragma once
// The manager's command line, for both of its starts (with windows and without).
#include <string>

namespace qx {

struct StartArgs {
  enum class Kind {
    kShown,   // no arguments, or words that are not options (they are not read)
    kHidden,  // the whole tail is "-Hide", in any letter case
    kHelp,    // "--help" or "-h" anywhere: the usage, and nothing else happens
    kFault,   // an option that is not the manager's: error names it
  };
  Kind kind = Kind::kShown;
  std::string tail;  // the arguments as one text, for the single-instance rule
  std::string error;
};

StartArgs ParseStartArgs(int argc, const char* const* argv);

}  // namespace qx
