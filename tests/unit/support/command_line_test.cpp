#include "support/command_line.h"

#include <gtest/gtest.h>

namespace {

using qx::CommandLine;
using qx::OptionSpec;
using Words = std::vector<std::string>;

const std::vector<OptionSpec> kOptions = {{"in", true}, {"json"}};

TEST(CommandLine, HelpAnywhereWinsOverEveryFaultButNotAfterTheEndOfOptions) {
  struct Case {
    Words words;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"x", "-h"}, true},
      {{"x", "--help", "y"}, true},
      {{"--bogus", "--help"}, true},
      {{"--in", "--help"}, true},  // even where a value stands: asking never runs the command
      {{"--", "--help"}, false},
      {{"-help"}, false},
      {{"--helpful"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(qx::ParseCommandLine(c.words, kOptions).help, c.help);
    EXPECT_EQ(qx::AsksForHelp(c.words), c.help);
  }
}

TEST(CommandLine, OptionsAnywhereAndFaultsNamed) {
  struct Case {
    Words words;
    Words positional;
    std::string in;
    bool json;
    std::string error;
  } cases[] = {
      {{"a", "--in", "f", "b", "--json"}, {"a", "b"}, "f", true, ""},
      {{"--in=a=b"}, {}, "a=b", false, ""},
      {{"--in", "-x"}, {}, "-x", false, ""},  // a value is taken whatever it looks like
      {{"--in", "a", "--in", "b"}, {}, "b", false, ""},
      {{"-", "--", "--json", "-x"}, {"-", "--json", "-x"}, "", false, ""},
      {{"x", "--bogus", "y"}, {"x", "y"}, "", false, "unknown option --bogus"},
      {{"--bogus=1"}, {}, "", false, "unknown option --bogus"},
      {{"-x"}, {}, "", false, "unknown option -x"},
      {{"--json=yes"}, {}, "", true, "--json takes no value"},
      {{"--in"}, {}, "", false, "--in needs a value"},
      {{"--one", "--two"}, {}, "", false, "unknown option --one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const CommandLine line = qx::ParseCommandLine(c.words, kOptions);
    EXPECT_EQ(line.positional, c.positional);
    EXPECT_EQ(line.Value("in"), c.in);
    EXPECT_EQ(line.Has("json"), c.json);
    EXPECT_EQ(line.error, c.error);
    EXPECT_FALSE(line.help);
  }
}

TEST(CommandLine, SubCommandTakesTheCommonOptionsAndItsOwn) {
  const std::vector<OptionSpec> common = {{"key", true}, {"json"}};
  const std::vector<OptionSpec> listOptions = {{"count"}};
  auto optionsOf = [&](const std::string& name) -> const std::vector<OptionSpec>* {
    return name == "list" ? &listOptions : name == "ping" ? &kOptions : nullptr;
  };
  struct Case {
    Words words;
    std::string name;
    Words positional;
    std::string error;
    bool help = false;
  } cases[] = {
      {{"--key", "K", "list", "--count", "--json"}, "list", {}, ""},
      {{"help"}, "", {}, "", true},
      {{"--key", "K", "help", "list", "--count"}, "list", {}, "", true},
      {{"help", "frob", "--bogus"}, "frob", {}, "unknown option --bogus", true},
      {{"list", "help"}, "list", {"help"}, ""},  // only the command word asks
      {{"--key", "list", "list"}, "list", {}, ""},  // the common option's value is not the command
      {{"--json", "list", "x", "--key=K"}, "list", {"x"}, ""},
      {{"list", "--in", "f"}, "list", {"f"}, "unknown option --in"},  // another command's option
      {{"--count", "list"}, "list", {}, ""},  // the command's own option may stand before it
      {{"frob", "--count"}, "frob", {}, "unknown option --count"},
      {{"--json"}, "", {}, ""},
      {{"--", "-odd", "x"}, "-odd", {"x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const qx::SubCommandLine s = qx::ParseSubCommand(c.words, common, optionsOf);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.line.positional, c.positional);
    EXPECT_EQ(s.line.error, c.error);
    EXPECT_EQ(s.line.help, c.help);
  }
}

}  // namespace
