#pragma once
// Where a call was made, for the thread rules' reports. std::source_location is missing from some of
// the compilers we build with (clang 14 over libstdc++ 12, the fuzzing build), while the builtins it
// stands on are in every one of them.

namespace qx {

class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                       const char* function = __builtin_FUNCTION()) {
    return SourcePlace(file, line, function);
  }
  constexpr SourcePlace() = default;

  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr const char* function_name() const { return function_; }

 private:
  constexpr SourcePlace(const char* file, unsigned line, const char* function)
      : file_(file), line_(line), function_(function) {}
  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};

}  // namespace qx
