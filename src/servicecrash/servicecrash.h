// A file protocol that lets a later reader learn that a process ended without
// a clean stop, and report each such end once.
//
// At Begin a process leaves a run marker "<start ns>-<pid>.run.json" beside an
// empty, exclusively created "<start ns>-<pid>.crash.log" and registers that
// log as the destination of its fatal-error report; Stop removes both. A
// reader (Consume) claims every marker of a process that no longer runs
// through an exclusively created claim file named after the SHA-256 of the
// marker's name, and reports it with the tail of its crash log.
//
// The fatal-error report written into the crash log on a fatal signal is:
//   fatal error: signal SIGSEGV
//   <blank line>
//   thread <tid> [crashed]:
//   <one line per frame, as backtrace_symbols_fd writes them>
// and on an uncaught C++ exception the first line is "panic: " and the
// exception's what() text (or "panic: unknown exception").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tavro::servicecrash {

extern const base::Error ErrNoCrashDirectory;  // "service crash directory unavailable"
extern const base::Error ErrNoClaimDirectory;  // "service exit claim directory unavailable"

inline constexpr size_t kTailBytes = 32768;
inline constexpr size_t kMaxClaims = 256;
inline constexpr size_t kKeptClaims = 240;
inline constexpr size_t kKeptDeadRuns = 30;
inline constexpr size_t kMarkerReadBytes = 1024;

// The daemon's crash folder: "crash" inside its state folder, the test
// daemon's when the release channel is "test", else the released one's.
std::string Directory(std::string_view channel);

class Run {
 public:
  Run() = default;
  Run(std::string markerPath, std::string crashPath)
      : markerPath_(std::move(markerPath)), crashPath_(std::move(crashPath)) {}
  // Ends the run cleanly; a run that was never begun does nothing.
  base::Error Stop();
  const std::string& markerPath() const { return markerPath_; }
  const std::string& crashPath() const { return crashPath_; }

 private:
  std::string markerPath_;
  std::string crashPath_;
};

// Starts a run of the calling process in folder. Only one run per process
// may be live, since the fatal-error destination belongs to the process.
base::Result<Run> Begin(const std::string& folder, base::Clock& clock = base::SystemClock());

// One abnormal end found by Consume.
struct Exit {
  std::string Reason;  // "crash" when the crash log had content, else "unknown"
  std::string Tail;    // the last part of the crash log, valid UTF-8
};

struct ConsumeResult {
  std::vector<Exit> exits;  // the exits found, also when err is set
  base::Error err;
};

// Reports each dead, unclaimed run of runFolder once, claiming it in claimFolder.
ConsumeResult Consume(const std::string& runFolder, const std::string& claimFolder);

// Whether any marker in folder may belong to a running process (true in doubt).
bool HasLiveRun(const std::string& folder);

// Building blocks, exposed for the tests.
void prunePending(const std::string& folder);
void pruneClaims(const std::string& claimFolder);
std::string readTail(const std::string& path);
bool processAlive(int pid);
std::string claimName(std::string_view markerName);

}  // namespace tavro::servicecrash
