#pragma once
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

}  // namespace qxcli
