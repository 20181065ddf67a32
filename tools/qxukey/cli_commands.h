#pragma once
#include <string>
#include <vector>

#include "cli.h"

namespace qxcli {

struct Command {
  const char* name;
  const char* usage;  // arguments and options after the name
  const char* what;
  int (*run)(const Options&);
};

const std::vector<Command>& Commands();

}  // namespace qxcli
