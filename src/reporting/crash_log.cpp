/*
 * Turns the text tail of a crashed process's log into a fatal event. ParseCrashLog splits the tail
 * into lines, picks a headline and collects the frames of the first thread section that has any,
 * from either of two layouts: a function line followed by an indented file:line, or a single
 * backtrace line. runtimeFatalEvent wraps the result as one exception and attaches the tail.
 */
#include "reporting/crash_log.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/strings.h"

namespace tavro::reporting {
namespace {

constexpr size_t kMaxDemangle = 1024;

std::string baseName(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string demangle(const std::string& symbol) {
  // Names without the _Z prefix are not mangled C++ symbols and are returned unchanged, as are
  // those over the length limit.
  if (symbol.size() > kMaxDemangle || symbol.rfind("_Z", 0) != 0) return symbol;
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the pointer must be released with free,
  // not delete.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && out ? std::string(out.get()) : symbol;
}

bool wholeNumber(std::string_view s) {
  // Eighteen digits always fit in an int64_t, so the later stoll can't throw.
  if (s.empty() || s.size() > 18) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<module>(<symbol>+0x<offset>)[0x<address>]" (a blank before the bracket
// is accepted), the symbol part possibly empty ("(+0x1a)") or missing with
// its parentheses.
bool backtraceFrame(std::string_view line, CrashFrame& out) {
  if (line.empty() || line.back() != ']') return false;
  size_t bracket = line.rfind("[0x");
  if (bracket == std::string_view::npos || bracket == 0) return false;
  std::string_view head = line.substr(0, bracket);
  if (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  if (head.empty()) return false;
  std::string module(head);
  std::string symbol;
  if (!head.empty() && head.back() == ')') {
    size_t open = head.rfind('(');
    if (open == std::string_view::npos) return false;
    module = std::string(head.substr(0, open));
    std::string_view inner = head.substr(open + 1, head.size() - open - 2);
    size_t plus = inner.rfind('+');
    symbol = std::string(plus == std::string_view::npos ? inner : inner.substr(0, plus));
  }
  // For example, bin/app(_Z3foov+0x1a)[0x55d0] gives function foo() and module app; with no symbol
  // the function is "?". Line number 0 means unknown, and runtimeFatalEvent leaves it out.
  out.function = symbol.empty() ? "?" : demangle(symbol);
  out.module = baseName(module);
  out.filename = out.module;
  out.lineno = 0;
  return true;
}

}  // namespace

ParsedCrashLog ParseCrashLog(std::string_view tail) {
  ParsedCrashLog out;
  const std::string text = ValidUTF8(tail);
  // The views point into text, so text must stay alive and unchanged while they are used; whatever
  // goes into the result is copied.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (std::string_view l : lines) {
    if (base::HasPrefix(l, "panic:") || base::HasPrefix(l, "fatal error:")) {
      out.headline = std::string(l);
      break;
    }
  }
  if (out.headline.empty()) out.headline = kUnknownFatalHeadline;

  bool inSection = false;
  std::vector<CrashFrame> frames;
  std::string pending;
  for (std::string_view l : lines) {
    if (base::HasPrefix(l, "thread ")) {
      // A new thread header ends the search only once frames were found; a section without any is
      // passed over and the next one is tried.
      if (inSection && !frames.empty()) break;
      inSection = true;
      pending.clear();
      continue;
    }
    if (!inSection || l.empty()) continue;
    if (l[0] == '\t' || l[0] == ' ') {
      std::string loc(base::TrimSpace(l));
      if (size_t off = loc.rfind(" +0x"); off != std::string::npos) loc.resize(off);
      size_t colon = loc.rfind(':');
      // A location needs a function line before it. Clearing pending after each frame keeps one
      // function from being paired with two locations.
      if (colon == std::string::npos || pending.empty()) continue;
      std::string_view num = std::string_view(loc).substr(colon + 1);
      if (!wholeNumber(num)) continue;
      CrashFrame f;
      f.function = pending;
      f.filename = baseName(loc.substr(0, colon));
      f.lineno = std::stoll(std::string(num));
      frames.push_back(std::move(f));
      pending.clear();
      continue;
    }
    CrashFrame f;
    if (backtraceFrame(l, f)) {
      frames.push_back(std::move(f));
      pending.clear();
      continue;
    }
    size_t paren = l.rfind('(');
    // The "created by" line names the thread's creator, not a frame of the stack. As pending was
    // cleared by the frame before it, the location below that line is skipped as well.
    if (paren != std::string_view::npos && paren > 0 && !base::HasPrefix(l, "created by ")) {
      pending = std::string(l.substr(0, paren));
    }
  }
  // The log lists the innermost call first, while Sentry expects it last; crashFingerprint relies
  // on this too when it takes the last frame.
  std::reverse(frames.begin(), frames.end());
  out.frames = std::move(frames);
  return out;
}

CrashEvent runtimeFatalEvent(std::string_view tail, const base::Time& at) {
  ParsedCrashLog log = ParseCrashLog(tail);
  CrashEvent e = NewCrashEvent("fatal", at);
  json::Value frames = json::Value::array();
  for (const auto& f : log.frames) {
    json::Value fr = {{"function", f.function}, {"filename", f.filename}, {"in_app", true}};
    if (!f.module.empty()) fr["module"] = f.module;
    if (f.lineno > 0) fr["lineno"] = f.lineno;
    frames.push_back(std::move(fr));
  }
  // The type is part of the text crashFingerprint hashes, so changing it would change the grouping
  // of these crashes.
  json::Value exc = {{"type", "runtime_panic"}, {"value", log.headline}};
  // Without frames the stacktrace is left out, and the fingerprint then rests on category and type
  // alone.
  if (!frames.empty()) exc["stacktrace"] = {{"frames", std::move(frames)}};
  e.body["exception"] = {{"values", json::Value::array({std::move(exc)})}};
  e.attachments.push_back({"app_tail.log", "text/plain", std::string(tail)});
  return e;
}

}  // namespace tavro::reporting
