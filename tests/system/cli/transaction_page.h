#pragma once
// The examples of docs/transaction-xml.md: each fenced xml block and the fenced text block after it,
// the lines the key's screen shows for that document.
#include <fstream>
#include <string>
#include <vector>
#include "tests/paths/test_paths.h"

namespace qxtest {

struct PageExample {
  std::string title;  // the heading above it
  std::string xml;
  std::vector<std::string> lines;
  bool hasLines = false;
};

inline std::vector<PageExample> TransactionPageExamples() {
  std::ifstream page(qxtest::SourcePath() + "/docs/transaction-xml.md");
  std::vector<PageExample> examples;
  std::string title, line;
  enum { kProse, kXml, kText, kOther } in = kProse;
  while (std::getline(page, line)) {
    if (in == kProse) {
      if (line.rfind("### ", 0) == 0) {
        title = line.substr(4);
      } else if (line == "```xml") {
        examples.push_back({title, "", {}, false});
        in = kXml;
      } else if (line == "```text" && !examples.empty() && !examples.back().hasLines) {
        examples.back().hasLines = true;
        in = kText;
      } else if (line.rfind("```", 0) == 0) {
        in = kOther;
      }
    } else if (line == "```") {
      in = kProse;
    } else if (in == kXml) {
      examples.back().xml += line + "\n";
    } else if (in == kText) {
      examples.back().lines.push_back(line);
    }
  }
  return examples;
}

}  // namespace qxtest
