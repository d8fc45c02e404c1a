// The diagnostics journal: one redacted JSON object per line, holding the
// last seven days within a size limit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace tavro::logging {

extern const base::Error ErrInvalidDiagnosticRecord;  // "invalid diagnostic level, category or event"
extern const base::Error ErrDiagnosticRecordTooLarge;

inline constexpr int64_t kDefaultDiagnosticMaxBytes = 2500000;
inline constexpr size_t kMaxDiagnosticLineBytes = 5000000;
// A journal file is read from at most this many bytes before its end: the
// newest lines count, and a journal (ours or the daemon's) is far smaller.
inline constexpr int64_t kMaxDiagnosticReadBytes = 64 << 20;

// One journal entry as a writer hands it in.
struct Record {
  base::Time Ts;  // zero: now
  std::string Level;
  std::string Cat;
  std::string Event;
  std::string ConnID;
  std::string NodeID;
  std::string ReqID;
  std::optional<json::Value> Fields;  // an object, or absent
};

// One line read back from a journal file.
struct diagnosticLine {
  base::Time ts;
  std::string line;  // redacted, without its line feed
};

bool validDiagnosticLevel(std::string_view level);
bool validDiagnosticCategory(std::string_view cat);
bool validDiagnosticEvent(std::string_view event);

// The millisecond time stamp of a stored line, e.g. 2026-03-01T08:15:30.250Z.
std::string diagnosticTimestamp(const base::Time& t);

// Reads one journal file: each line redacted, only lines dated from now minus
// seven days to now plus 60 seconds, in file order. A missing file is empty;
// anything but a regular file (a FIFO, a device, a symbolic link) is an error.
base::Result<std::vector<diagnosticLine>> readDiagnosticLines(const std::string& path, const base::Time& now);

class DiagnosticStore {
 public:
  // A limit of zero or less means the default limit. Nothing is opened here.
  explicit DiagnosticStore(std::string path, int64_t maxBytes = kDefaultDiagnosticMaxBytes,
                           base::Clock& clock = base::SystemClock());

  base::Error Record(const logging::Record& record);
  void SetVerboseUntil(const base::Time& t);
  void Close();
  const std::string& Path() const { return path_; }

 private:
  struct diagnosticWriteState {
    int64_t size = 0;
    base::Time last;
    base::Time trimmedAt;
  };

  bool appendRecord(const base::Time& ts, const std::string& line, const base::Time& now);
  base::Error rewrite(const base::Time& ts, const std::string& line, const base::Time& now);
  // Takes the advisory lock that every process writing this journal holds
  // around an append or a rewrite (flock on ".NAME.lock" beside the journal).
  base::Result<base::UniqueFd> lockFile();

  std::mutex mu_;  // leaf: held for the whole of Record, file lock included
  const std::string path_;
  base::Time verboseUntil_;
  base::Clock* clock_;
  const int64_t maxBytes_;
  diagnosticWriteState written_;
  bool closed_ = false;
};

std::unique_ptr<DiagnosticStore> NewDiagnosticStore(const std::string& path);
std::unique_ptr<DiagnosticStore> NewDiagnosticStoreWithLimit(const std::string& path, int64_t limit);

}  // namespace tavro::logging
