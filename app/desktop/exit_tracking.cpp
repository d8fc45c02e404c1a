/*
 * Remembers why the app is quitting and writes exits, UI panics and shell errors to stderr and,
 * when one is set, to the journal. The stack helpers share one text layout: CurrentStack writes a
 * function line followed by a tab-indented location line, PanicFrames reads function names out of
 * such text, and QuitCallers applies PanicFrames to blocks parted by blank lines, so a change to
 * the layout concerns all three. ExitTracker guards its fields with a mutex, so marking and
 * reading may happen on different threads.
 */
#include "exit_tracking.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"

namespace tavro::shell {

void ExitTracker::mark(std::string reason, std::string site) {
  std::lock_guard lock(mu_);
  // The first non-empty reason wins, so later marks cannot replace it; an empty one leaves the
  // tracker open.
  if (!reason_.empty()) return;
  reason_ = std::move(reason);
  site_ = std::move(site);
}

void ExitTracker::markHint(std::string hint) {
  std::lock_guard lock(mu_);
  hint_ = std::move(hint);
}

ExitTracker::Current ExitTracker::current() const {
  std::lock_guard lock(mu_);
  // Copies are returned, so they stay valid after the lock is released. The last member is true
  // for a marked reason and false for the hint.
  if (!reason_.empty()) return {reason_, site_, true};
  return {hint_, "wndproc", false};
}

namespace {

std::string connectionContext(const ExitRecordSink& sink) {
  if (!sink.connection_context) return "unknown";
  return sink.connection_context();
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first because the unsigned subtraction would wrap for a shorter s.
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // With <= a trailing newline yields a last empty line: "a\n" gives "a" and "".
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Frames of the run time and of the panic machinery, which say nothing about
// where a panic or a quit came from, and frames without a name (an address:
// a function the program does not export, such as the standard library's
// instantiations in the shipped build).
bool runtimeFrame(std::string_view name) {
  // Matched as prefixes; 0x catches the addresses CurrentStack writes for unnamed frames.
  static constexpr std::string_view kSkipped[] = {"std::", "__", "_Unwind", "tavro::shell::CurrentStack", "panic", "0x"};
  for (auto p : kSkipped) {
    if (startsWith(name, p)) return true;
  }
  return false;
}

}  // namespace

std::string truncateDiagnostic(std::string_view text, size_t limit) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() <= limit) return std::string(t);
  // limit counts bytes. The cut moves back over UTF-8 continuation bytes so that no character is
  // split: "aé" with limit 2 is cut to "a" before the ellipsis, which comes on top of the limit.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut)) + "…";
}

std::vector<std::string> PanicFrames(std::string_view stack, size_t limit) {
  auto lines = splitLines(stack);
  size_t first = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Frames above the panic call are skipped; without such a line, reading starts at the top.
    if (startsWith(lines[i], "panic(")) {
      first = i + 1;
      break;
    }
  }
  std::vector<std::string> frames;
  for (size_t i = first; i < lines.size() && frames.size() < limit; ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '\t' || startsWith(line, "thread ")) continue;
    if (endsWith(line, ") const")) line.remove_suffix(6);  // a const member function
    if (line.back() == ')') {
      // The argument list is the outermost parenthesised group at the end.
      int depth = 0;
      size_t open = std::string_view::npos;
      // Counting depth from the right finds the match of the final parenthesis: ns::f(void
      // (*)(int)) becomes ns::f.
      for (size_t j = line.size(); j-- > 0;) {
        if (line[j] == ')') ++depth;
        if (line[j] == '(' && --depth == 0) {
          open = j;
          break;
        }
      }
      // A line that is one parenthesised group keeps its text rather than becoming empty.
      if (open != std::string_view::npos && open > 0) line = line.substr(0, open);
    }
    if (runtimeFrame(line)) continue;
    frames.emplace_back(line);
  }
  return frames;
}

