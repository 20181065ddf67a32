// The container commands that read what a container holds: the listing and the public keys.
#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "cli_commands.h"
#include "cli_pem.h"
#include "support/algorithm_name.h"

namespace qxcli {
namespace {

using namespace qx::rec;
using qx::client::Answer;
using qx::client::Request;

void ShowContainer(const ContainerInfo& c, Output& out) {
  out.Text("name", Utf8Of(c.name, sizeof c.name));
  out.Bool("signature_key", c.sigKey != 0);
  out.Bool("exchange_key", c.exKey != 0);
  out.Bool("signature_certificate", c.sigCert != 0);
  out.Bool("exchange_certificate", c.exCert != 0);
  out.Number("signature_key_length", c.sigKeyLength);
  out.Number("exchange_key_length", c.exKeyLength);
  out.Algorithm("signature_algorithm", c.sigAlg, c.sigKeyLength * 8);
  out.Algorithm("exchange_algorithm", c.exAlg, c.exKeyLength * 8);
}

// The key's answer to a public-key read of the other family is bytes of that family read as this
// one, so the pair's algorithm is looked up first; a container or pair the key does not have is
// left for the manager to name.
int RequireFamily(const Options& o, qx::AlgorithmFamily wanted, const char* readWith) {
  ContainerKey key = NameAndSpec(o);
  uint32_t count = 0;
  std::vector<ContainerInfo> all;
  int rc = WalkList(o, kEnumContainers, count, &all);
  if (rc != kExitOk) return rc;
  // The manager takes the first container whose name matches without regard to case.
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const ContainerInfo& c) { return ::strncasecmp(c.name, key.name, kNameField) == 0; });
  if (it == all.end()) return kExitOk;
  const bool exchange = key.keySpec == qx::kKeySpecExchange;
  const uint16_t alg = exchange ? it->exAlg : it->sigAlg;
  const qx::AlgorithmFamily family = qx::FamilyOf(alg);
  if (family == wanted || family == qx::AlgorithmFamily::kNone || family == qx::AlgorithmFamily::kUnknown) return kExitOk;
  const std::string name = Printable(Utf8Of(it->name, sizeof it->name));
  std::fprintf(stderr, "qxukey: %s holds an %s key pair, not an %s one; read it with qxukey %s %s%s\n", name.c_str(),
               qx::AlgorithmName(alg).c_str(), wanted == qx::AlgorithmFamily::kRsa ? "RSA" : "SM2", readWith,
               name.c_str(), exchange ? " --spec exchange" : "");
  return kExitUsage;
}

}  // namespace

int Containers(const Options& o) {
  if (o.Has("index"))
    return WithAnswer<ContainerInfo>(o, Request(kEnumContainers, ListQuery{0, o.Number("index", 0)}), ShowContainer);
  uint32_t count = 0;
  std::vector<ContainerInfo> all;
  int rc = WalkList(o, kEnumContainers, count, o.Has("count") ? nullptr : &all);
  if (rc != kExitOk) return rc;
  std::vector<Output> items;
  for (const ContainerInfo& c : all) {
    Output item(o.json);
    ShowContainer(c, item);
    items.push_back(item);
  }
  Output out(o.json);
  out.Number("count", count);
  if (!o.Has("count")) out.Items("containers", items);
  out.Print();
  return kExitOk;
}

int ExportRsa(const Options& o) {
  int rc = RequireFamily(o, qx::AlgorithmFamily::kRsa, "export-ecc");
  if (rc != kExitOk) return rc;
  return WithAnswer<RsaPublicKey>(o, Request(kExportRsaPublicKey, NameAndSpec(o)), [&](const RsaPublicKey& k, Output& out) {
    size_t n = std::min<size_t>(k.bits / 8, sizeof k.modulus);
    out.Number("bits", k.bits);
    out.Hex("modulus", k.modulus, n);
    out.Number("exponent", k.exponent);
    if (o.Has("pem")) {
      if (!WriteRsaPublicPem(o.Value("pem"), k.modulus, n, k.exponent)) throw UsageError{"the PEM file was not written"};
      out.Text("pem", o.Value("pem"));
    }
  });
}

int ExportEcc(const Options& o) {
  int rc = RequireFamily(o, qx::AlgorithmFamily::kSm2, "export-rsa");
  if (rc != kExitOk) return rc;
  return WithAnswer<EccPoint>(o, Request(kExportEccPublicKey, NameAndSpec(o)), [&](const EccPoint& p, Output& out) {
    out.Number("bits", p.bits);
    out.Hex("x", p.first, sizeof p.first);
    out.Hex("y", p.second, sizeof p.second);
    if (o.Has("pem")) {
      if (!WriteSm2PublicPem(o.Value("pem"), p.first, p.second)) throw UsageError{"the PEM file was not written"};
      out.Text("pem", o.Value("pem"));
    }
  });
}

}  // namespace qxcli
