// Why and from where the process ends. The first reason marked in a run wins;
// the shutdown hook writes it as one record on standard error and, when a
// journal is wired in, as a journal warning. Interface panics and the shell's
// own errors are recorded here too.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavro::shell {

// The short name of the desktop shell in its error records.
inline constexpr std::string_view kShellName = "gtkshell";

class ExitTracker {
 public:
  struct Current {
    std::string reason;
    std::string site;
    bool marked = false;
  };
  // Stores reason and site unless a reason is already marked.
  void mark(std::string reason, std::string site);
  // A reason suggested by the window system; the last one wins.
  void markHint(std::string hint);
  Current current() const;

 private:
  mutable std::mutex mu_;  // leaf lock: held only to read or write the fields
  std::string reason_;
  std::string site_;
  std::string hint_;
};

// Where exit, panic and shell-error records go besides standard error. Both
// hooks may be empty (no App, or an App without a journal).
struct ExitRecordSink {
  // Journal record: level, category, event name, fields.
  std::function<void(std::string_view, std::string_view, std::string_view, const json::Value&)> journal;
  // "transition", "busy", "active" or "idle"; empty hook means "unknown".
  std::function<std::string()> connection_context;
};

void RecordAppExit(const ExitRecordSink& sink, std::string_view reason, std::string_view site);
void RecordUIPanic(const ExitRecordSink& sink, std::string_view error, std::string_view stack, bool recovered);
void RecordShellError(const ExitRecordSink& sink, std::string_view error);

// Function names of a stack text, innermost first: everything above a line
// beginning "panic(" is dropped, as are location lines (tab-indented), task
// headers, argument lists and the frames of the run time and of panicking.
std::vector<std::string> PanicFrames(std::string_view stack, size_t limit);
// The callers of the shell's quit operation found in a dump of all tasks.
std::vector<std::string> QuitCallers(std::string_view dump, size_t limit);
// Trimmed text cut to at most limit bytes on a UTF-8 boundary, plus "…".
std::string truncateDiagnostic(std::string_view text, size_t limit);

// The stack of the calling thread in the form PanicFrames reads: a task
// header line, then for each frame its function line (name with an argument
// list) and a tab-indented location line.
std::string CurrentStack(std::string_view task = "thread");

// The fully qualified names of the shell's quit and run-on-interface-thread
// operations, as stack texts show them.
inline constexpr std::string_view kQuitOperation = "tavro::shell::Shell::Quit";
inline constexpr std::string_view kRunOnUIOperation = "tavro::shell::Shell::Impl::RunOnUIInvoke";

std::string JoinFrames(const std::vector<std::string>& frames, size_t limit);

}  // namespace tavro::shell
