#pragma once
// Diagnostic lines about failed key commands and caught exceptions, handed at once to the
// log-receiving window titled "QXXLOG_RECV_WND" when one ran at start-up; nothing goes to a file.
// Never pass a PIN, PIN block or key into a line.
#include <cstdarg>
#include <string>

#include "base/trace_levels.h"

namespace qx {

// The process-wide writer: looks for the receiving window once, when the program starts; a receiver
// started later is not picked up.
class CTraceWriter {
 public:
  CTraceWriter();
  virtual ~CTraceWriter();
  void WriteLine(int level, const char* format, va_list args);
  void WriteException(const char* module, const char* sourcePath, int line, const char* format, va_list args);

  // Looks for the receiving window again (tests only).
  void Lookup();

 private:
  std::string receiver_;  // address of the receiving window; empty when none was found
};

// Makes the process-wide writer look for the receiving window again, as at start-up (tests only).
void ResetTraceWriterForTesting();

// One line at level (tags: 1 "-ERROR-", 2 "WARNING", 3 "--INFO-", 4 "-DEBUG-", other "UNKNOWN").
void TraceLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An exception report, written as a level-1 line; module is accepted and not shown.
void TraceException(const char* module, const char* sourcePath, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace qx
