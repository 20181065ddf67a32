#pragma once
// The command line of every program: options by name anywhere on the line, the other words in order.
// "--help" or "-h" anywhere asks for the usage and wins over every fault of the line, so that asking
// how a command works never runs it.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool takesValue = false;
};

struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // --name value, or --name=value; the last one counts
  std::set<std::string> flags;
  bool help = false;
  std::string error;  // the first fault, naming the word: "unknown option --x", "--in needs a value"

  bool Has(const std::string& name) const { return values.count(name) != 0 || flags.count(name) != 0; }
  std::string Value(const std::string& name, const std::string& fallback = "") const;
};

// True when "--help" or "-h" stands anywhere before a "--" that ends the options.
bool AsksForHelp(const std::vector<std::string>& words);

// Parses words against options. A word that begins with "-" is an option (a lone "-" is a positional
// word, standard input by custom); after "--" every word is positional. An option that takes a value
// takes the next word whatever it is, or the text after "=".
CommandLine ParseCommandLine(const std::vector<std::string>& words, const std::vector<OptionSpec>& options);

// A program with sub-commands: the command word, the first positional word with the common options
// (and their values) passed over, and the other words parsed against the common options and those of
// the command. optionsOf gives nullptr for a word that names no command; the words are then parsed
// against the common options alone. name is empty when the line holds no command word. "help" as
// the command word asks for the usage (help is set) of the command word that follows it, if any.
struct SubCommandLine {
  std::string name;
  CommandLine line;
};
SubCommandLine ParseSubCommand(const std::vector<std::string>& words, const std::vector<OptionSpec>& common,
                               const std::function<const std::vector<OptionSpec>*(const std::string&)>& optionsOf);

}  // namespace qx
