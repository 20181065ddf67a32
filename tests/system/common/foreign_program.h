#pragma once
// Another project's program that loads this build's PKCS#11 module (NSS's modutil and certutil): in a
// sanitized build it runs behind the sanitizers' run-time (qxukey_foreign_preload in CMake), and its
// own leaks are not ours to report.
#include <string>
#include <vector>

namespace qxtest {

inline std::vector<std::string> Foreign(std::vector<std::string> args) {
#ifdef QXUKEY_FOREIGN_PRELOAD
  args.insert(args.begin(), {"/usr/bin/env", "LD_PRELOAD=" QXUKEY_FOREIGN_PRELOAD,
                             "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"});
#endif
  return args;
}

}  // namespace qxtest
