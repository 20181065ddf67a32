// qxukey-protect: writes and reads protected files (reset scripts).
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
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
#include "support/command_line.h"
#include "support/encodings.h"
#include "support/locale_text.h"

namespace {

const char kWriteUsage[] =
    "usage: qxukey-protect write [--legacy] IN OUT\n"
    "Protects the text of IN ('-' for standard input) into OUT. The text is in the encoding of the\n"
    "locale (UTF-8 in the C locale) and is stored in the ANSI code page that the manager reads (GBK);\n"
    "text that the code page cannot hold is refused and nothing is written. The current layout\n"
    "encrypts the text; --legacy writes the older layout, which only authenticates it.\n";
const char kReadUsage[] =
    "usage: qxukey-protect read IN\n"
    "Checks and decrypts IN and prints its text to standard output in the encoding of the locale.\n";
const char kCommon[] =
    "\n"
    "The keys come from the key settings file beside the program, else /etc/qxukey/qxukey-keys.ini\n"
    "(QXUKEY_KEYS names another).\n"
    "qxukey-protect help [write|read] prints this text.\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage.\n";

const std::vector<qx::OptionSpec> kWriteOptions = {{"legacy"}};
const std::vector<qx::OptionSpec> kReadOptions = {};

int Usage(const std::string& why) {
  std::cerr << "qxukey-protect: " << why << "\n" << kWriteUsage << kReadUsage << kCommon;
  return 2;
}

std::string FileFault(int e) { return e == ENOENT ? "no such file" : std::strerror(e); }

bool ReadInput(const std::string& path, std::string& out, std::string& error) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      error = path + ": " + FileFault(errno);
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

int Write(const qx::CommandLine& line) {
  const std::vector<std::string>& paths = line.positional;
  if (paths.size() != 2) return Usage("write takes IN and OUT");
  qx::ProtectedFileKeys keys;
  if (!LoadKeys(keys)) return 1;
  std::string text, plain, error;
  if (!ReadInput(paths[0], text, error)) {
    std::cerr << "qxukey-protect: " << error << "\n";
    return 1;
  }
  // The reader takes the file's text in the ANSI code page; what that cannot hold is refused here,
  // before anything is written, rather than stored as bytes no reader can make sense of.
  if (qx::TextConversion c = qx::LocaleToAnsi(text, plain); !c) {
    std::cerr << "qxukey-protect: "
              << qx::DescribeFault(c, paths[0], qx::LocaleCharset(), qx::CodePageCharset(0), true)
              << "; nothing was written\n";
    return 1;
  }
  if (!qx::WriteProtectedFile(paths[1], plain,
                              line.Has("legacy") ? qx::ProtectedLayout::kLegacy : qx::ProtectedLayout::kCurrent, keys,
                              error)) {
    std::cerr << "qxukey-protect: " << error << "\n";
    return 1;
  }
  return 0;
}

int Read(const qx::CommandLine& line) {
  const std::vector<std::string>& args = line.positional;
  if (args.size() != 1) return Usage("read takes one IN");
  qx::ProtectedFileKeys keys;
  if (!LoadKeys(keys)) return 1;
  struct stat st {};
  if (::stat(args[0].c_str(), &st) != 0) {
    const int e = errno;
    std::cerr << "qxukey-protect: " << args[0] << ": " << FileFault(e) << "\n";
    return 1;
  }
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
  std::string utf8, out;
  qx::TextConversion c;
  if (!qx::WideToUtf8(text, utf8)) c = {qx::TextFault::kInvalid, 1};
  else c = qx::Utf8ToLocale(utf8, out);
  if (!c) {
    std::cerr << "qxukey-protect: " << qx::DescribeFault(c, args[0], "UTF-16", qx::LocaleCharset(), true)
              << " (the locale's encoding)\n";
    return 1;
  }
  std::cout << out;
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const qx::SubCommandLine s = qx::ParseSubCommand(
      std::vector<std::string>(argv + 1, argv + argc), {}, [](const std::string& name) {
        return name == "write" ? &kWriteOptions : name == "read" ? &kReadOptions : nullptr;
      });
  if (s.line.help) {
    if (s.name == "write") std::cout << kWriteUsage << kCommon;
    else if (s.name == "read") std::cout << kReadUsage << kCommon;
    else std::cout << kWriteUsage << kReadUsage << kCommon;
    return 0;
  }
  if (!s.line.error.empty()) return Usage(s.line.error);
  if (s.name.empty()) return Usage("no command given");
  if (s.name == "write") return Write(s.line);
  if (s.name == "read") return Read(s.line);
  return Usage("unknown command " + s.name);
}
