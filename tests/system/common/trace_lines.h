#pragma once
// The trace lines of the programs a test starts, through a log-receiving window of its own.
#include <chrono>
#include <string>
#include <vector>

#include "platform/msgbus.h"

namespace qxtest {

// Waits up to ten seconds for a trace line holding text.
inline bool TraceHolds(qx::msgbus::Window& log, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  qx::msgbus::Message m;
  while (std::chrono::steady_clock::now() < end) {
    if (!log.Receive(m, 100)) continue;
    if (std::string(m.data.begin(), m.data.end()).find(text) != std::string::npos) return true;
  }
  return false;
}

// Every one of texts within ten seconds, in any order: lines of different threads race.
inline bool TraceHoldsAll(qx::msgbus::Window& log, std::vector<std::string> texts) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  qx::msgbus::Message m;
  while (!texts.empty() && std::chrono::steady_clock::now() < end) {
    if (!log.Receive(m, 100)) continue;
    const std::string line(m.data.begin(), m.data.end());
    std::erase_if(texts, [&](const std::string& t) { return line.find(t) != std::string::npos; });
  }
  return texts.empty();
}

}  // namespace qxtest
