#pragma once
// The levels of trace lines; the writer lives in support/trace.h, and the layers below it hand their
// lines up through a writer installed at start-up.

namespace qx {

inline constexpr int kTraceError = 1;
inline constexpr int kTraceWarning = 2;
inline constexpr int kTraceInfo = 3;
inline constexpr int kTraceDebug = 4;

}  // namespace qx
