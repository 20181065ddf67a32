// qxukey-protect: writes and reads protected files (reset scripts).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "filecrypt/file_crypt.h"
#include "filecrypt/protected_file_keys.h"
#include "filecrypt/protected_file_writer.h"
#include "support/encodings.h"

namespace {

const char kUsage[] =
    "usage: qxukey-protect write [--legacy] IN OUT\n"
    "       qxukey-protect read IN\n"
    "\n"
    "write  protects the plain text of IN (ANSI text, '-' for standard input) into OUT.\n"
    "       The current layout encrypts the text; --legacy writes the older layout, which only\n"
    "       authenticates it.\n"
    "read   checks and decrypts IN and prints its text to standard output (UTF-8).\n"
    "\n"
    "The keys come from the key settings file beside the program, else /etc/qxukey/qxukey-keys.ini\n"
    "(QXUKEY_KEYS names another).\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage.\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

bool ReadInput(const std::string& path, std::string& out, std::string& error) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    in = &file;
  }
  std::string data;
  char buf[65536];
  while (*in) {
    in->read(buf, sizeof buf);
    data.append(buf, static_cast<size_t>(in->gcount()));
    if (data.size() > qx::kMaxProtectedFileSize) {
      error = path + ": larger than a protected file can hold";
      return false;
    }
  }
  if (in->bad()) {
    error = path + ": read failed";
    return false;
  }
  out.swap(data);
  return true;
}

bool LoadKeys(qx::ProtectedFileKeys& keys) {
  std::string error;
  if (qx::ProtectedFileKeys::FromProcessSettings(keys, &error)) return true;
  std::cerr << "qxukey-protect: no usable key settings: " << error << "\n";
  return false;
}

int Write(const std::vector<std::string>& args) {
  bool legacy = false;
  std::vector<std::string> paths;
  for (const std::string& a : args) {
    if (a == "--legacy")
      legacy = true;
    else if (a.size() > 1 && a[0] == '-')
      return Usage();
    else
      paths.push_back(a);
  }
  if (paths.size() != 2) return Usage();
  qx::ProtectedFileKeys keys;
  if (!LoadKeys(keys)) return 1;
  std::string plain;
  std::string error;
  if (!ReadInput(paths[0], plain, error) ||
      !qx::WriteProtectedFile(paths[1], plain, legacy ? qx::ProtectedLayout::kLegacy : qx::ProtectedLayout::kCurrent,
                              keys, error)) {
    std::cerr << "qxukey-protect: " << error << "\n";
    return 1;
  }
  return 0;
}

int Read(const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-')) return Usage();
  qx::ProtectedFileKeys keys;
  if (!LoadKeys(keys)) return 1;
  QXFileCrypt crypt(keys);
  std::u16string text;
  std::u16string error;
  if (!crypt.ReadProtectedFile(args[0], text, error)) {
    std::string why;
    if (error.empty() || !qx::WideToUtf8(error, why))
      why = "not a protected file, damaged, unreadable or larger than " +
            std::to_string(qx::kMaxProtectedFileSize) + " bytes";
    std::cerr << "qxukey-protect: " << args[0] << ": " << why << "\n";
    return 1;
  }
  std::string out;
  if (!qx::WideToUtf8(text, out)) {
    std::cerr << "qxukey-protect: " << args[0] << ": the text does not convert to UTF-8\n";
    return 1;
  }
  std::cout << out;
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
  if (args.empty()) return Usage();
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "write") return Write(args);
  if (command == "read") return Read(args);
  std::cerr << "qxukey-protect: unknown command " << command << "\n";
  return Usage();
}
