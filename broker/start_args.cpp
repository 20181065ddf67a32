#include "broker/start_args.h"

#include <strings.h>

#include <vector>

#include "broker/single_instance.h"
#include "support/command_line.h"

namespace qx {

StartArgs ParseStartArgs(int argc, const char* const* argv) {
  StartArgs a;
  const std::vector<std::string> words(argv + 1, argv + argc);
  a.tail = CommandLineTail(argc, argv);
  if (AsksForHelp(words)) {
    a.kind = StartArgs::Kind::kHelp;
    return a;
  }
  if (IsHideStart(a.tail)) {
    a.kind = StartArgs::Kind::kHidden;
    return a;
  }
  // The whole tail decides a hidden start: "-Hide" with more after it starts shown. Only options that
  // are not the manager's at all are refused.
  for (const std::string& w : words) {
    const size_t start = w.find_first_not_of(" \t"), end = w.find_last_not_of(" \t");
    const std::string word = start == std::string::npos ? "" : w.substr(start, end - start + 1);
    if (word.size() > 1 && word[0] == '-' && strcasecmp(word.c_str(), "-Hide") != 0) {
      a.kind = StartArgs::Kind::kFault;
      a.error = "unknown option " + word;
      return a;
    }
  }
  return a;
}

}  // namespace qx
