#include "tools/qxukey/cmd_certs.h"

#include <cstdio>
#include <iostream>

#include "platform/certstore.h"
#include "support/command_line.h"

namespace {

const char* kUsage =
    "usage: qxukey certs [--store NAME] [--json]\n"
    "Lists the certificates of the user's certificate stores (all stores, or the store NAME):\n"
    "store, subject, common name, SHA-1, and the key container, provider and key spec they are\n"
    "bound to.\n";

std::string JsonString(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          r += buf;
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  return r + "\"";
}

// Texts out of certificates are shown, never obeyed: control characters would drive the terminal.
std::string Printable(const std::string& s) {
  std::string r = s;
  for (char& c : r) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return r;
}

const char* KeySpecName(uint32_t spec) {
  switch (spec) {
    case 1: return "exchange";
    case 2: return "signature";
    default: return "other";
  }
}

void PrintJson(const std::vector<qx::certstore::Certificate>& certs, std::ostream& out) {
  out << "[";
  for (size_t i = 0; i < certs.size(); ++i) {
    const auto& c = certs[i];
    out << (i ? ",\n " : "\n ") << "{\"store\": " << JsonString(c.store) << ", \"subject\": " << JsonString(c.subject)
        << ", \"commonName\": " << JsonString(qx::certstore::DisplayName(c.der.data(), c.der.size()))
        << ", \"sha1\": " << JsonString(c.sha1);
    if (c.hasKeyProv) {
      out << ", \"container\": " << JsonString(c.keyProv.containerName)
          << ", \"provider\": " << JsonString(c.keyProv.providerName)
          << ", \"providerType\": " << c.keyProv.providerType << ", \"keySpec\": " << c.keyProv.keySpec;
    } else {
      out << ", \"container\": null, \"provider\": null, \"providerType\": null, \"keySpec\": null";
    }
    out << "}";
  }
  out << (certs.empty() ? "]\n" : "\n]\n");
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
    err << "qxukey certs: the certificate stores cannot be read" << (error.empty() ? "" : ": " + error) << "\n";
    return 1;
  }
  if (json) PrintJson(certs, out);
  else PrintText(certs, out);
  return 0;
}
