#pragma once
// The sub-commands of qxukey: a table (adding a command is one entry) and the helpers they share.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "support/command_line.h"

namespace qxcli {

struct Command {
  const char* name;
  const char* usage;  // arguments and options after the name
  const char* what;
  int (*run)(const Options&);
  std::vector<qx::OptionSpec> options = {};  // the command's own, besides the common ones
};

const std::vector<Command>& Commands();

// The container name (the first argument) and --spec of the commands that name a key pair.
qx::rec::ContainerKey NameAndSpec(const Options& o);

// Runs a request without answer body and prints its status.
int Simple(const Options& o, qx::client::Request req);

// Runs a request and hands its answer body to show.
template <typename Body, typename Show>
int WithAnswer(const Options& o, qx::client::Request req, Show show) {
  qx::client::Answer a;
  int rc = Exchange(o, req, a);
  if (rc != kExitOk) return rc;
  Body body{};
  if (!a.GetBody(body)) {
    std::fprintf(stderr, "qxukey: the answer is too short\n");
    return kExitFailed;
  }
  Output out(o.json);
  show(body, out);
  out.Print();
  return kExitOk;
}

// A list the manager answers entry by entry (keys, containers): its count, and with all each entry
// in the manager's order. kExitOk, or the exit code of the request that failed (reported).
template <typename Info>
int WalkList(const Options& o, uint8_t code, uint32_t& count, std::vector<Info>* all) {
  qx::client::Request first(code, qx::rec::ListQuery{1, 0});
  qx::client::Answer a;
  int rc = Exchange(o, first, a);
  if (rc != kExitOk) return rc;
  Info info{};
  if (!a.GetBody(info)) return kExitFailed;
  count = info.count;
  for (uint32_t i = 0; all != nullptr && i < count; ++i) {
    qx::client::Request one(code, qx::rec::ListQuery{0, i});
    qx::client::Answer b;
    rc = Exchange(o, one, b);
    if (rc != kExitOk) return rc;
    Info entry{};
    if (!b.GetBody(entry)) return kExitFailed;
    all->push_back(entry);
  }
  return kExitOk;
}

// The commands whose request needs the verified PIN (private keys, key generation). The manager
// keeps a verification for the process that made it, and every qxukey run is a process of its own:
// with --verify (the PIN asked for, or a line of stdin with --pin-stdin) or --keypad the command
// verifies first, in the same run. kExitOk when it did, or was not asked to; otherwise the failed
// verification's exit code (reported).
int VerifyFirst(const Options& o);

// Runs send, whose request needs the verified PIN, after VerifyFirst.
template <typename Send>
int AfterVerification(const Options& o, Send send) {
  const int rc = VerifyFirst(o);
  return rc != kExitOk ? rc : send();
}

// Commands kept in files of their own.
int PinInfoCmd(const Options& o);
int VerifyPin(const Options& o);
int ChangePin(const Options& o);
int Containers(const Options& o);
int ExportRsa(const Options& o);
int ExportEcc(const Options& o);

}  // namespace qxcli
