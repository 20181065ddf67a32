#include "support/ini.h"

#include <cctype>
#include <fstream>

namespace qx {
namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Settings files are also the customer's own: a line is read up to this many bytes, and a longer
// one counts as a bad line instead of being held in memory whole.
constexpr size_t kMaxLineBytes = 8192;

// The next line without its end; false at the end of the file. too long: the line was cut.
bool NextLine(std::istream& in, std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  int c;
  while ((c = in.get()) != std::char_traits<char>::eof()) {
    if (c == '\n') return true;
    if (line.size() < kMaxLineBytes)
      line.push_back(static_cast<char>(c));
    else
      tooLong = true;
  }
  return !line.empty() || tooLong;
}

// Visits every key of the file; stops when visit returns true. Returns false when some line is neither
// blank, comment, section nor key=value, with the first such line's number in badLine. Such lines are
// skipped; after a broken section line the keys up to the next section belong to no section, so that
// they are never taken for keys of the section before.
template <class Visit>
bool Walk(std::istream& in, Visit visit, size_t* badLine) {
  std::string line, section;
  bool inSection = true;
  size_t number = 0, firstBad = 0;
  bool tooLong = false;
  while (NextLine(in, line, tooLong)) {
    ++number;
    if (tooLong) {
      if (firstBad == 0) firstBad = number;
      continue;
    }
    if (number == 1 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      inSection = close != std::string::npos;
      if (inSection) {
        section = Trim(t.substr(1, close - 1));
      } else if (firstBad == 0) {
        firstBad = number;
      }
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      if (firstBad == 0) firstBad = number;
      continue;
    }
    if (!inSection) continue;
    std::string value = Trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (visit(section, Trim(t.substr(0, eq)), value)) return true;
  }
  if (badLine) *badLine = firstBad;
  return firstBad == 0;
}

}  // namespace

std::string GetProfileString(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& def, size_t maxChars) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return def.substr(0, maxChars);
  std::string result = def;
  bool found = false;
  Walk(
      in,
      [&](const std::string& s, const std::string& k, const std::string& v) {
        if (EqualNoCase(s, section) && EqualNoCase(k, key)) {
          result = v;
          found = true;
          return true;
        }
        return false;
      },
      nullptr);
  (void)found;
  if (result.size() > maxChars) result.resize(maxChars);
  return result;
}

bool CheckProfileFile(const std::string& path, size_t& badLine) {
  badLine = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  return Walk(in, [](const std::string&, const std::string&, const std::string&) { return false; }, &badLine);
}

std::string ProfileFaultText(const std::string& path, size_t badLine) {
  if (badLine == 0) return path + ": cannot be read";
  return path + ":" + std::to_string(badLine) + ": not a section, comment or KEY=VALUE line";
}

bool CheckProfileFile(const std::string& path, std::string& error) {
  size_t bad = 0;
  if (CheckProfileFile(path, bad)) return true;
  error = ProfileFaultText(path, bad);
  return false;
}

}  // namespace qx
