// The manager's command line, as both of its starts read it.
#include "broker/start_args.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Kind = qx::StartArgs::Kind;

TEST(StartArgs, HideIsTheWholeTailHelpIsAnywhereAndOtherOptionsAreRefused) {
  struct Case {
    std::vector<const char*> argv;
    Kind kind;
    const char* error;
  } cases[] = {
      {{"QXUKeyManager"}, Kind::kShown, ""},
      {{"QXUKeyManager", "-hide"}, Kind::kHidden, ""},
      {{"QXUKeyManager", " -HIDE"}, Kind::kHidden, ""},
      {{"QXUKeyManager", "-Hide", "x"}, Kind::kShown, ""},  // not the whole tail: shown
      {{"QXUKeyManager", "-Hide", "-Hide"}, Kind::kShown, ""},
      {{"QXUKeyManager", "words"}, Kind::kShown, ""},
      {{"QXUKeyManager", "-Hide", "--help"}, Kind::kHelp, ""},
      {{"QXUKeyManager", "-h", "--bogus"}, Kind::kHelp, ""},
      {{"QXUKeyManager", "--bogus"}, Kind::kFault, "unknown option --bogus"},
      {{"QXUKeyManager", "-Hide", "--hide"}, Kind::kFault, "unknown option --hide"},
      {{"QXUKeyManager", "-Hidex"}, Kind::kFault, "unknown option -Hidex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.argv.begin(), c.argv.end())));
    const qx::StartArgs a = qx::ParseStartArgs(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.error, c.error);
  }
}

}  // namespace
