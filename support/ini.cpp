#include "support/ini.h"

#include <cctype>
#include <fstream>
#include <sstream>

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

// Visits every key of the file; stops when visit returns true. Returns false on a line that is
// neither blank, comment, section nor key=value, with its number in badLine.
template <class Visit>
bool Walk(std::istream& in, Visit visit, size_t* badLine) {
  std::string line, section;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      if (close == std::string::npos) {
        if (badLine) *badLine = number;
        return false;
      }
      section = Trim(t.substr(1, close - 1));
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      if (badLine) *badLine = number;
      return false;
    }
    std::string value = Trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (visit(section, Trim(t.substr(0, eq)), value)) return true;
  }
  return true;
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

bool CheckProfileFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  size_t bad = 0;
  if (!Walk(in, [](const std::string&, const std::string&, const std::string&) { return false; }, &bad)) {
    std::ostringstream os;
    os << path << ":" << bad << ": not a section, comment or KEY=VALUE line";
    error = os.str();
    return false;
  }
  return true;
}

}  // namespace qx
