#include "browsers/firefox_policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "browsers/module_path.h"

#ifndef QXUKEY_FIREFOX_POLICY_FILE
#define QXUKEY_FIREFOX_POLICY_FILE "/usr/share/firefox-esr/distribution/policies.json"
#endif

namespace qx::browsers {
namespace {

// Policy files are small; Firefox's own administrators' files stay far below this.
constexpr size_t kMaxPolicyBytes = 1 << 20;

// The devices a SecurityDevices value adds: {"Add": {...}} or, in the older form, the object itself.
const nlohmann::json* AddedDevices(const nlohmann::json& devices) {
  if (!devices.is_object()) return nullptr;
  if (devices.contains("Add") || devices.contains("Delete")) {
    auto add = devices.find("Add");
    return add != devices.end() && add->is_object() ? &*add : nullptr;
  }
  return &devices;
}

}  // namespace

std::string InstalledFirefoxPolicy() { return QXUKEY_FIREFOX_POLICY_FILE; }

PolicyParse ParseFirefoxPolicy(std::string_view text, std::string& library) {
  library.clear();
  if (text.size() > kMaxPolicyBytes) return PolicyParse::kNotPolicy;
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return PolicyParse::kNotPolicy;
  auto policies = doc.find("policies");
  if (policies == doc.end() || !policies->is_object()) return PolicyParse::kNotPolicy;
  auto devices = policies->find("SecurityDevices");
  const nlohmann::json* added = devices == policies->end() ? nullptr : AddedDevices(*devices);
  if (added == nullptr) return PolicyParse::kNoEntry;
  auto named = added->find(kModuleName);
  if (named != added->end() && named->is_string()) {
    library = named->get<std::string>();
    return PolicyParse::kEntry;
  }
  for (const auto& [name, value] : added->items()) {
    if (value.is_string() && IsOurLibrary(value.get<std::string>())) {
      library = value.get<std::string>();
      return PolicyParse::kEntry;
    }
  }
  return PolicyParse::kNoEntry;
}

std::string FirefoxPolicyText(const std::string& modulePath) {
  const nlohmann::ordered_json doc = {{"policies", {{"SecurityDevices", {{"Add", {{kModuleName, modulePath}}}}}}}};
  return doc.dump(2) + "\n";
}

FirefoxPolicyState ReadFirefoxPolicy(const std::string& systemFile, const std::string& distributionFile) {
  FirefoxPolicyState s;
  struct stat st {};
  s.systemFile = ::stat(systemFile.c_str(), &st) == 0;
  s.path = s.systemFile ? systemFile : distributionFile;
  if (!s.systemFile && ::stat(distributionFile.c_str(), &st) != 0) return s;
  s.present = true;
  std::ifstream in(s.path, std::ios::binary);
  if (!in) {
    s.error = s.path + ": " + std::strerror(errno);
    return s;
  }
  std::string text(kMaxPolicyBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxPolicyBytes) {
    s.error = s.path + ": longer than " + std::to_string(kMaxPolicyBytes) + " bytes";
    return s;
  }
  s.parse = ParseFirefoxPolicy(text, s.library);
  if (s.parse == PolicyParse::kNotPolicy) s.error = s.path + ": not a policy file (a JSON object with \"policies\")";
  return s;
}

}  // namespace qx::browsers
