#include "support/trace.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/msgbus.h"

namespace qx {
namespace {

constexpr char kReceiverTitle[] = "QXXLOG_RECV_WND";
constexpr size_t kMessageBuffer = 4096;    // at most 4095 characters of a message
constexpr size_t kExceptionBuffer = 4406;  // at most 4405 characters of an exception report

const char* Tag(int level) {
  switch (level) {
    case kTraceError: return "-ERROR-";
    case kTraceWarning: return "WARNING";
    case kTraceInfo: return "--INFO-";
    case kTraceDebug: return "-DEBUG-";
    default: return "UNKNOWN";
  }
}

// The receiver's address is set at start-up and only read afterwards; the lock covers the tests'
// renewed lookup.
std::mutex& ReceiverMutex() {
  static std::mutex m;
  return m;
}

CTraceWriter& Writer() {
  static CTraceWriter* writer = new CTraceWriter;  // lives until the very end: lines may come from exit paths
  return *writer;
}

// The lookup runs during program start-up, before main.
[[maybe_unused]] const bool kLookedUpAtStart = (Writer(), true);

}  // namespace

CTraceWriter::CTraceWriter() { Lookup(); }
CTraceWriter::~CTraceWriter() = default;

void CTraceWriter::Lookup() {
  std::string found = msgbus::FindWindow("", kReceiverTitle);
  std::lock_guard<std::mutex> lock(ReceiverMutex());
  receiver_ = std::move(found);
}

void CTraceWriter::WriteLine(int level, const char* format, va_list args) {
  std::string to;
  {
    std::lock_guard<std::mutex> lock(ReceiverMutex());
    if (receiver_.empty()) return;
    to = receiver_;
  }
  char message[kMessageBuffer];
  if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';

  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  // Identifiers are written in full even beyond the four digits of the pattern; the line only grows.
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "[%s][%04d%02d%02d %02d%02d%02d%03d][%04d][%04d]", Tag(level),
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000), static_cast<int>(::getpid()),
                static_cast<int>(::syscall(SYS_gettid)));
  std::string line = prefix;
  line += message;
  line += '\n';
  // The record carries the line with its terminating NUL; a failed delivery leaves the caller unaffected.
  msgbus::SendCopyData(to, 0, 0, line.c_str(), line.size() + 1);
}

void CTraceWriter::WriteException(const char* module, const char* sourcePath, int line, const char* format,
                                  va_list args) {
  {
    std::lock_guard<std::mutex> lock(ReceiverMutex());
    if (receiver_.empty()) return;
  }
  (void)module;
  if (sourcePath == nullptr) return;
  // Source paths come with '/' here and with '\' from sources built elsewhere: the file name follows the
  // last of either. A bare file name is reported as it is rather than losing the report.
  const char* file = sourcePath;
  for (const char* p = sourcePath; *p; ++p)
    if (*p == '\\' || *p == '/') file = p + 1;
  char detail[kMessageBuffer];
  if (std::vsnprintf(detail, sizeof detail, format, args) < 0) detail[0] = '\0';
  char text[kExceptionBuffer];
  std::snprintf(text, sizeof text, "File %s Catch an Exception,line:%d\r\nDetail=\r\n{\r\n\t%s\r\n}", file, line,
                detail);
  TraceLine(kTraceError, "%s", text);
}

void ResetTraceWriterForTesting() { Writer().Lookup(); }

void TraceLine(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Writer().WriteLine(level, format, args);
  va_end(args);
}

void TraceException(const char* module, const char* sourcePath, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Writer().WriteException(module, sourcePath, line, format, args);
  va_end(args);
}

}  // namespace qx
