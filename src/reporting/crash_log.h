// The crash log of the desktop process and its conversion into a fatal
// event. The log is written by the fatal-error handler of the run marker
// (servicecrash): a headline ("fatal error: signal SIGSEGV", or "panic: "
// and the uncaught exception's text), then one section per thread opened by
// "thread <id> [crashed]:", each frame on one line as backtrace_symbols_fd
// writes it ("<module>(<symbol>+0x<offset>)[0x<address>]"). Pairs of a
// function line and an indented "<file>:<line>" location line are read too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reporting/crash_event.h"

namespace tavro::reporting {

struct CrashFrame {
  std::string function;
  std::string module;
  std::string filename;
  int64_t lineno = 0;  // 0: unknown
};

struct ParsedCrashLog {
  std::string headline;
  std::vector<CrashFrame> frames;  // outermost call first, crashing frame last
};

inline constexpr const char* kUnknownFatalHeadline = "fatal error: the program crashed";

ParsedCrashLog ParseCrashLog(std::string_view tail);
// A fatal event of type "runtime_panic" with the frames and the whole tail
// attached as "app_tail.log".
CrashEvent runtimeFatalEvent(std::string_view tail, const base::Time& at);

}  // namespace tavro::reporting
