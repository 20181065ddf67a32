#pragma once
// The customer at the windowed manager, through its test control folder: buttons clicked, each
// dialog waited for in the order it comes and answered.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/system/common/system_env.h"

namespace qxchurn {

struct Dialog {
  std::string name, text;
};

class ManagerWindow {
 public:
  explicit ManagerWindow(std::string folder) : folder_(std::move(folder)) { ::mkdir(folder_.c_str(), 0700); }

  const std::string& folder() const { return folder_; }

  // Clicks a button of the main window with the key item at position selected first.
  bool Click(int button, int position) const { return Put("click", std::to_string(button) + " " + std::to_string(position) + "\n"); }

  // The next dialog the manager asks, in the order they came; false when none comes.
  bool Next(Dialog& out) {
    return qxtest::Eventually([&] {
      std::ifstream f(folder_ + "/shown");
      std::string line;
      for (size_t i = 0; std::getline(f, line); ++i) {
        if (i < seen_) continue;
        ++seen_;
        const size_t tab = line.find('\t');
        out.name = line.substr(0, tab);
        out.text = tab == std::string::npos ? "" : line.substr(tab + 1);
        return true;
      }
      return false;
    });
  }

  // Answers the dialog of that name now open: "ok" or "cancel", and the text to type.
  bool Answer(const std::string& name, const std::string& button, const std::string& text = "") const {
    return Put(name + ".answer", button + "\n" + text + "\n");
  }

 private:
  // Made beside and renamed into place, so that the manager never reads half a file.
  bool Put(const std::string& file, const std::string& content) const {
    const std::string tmp = folder_ + "/." + file;
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << content;
      if (!f) return false;
    }
    return std::rename(tmp.c_str(), (folder_ + "/" + file).c_str()) == 0;
  }

  std::string folder_;
  size_t seen_ = 0;
};

}  // namespace qxchurn
