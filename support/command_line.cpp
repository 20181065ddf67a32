/*
 * Splits argument words into positional words, valued options and flags against a list of specs,
 * keeping only the first fault. Help is detected by a separate scan before parsing, so it is set
 * even on a faulty line. ParseSubCommand first locates the command word, removes it, and parses
 * the remaining words against the common options plus the command's own.
 */
#include "support/command_line.h"

namespace qx {
namespace {

bool IsHelp(const std::string& w) { return w == "--help" || w == "-h"; }
// A lone "-" has size 1 and so stays positional.
bool IsOption(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

const OptionSpec* Find(const std::vector<OptionSpec>& options, std::string_view name) {
  for (const OptionSpec& o : options)
    if (o.name == name) return &o;
  return nullptr;
}

}  // namespace

std::string CommandLine::Value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

bool AsksForHelp(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "--") return false;
    if (IsHelp(w)) return true;
  }
  return false;
}

CommandLine ParseCommandLine(const std::vector<std::string>& words, const std::vector<OptionSpec>& options) {
  CommandLine line;
  line.help = AsksForHelp(words);
  // Later faults are dropped once one is recorded, so error always names the first bad word.
  auto fault = [&line](std::string text) {
    if (line.error.empty()) line.error = std::move(text);
  };
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (optionsEnded || !IsOption(w)) {
      line.positional.push_back(w);
      continue;
    }
    if (w == "--") {
      optionsEnded = true;
      continue;
    }
    // Help words were already counted by AsksForHelp, so they are passed over instead of being
    // reported as unknown.
    if (IsHelp(w)) continue;
    const size_t eq = w.find('=');
    const bool longForm = w.rfind("--", 0) == 0;
    // Only the "--name" form is looked up; a short word such as "-x" yields an empty name and is
    // reported unknown. For "--in=a.txt", eq is 4 and name is "in".
    const std::string name = longForm ? w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2) : "";
    const OptionSpec* spec = name.empty() ? nullptr : Find(options, name);
    if (spec == nullptr) {
      fault("unknown option " + (eq == std::string::npos ? w : w.substr(0, eq)));
      continue;
    }
    if (!spec->takesValue) {
      // The flag is still recorded even when the "=" fault is reported.
      if (eq != std::string::npos) fault("--" + name + " takes no value");
      line.flags.insert(name);
    } else if (eq != std::string::npos) {
      line.values[name] = w.substr(eq + 1);
    } else if (i + 1 < words.size()) {
      // The next word is taken even when it begins with "-", and i is advanced past it so it is
      // not parsed again.
      line.values[name] = words[++i];
    } else {
      fault("--" + name + " needs a value");
    }
  }
  return line;
}

namespace {

// Where the command word stands: the first positional word with the common options and their values
// passed over; words.size() when there is none.
size_t CommandWordAt(const std::vector<std::string>& words, const std::vector<OptionSpec>& common) {
  size_t at = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // After "--" the command word is the following word whatever it looks like; at may then
      // equal words.size(), meaning none.
      at = i + 1;
      break;
    }
    if (!IsOption(w)) {
      at = i;
      break;
    }
    // Short options and "--name=value" consume no following word; a common option taking a value
    // skips its value word. Example: ["--in", "x", "sign"] gives at 2, not 1.
    if (w.rfind("--", 0) != 0 || w.find('=') != std::string::npos) continue;
    const OptionSpec* spec = Find(common, std::string_view(w).substr(2));
    if (spec != nullptr && spec->takesValue) ++i;
  }
  return at;
}

}  // namespace

SubCommandLine ParseSubCommand(const std::vector<std::string>& words, const std::vector<OptionSpec>& common,
                               const std::function<const std::vector<OptionSpec>*(const std::string&)>& optionsOf) {
  size_t at = CommandWordAt(words, common);
  // "help" as the command word asks for the usage of the command word after it, if any.
  if (at < words.size() && words[at] == "help") {
    // Removing "help" and parsing again finds the next command word: ["help", "sign"] gives name
    // "sign" with help set, and ["help"] alone gives an empty name.
    std::vector<std::string> rest = words;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(at));
    SubCommandLine s = ParseSubCommand(rest, common, optionsOf);
    s.line.help = true;
    return s;
  }
  SubCommandLine s;
  std::vector<std::string> rest = words;
  std::vector<OptionSpec> options = common;
  if (at < words.size()) {
    s.name = words[at];
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(at));
    // An unknown command word keeps only the common options, so its own options surface as
    // unknown-option faults.
    if (const std::vector<OptionSpec>* own = optionsOf(s.name)) options.insert(options.end(), own->begin(), own->end());
  }
  s.line = ParseCommandLine(rest, options);
  return s;
}

}  // namespace qx
