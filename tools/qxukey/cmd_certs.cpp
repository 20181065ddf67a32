#include "tools/qxukey/cmd_certs.h"

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/certstore.h"
#include "tools/qxukey/cli.h"
#include "support/command_line.h"

namespace {

using qxcli::Printable;

const char* kUsage =
    "usage: qxukey certs [--store NAME] [--json]\n"
    "Lists the certificates of the user's certificate stores (all stores, or the store NAME):\n"
    "store, subject, common name, SHA-1, and the key container, provider and key spec they are\n"
    "bound to.\n";

const char* KeySpecName(uint32_t spec) {
  switch (spec) {
    case 1: return "exchange";
    case 2: return "signature";
    default: return "other";
  }
}

void PrintJson(const std::vector<qx::certstore::Certificate>& certs, std::ostream& out) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : certs) {
    nlohmann::ordered_json item = {{"store", c.store},
                                   {"subject", c.subject},
                                   {"common_name", qx::certstore::DisplayName(c.der.data(), c.der.size())},
                                   {"sha1", c.sha1},
                                   {"container", nullptr},
                                   {"provider", nullptr},
                                   {"provider_type", nullptr},
                                   {"key_spec", nullptr},
                                   {"key_spec_name", nullptr}};
    if (c.hasKeyProv) {
      item["container"] = c.keyProv.containerName;
      item["provider"] = c.keyProv.providerName;
      item["provider_type"] = c.keyProv.providerType;
      item["key_spec"] = c.keyProv.keySpec;
      item["key_spec_name"] = KeySpecName(c.keyProv.keySpec);
    }
    list.push_back(std::move(item));
  }
  const nlohmann::ordered_json all = {{"count", certs.size()}, {"certificates", std::move(list)}};
  out << all.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

void PrintText(const std::vector<qx::certstore::Certificate>& certs, std::ostream& out) {
  for (const auto& c : certs) {
    out << c.store << "  " << c.sha1 << "  " << Printable(qx::certstore::DisplayName(c.der.data(), c.der.size()))
        << "\n  subject:   " << Printable(c.subject) << "\n";
    if (c.hasKeyProv) {
      out << "  container: " << Printable(c.keyProv.containerName) << "\n  provider:  "
          << Printable(c.keyProv.providerName) << " (type " << c.keyProv.providerType << ")\n  key spec:  "
          << c.keyProv.keySpec << " (" << KeySpecName(c.keyProv.keySpec) << ")\n";
    } else {
      out << "  no key bound\n";
    }
  }
  if (certs.empty()) out << "no certificates\n";
}

}  // namespace

int CmdCerts(const std::vector<std::string>& args) { return CmdCerts(args, std::cout, std::cerr); }

int CmdCerts(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> words = args;
  if (!words.empty() && words.front() == "certs") words.erase(words.begin());
  const qx::CommandLine line = qx::ParseCommandLine(words, {{"store", true}, {"json"}});
  if (line.help) {
    out << kUsage;
    return 0;
  }
  std::string fault = line.error;
  if (fault.empty() && !line.positional.empty()) fault = "unexpected " + Printable(line.positional.front());
  if (fault.empty() && line.Has("store") && line.Value("store").empty()) fault = "--store needs a store name";
  if (!fault.empty()) {
    err << "qxukey certs: " << Printable(fault) << "\n" << kUsage;
    return 2;
  }
  const std::string store = line.Value("store");
  const bool json = line.Has("json");
  std::string error;
  auto db = qx::certstore::Database::Open(&error);
  std::vector<qx::certstore::Certificate> certs;
  if (!db || !db->List(store, certs)) {
    const std::string what = "the certificate stores cannot be read" + (error.empty() ? "" : ": " + error);
    err << "qxukey certs: " << what << "\n";
    if (line.Has("json")) out << nlohmann::ordered_json{{"error", what}, {"exit", 1}}.dump() << "\n";
    return 1;
  }
  if (json) PrintJson(certs, out);
  else PrintText(certs, out);
  return 0;
}
