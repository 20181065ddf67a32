#pragma once
// qxukey certs [--store NAME] [--json]: the certificates of the user's stores.
#include <ostream>
#include <string>
#include <vector>

// args: the words after "certs" (a leading "certs" itself is passed over). Results go to standard
// output, problems to standard error. 0 listed, 1 the stores could not be read, 2 a wrong option.
int CmdCerts(const std::vector<std::string>& args);
int CmdCerts(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
