#pragma once
// Firefox ESR learns of the module from its enterprise policy (SecurityDevices), which the package
// installs in Firefox's distribution folder. Firefox reads one policy file only: the system file
// /etc/firefox/policies/policies.json when there is one (an administrator's), else the distribution
// folder's. The package never writes the administrator's file; these read what is in force.
#include <string>
#include <string_view>

namespace qx::browsers {

inline constexpr char kFirefoxSystemPolicy[] = "/etc/firefox/policies/policies.json";
// The policy file the install puts in Firefox's distribution folder.
std::string InstalledFirefoxPolicy();

enum class PolicyParse {
  kNotPolicy,  // not a JSON object with a "policies" object
  kNoEntry,    // a policy that adds no module of ours
  kEntry,      // library holds the path the policy gives our module
};
// The library that a policies.json text's SecurityDevices adds for our module: the value under our
// module's name, else the first one naming our library; in the "Add" form and in the older form that
// lists the devices directly.
PolicyParse ParseFirefoxPolicy(std::string_view text, std::string& library);

// The text of a policy that adds the module at modulePath (what the package installs).
std::string FirefoxPolicyText(const std::string& modulePath);

struct FirefoxPolicyState {
  std::string path;             // the file Firefox reads
  bool present = false;
  bool systemFile = false;      // the administrator's file, which hides the distribution folder's
  PolicyParse parse = PolicyParse::kNoEntry;
  std::string error;            // present but not read
  std::string library;          // with kEntry
  bool NamesModule(const std::string& modulePath) const { return parse == PolicyParse::kEntry && library == modulePath; }
};
FirefoxPolicyState ReadFirefoxPolicy(const std::string& systemFile = kFirefoxSystemPolicy,
                                     const std::string& distributionFile = InstalledFirefoxPolicy());

}  // namespace qx::browsers
