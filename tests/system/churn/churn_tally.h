#pragma once
// What the churn's clients and actors saw: every answer counted by request, key and outcome, and
// every answer that was not allowed, with why.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qxchurn {

class Tally {
 public:
  void Count(const std::string& request, const std::string& key, const std::string& outcome) {
    std::lock_guard g(lock_);
    ++counts_[request + " " + key][outcome];
  }
  void Fault(const std::string& what) {
    std::lock_guard g(lock_);
    faults_.push_back(what);
  }
  std::vector<std::string> Faults() const {
    std::lock_guard g(lock_);
    return faults_;
  }
  long Total() const {
    std::lock_guard g(lock_);
    long n = 0;
    for (const auto& [request, outcomes] : counts_)
      for (const auto& [outcome, count] : outcomes) n += count;
    return n;
  }
  void Print() const {
    std::lock_guard g(lock_);
    for (const auto& [request, outcomes] : counts_) {
      std::printf("  %-32s", request.c_str());
      for (const auto& [outcome, count] : outcomes) std::printf(" %s:%ld", outcome.c_str(), count);
      std::printf("\n");
    }
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::map<std::string, long>> counts_;
  std::vector<std::string> faults_;
};

// Hexadecimal text of a status, as the answers are tallied.
inline std::string StatusText(uint32_t st) {
  char text[16];
  std::snprintf(text, sizeof text, st == 0 ? "ok" : "0x%08X", st);
  return text;
}

}  // namespace qxchurn
