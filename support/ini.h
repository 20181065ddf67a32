#pragma once
// Profile files: [SECTION] KEY=VALUE. A missing file, section or key gives the default. A line that is
// none of these is skipped, as are a line longer than 8192 bytes and the keys after a broken section
// line up to the next section.
#include <string>

namespace qx {

// The value of key in section of the file at path, or def; at most maxChars characters are returned
// (the configuration file is read with a 512-character buffer, so 511 characters at most).
// Sections and keys are matched without regard to ASCII case; blanks around names and values are
// dropped; a value in double quotes keeps its inner blanks; ';' and '#' start comment lines.
std::string GetProfileString(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& def = std::string(), size_t maxChars = 511);

// Whether the file exists and parses; error names the file and the line when it does not.
bool CheckProfileFile(const std::string& path, std::string& error);
// The same with the number of the first bad line, 0 when the file cannot be read.
bool CheckProfileFile(const std::string& path, size_t& badLine);
// The error text of that fault.
std::string ProfileFaultText(const std::string& path, size_t badLine);

}  // namespace qx
