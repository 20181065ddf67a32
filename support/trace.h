#pragma once
// Diagnostic lines about failed key commands and caught exceptions, handed at once to the
// log-receiving window titled "QXXLOG_RECV_WND" when one ran at start-up; nothing goes to a file.
// Never pass a PIN, PIN block or key into a line.
#include <cstdarg>

namespace qx {

inline constexpr int kTraceError = 1;
inline constexpr int kTraceWarning = 2;
inline constexpr int kTraceInfo = 3;
inline constexpr int kTraceDebug = 4;

// One line at level (tags: 1 "-ERROR-", 2 "WARNING", 3 "--INFO-", 4 "-DEBUG-", other "UNKNOWN").
void TraceLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An exception report, written as a level-1 line; module is accepted and not shown.
void TraceException(const char* module, const char* sourcePath, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace qx
