// The plain support log and the logs folder: the support-log lines (each
// also classified into the journal), the debug-log export a user hands to
// support, and the folder's reveal, clearing and statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "logging/journal.h"

namespace tavro::desktop {

inline constexpr const char* kSupportLogFile = "zelmar-desktop.log";
inline constexpr const char* kDebugExportFile = "zelmar-debug-logs.txt";
inline constexpr const char* kNoDiagnosticLogs = "No diagnostic log files found.\n";
// Past this size the support log becomes its ".1" file (one previous file
// kept) before the next line is written.
inline constexpr int64_t kSupportLogMaxBytes = 4 << 20;

// One support-log line: RFC 3339 time with up to nine fraction digits, a
// blank, the redacted message and a line feed.
std::string supportLogLine(const std::string& timestamp, const std::string& message);

// The PRETTY_NAME of an os-release file, "Linux" without one.
std::string osReleasePrettyName(const std::string& path);
// The DMI product name, "Linux PC" when unreadable or blank.
std::string dmiProductName(const std::string& path);

// The regular files of the logs folder (sub-folders are not counted).
struct LogStats {
  int64_t files = 0;
  int64_t bytes = 0;
};

struct SupportLogOptions {
  // The logs folder (made 0700 on first use).
  std::string logsDir;
  base::Clock* clock = &base::SystemClock();  // never null
  // The running executable, whose daemon logs lie beside it; none: read from
  // /proc/self/exe.
  std::optional<std::string> executablePath;
  // The journal: each support line becomes one classified record.
  std::function<void(const logging::Record&)> record;
  // Whether diagnostic logs are on in the desktop settings; absent: off.
  std::function<bool()> diagnosticLogsEnabled;
  // Starts a program (absolute path, no shell) without waiting; absent: an
  // error.
  std::function<base::Error(const std::vector<std::string>& argv)> start;
  // The local reachability-probe records, one JSON text each, oldest first.
  std::function<std::vector<std::string>()> probeRecords;
  // How a folder or file error becomes the caller's error; absent: as is.
  std::function<base::Error(const base::Error&)> wrapError;
};

class SupportLog {
 public:
  explicit SupportLog(SupportLogOptions opts);
  SupportLog(const SupportLog&) = delete;
  SupportLog& operator=(const SupportLog&) = delete;

  // Always appends the (redacted) line; never fails its caller. The file is
  // rotated to ".1" once it reaches kSupportLogMaxBytes.
  void Write(const std::string& message);
  // Appends only while diagnostic logs are on.
  void WriteDiagnostic(const std::string& message);
  // The journal record of a support line ("connect ..." -> connect_step,
  // "recovery ..." -> recovery_step, ...), without writing the line.
  void Classify(const std::string& message);

  // Writes the export file (the daemon's status and logs, every log file of
  // the folder but an earlier export, the probe records) and reveals it;
  // answers its path.
  base::Result<std::string> Export();
  base::Error Reveal();
  // Removes the folder's files (sub-folders stay); no folder is no error.
  base::Error Clear();
  LogStats Stats() const;
  // Opens the path in the file manager ("/usr/bin/xdg-open").
  base::Error RevealPath(const std::string& path);

 private:
  base::Error wrap(const base::Error& err) const;

  // Fixed at construction; the files themselves are the only state, and the
  // file system orders the appends.
  const SupportLogOptions opts_;
};

}  // namespace tavro::desktop