std::vector<std::string> QuitCallers(std::string_view dump, size_t limit) {
  size_t start = 0;
  while (start < dump.size()) {
    size_t end = dump.find("\n\n", start);
    std::string_view block = dump.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto frames = PanicFrames(block, 64);
    for (size_t i = 0; i < frames.size(); ++i) {
      // Frames run from innermost to outermost, so the entries after the quit operation are its
      // callers. The first block that contains it decides, even if no callers follow.
      if (endsWith(frames[i], kQuitOperation)) {
        std::vector<std::string> callers;
        for (size_t j = i + 1; j < frames.size() && callers.size() < limit; ++j) callers.push_back(frames[j]);
        return callers;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return {};
}

std::string JoinFrames(const std::vector<std::string>& frames, size_t limit) {
  std::string out;
  for (size_t i = 0; i < frames.size() && i < limit; ++i) {
    if (i) out += " < ";
    out += frames[i];
  }
  return out;
}

std::string CurrentStack(std::string_view task) {
  void* addrs[64];
  int n = backtrace(addrs, 64);
  // backtrace_symbols gives one malloc'd block holding all strings, so a single free releases it;
  // on null the symbols read as empty.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(addrs, n), &std::free);
  std::string out = fmt::format("{} 1 [running]:\n", task);
  for (int i = 0; i < n; ++i) {
    std::string_view sym = symbols ? symbols.get()[i] : "";
    // "binary(mangled+0x12) [0xaddr]"
    size_t open = sym.find('('), plus = sym.find('+', open == std::string_view::npos ? 0 : open);
    std::string name;
    // app(_Z1fv+0x12) has a name between ( and +, while app(+0x12) does not and falls back to the
    // address.
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(sym.substr(open + 1, plus - open - 1));
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                            &std::free);
      // A name that does not demangle, such as the C symbol main, is kept with () added.
      name = status == 0 && demangled ? demangled.get() : mangled + "()";
    } else {
      name = fmt::format("{}()", addrs[i]);
    }
    if (name.empty() || name.back() != ')') name += "()";
    out += name;
    out += "\n\t";
    out += sym.substr(0, open == std::string_view::npos ? sym.size() : open);
    out += '\n';
  }
  return out;
}

void RecordAppExit(const ExitRecordSink& sink, std::string_view reason, std::string_view site) {
  std::string connection = connectionContext(sink);
  // The views need not end in a null byte, so %.*s gets their length.
  std::fprintf(stderr, "app exit: reason=%.*s site=%.*s connection=%s\n", static_cast<int>(reason.size()), reason.data(),
               static_cast<int>(site.size()), site.data(), connection.c_str());
  std::fflush(stderr);
  if (sink.journal) {
    // The journal gets at most 400 bytes of site plus the ellipsis; stderr has it whole.
    sink.journal("warn", "ui", "app_exit",
                 {{"reason", reason}, {"site", truncateDiagnostic(site, 400)}, {"connection", connection}});
  }
}

void RecordUIPanic(const ExitRecordSink& sink, std::string_view error, std::string_view stack, bool recovered) {
  std::string connection = connectionContext(sink);
  std::fprintf(stderr, "ui panic (recovered=%s): %.*s\n%.*s\n", recovered ? "true" : "false",
               static_cast<int>(error.size()), error.data(), static_cast<int>(stack.size()), stack.data());
  std::fflush(stderr);
  if (sink.journal) {
    // Up to twelve frames go to the journal, while stderr above has the whole stack.
    sink.journal("error", "ui", "ui_panic",
                 {{"error", truncateDiagnostic(error, 200)},
                  {"frames", PanicFrames(stack, 12)},
                  {"recovered", recovered},
                  {"connection", connection}});
  }
}

void RecordShellError(const ExitRecordSink& sink, std::string_view error) {
  std::string connection = connectionContext(sink);
  std::fprintf(stderr, "%.*s error: %.*s\n", static_cast<int>(kShellName.size()), kShellName.data(),
               static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  if (sink.journal) {
    sink.journal("error", "ui", fmt::format("{}_error", kShellName),
                 {{"error", truncateDiagnostic(error, 200)}, {"connection", connection}});
  }
}

}  // namespace tavro::shell
