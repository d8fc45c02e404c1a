/*
 * Keeps a journal file of redacted JSON lines, sorted by time and bounded in age and size. Record
 * checks and encodes an entry, then tries appendRecord, which adds one line to a file this store
 * already knows; when that declines, rewrite reads the journal back, merges the entry, trims the
 * oldest lines and renames a new file into place. written_ links the two: rewrite sets it and
 * appendRecord relies on it. The mutex orders threads, the lock file orders processes.
 */
#include "logging/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/files.h"
#include "logging/redact.h"

namespace tavro::logging {

const base::Error ErrInvalidDiagnosticRecord = base::Error::New("invalid diagnostic level, category or event");
const base::Error ErrDiagnosticRecordTooLarge = base::Error::New("diagnostic record exceeds journal size limit");

namespace {

constexpr int64_t kWindowBack = 7 * 24 * 3600;  // seconds
constexpr int64_t kWindowAhead = 60;            // seconds
constexpr int64_t kRewriteEvery = 3600;         // seconds

base::Time truncateToMillis(const base::Time& t) {
  int64_t ns = t.UnixNanos();
  int64_t ms = ns / 1000000;
  // Division rounds towards zero, so -1 ns would give 0 ms; the step down makes it -1 ms.
  if (ns % 1000000 < 0) --ms;  // floor for times before 1970
  return base::Time::FromUnixNanos(ms * 1000000);
}

// Go's encoder refuses NaN and infinities; so does this one.
bool finiteNumbers(const json::Value& v) {
  // Checked beforehand because dump would not fail on such a number but write it as null.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!finiteNumbers(item)) return false;
    }
  }
  return true;
}

// RFC 3339 with a fraction of any length (digits beyond nanoseconds are cut).
base::Result<base::Time> parseLineTime(std::string_view s) {
  // The date and time up to the seconds take 19 characters, so a fraction starts at 20 and its
  // ninth digit ends at 29. "2026-03-01T08:15:30.1234567891Z" has ten digits: the first 29
  // characters are kept and "Z" is put back.
  if (s.size() > 20 && s[19] == '.') {
    size_t end = 20;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end - 20 > 9) {
      std::string cut(s.substr(0, 29));
      cut.append(s.substr(end));
      return base::ParseRFC3339(cut);
    }
  }
  return base::ParseRFC3339(s);
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

base::Time sysNow(base::Clock* clock) {
  return base::Time::FromSys(clock->Now());
}

// A short write goes on with the remainder. On false, errno still holds the cause for the caller's
// message.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool validDiagnosticLevel(std::string_view level) {
  return level == "debug" || level == "info" || level == "warn" || level == "error";
}

bool validDiagnosticCategory(std::string_view cat) {
  // "policy" carries the stops that account-bound calls make on policy errors.
  static const char* const kCats[] = {"ui",     "api",     "app",     "probe",    "tunnel",
                                      "update", "billing", "connect", "recovery", "policy"};
  for (const char* c : kCats) {
    if (cat == c) return true;
  }
  return false;
}

bool validDiagnosticEvent(std::string_view event) {
  if (event.empty()) return false;
  for (char c : event) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string diagnosticTimestamp(const base::Time& t) {
  return base::FormatRFC3339Fixed(truncateToMillis(t), 3);
}

base::Result<std::vector<diagnosticLine>> readDiagnosticLines(const std::string& path, const base::Time& now) {
  auto file = base::OpenRegularFile(path);
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return std::vector<diagnosticLine>{};
    return base::Fail(file.error());
  }
  const int fd = file->get();
  // Past the read bound only the newest part is read; its first, partial line is skipped.
  bool skipping = false;  // inside a line longer than the limit (or cut by the bound)
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > kMaxDiagnosticReadBytes) {
    if (::lseek(fd, st.st_size - kMaxDiagnosticReadBytes, SEEK_SET) < 0) {
      return base::Fail(base::PathError("seek", path, errno));
    }
    // Set even if the offset happens to fall on the start of a line, which is then lost as well.
    skipping = true;
  }
  int64_t left = kMaxDiagnosticReadBytes;  // the file may grow while it is read
  const base::Time oldest = now.Add(base::Seconds(-kWindowBack));
  const base::Time newest = now.Add(base::Seconds(kWindowAhead));
  std::vector<diagnosticLine> out;
  // Lines that cannot be redacted, parsed or dated are dropped without an error, so one damaged
  // line does not make the journal unreadable. As rewrite reads through here too, such lines leave
  // the file at the next rewrite.
  auto take = [&](const std::string& raw) {
    if (onlySpace(raw)) return;
    auto redacted = RedactJSONLine(raw);
    if (!redacted) return;
    json::RawParseResult parsed = ParseLine(*redacted);
    if (parsed.status != json::RawStatus::kOk) return;
    const json::RawValue* ts = parsed.value.Find("ts");
    if (!ts || !ts->IsString()) return;
    auto t = parseLineTime(ts->text);
    if (!t) return;
    // Both ends are inclusive: a line exactly seven days old stays.
    if (t->Before(oldest) || t->After(newest)) return;
    out.push_back({*t, std::move(*redacted)});
  };

  std::string buf(64 * 1024, '\0');
  std::string line;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    left -= n;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // The line feed counts towards the limit.
        size_t total = line.size() + part.size() + (nl == std::string_view::npos ? 0 : 1);
        // With its line feed a line may take exactly 5000000 bytes. One byte more drops the whole
        // line, and the memory gathered for it is given back at once.
        if (total > kMaxDiagnosticLineBytes) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) take(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its line feed; it is taken if it parses.
  if (!skipping && !line.empty()) take(line);
  return out;
}

DiagnosticStore::DiagnosticStore(std::string path, int64_t maxBytes, base::Clock& clock)
    : path_(std::move(path)),
      clock_(&clock),
      maxBytes_(maxBytes > 0 ? maxBytes : kDefaultDiagnosticMaxBytes) {}

std::unique_ptr<DiagnosticStore> NewDiagnosticStore(const std::string& path) {
  return std::make_unique<DiagnosticStore>(path);
}

std::unique_ptr<DiagnosticStore> NewDiagnosticStoreWithLimit(const std::string& path, int64_t limit) {
  return std::make_unique<DiagnosticStore>(path, limit);
}

// Debug records pass only while the clock is before this time; a time already past turns them off.
void DiagnosticStore::SetVerboseUntil(const base::Time& t) {
  std::lock_guard<std::mutex> l(mu_);
  verboseUntil_ = t;
}

// Waits for a Record in progress. There is no descriptor to close, since files are open only
// during a write; later records are dropped and report no error.
void DiagnosticStore::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
}

base::Error DiagnosticStore::Record(const logging::Record& record) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return {};
  const base::Time now = sysNow(clock_);
  // This comes before validation, so a debug record outside the verbose period gives no error even
  // if its category or event is invalid.
  if (record.Level == "debug" && !now.Before(verboseUntil_)) return {};
  if (!validDiagnosticLevel(record.Level) || !validDiagnosticCategory(record.Cat) ||
      !validDiagnosticEvent(record.Event)) {
    return ErrInvalidDiagnosticRecord;
  }
  // Cut to what the line will show, so that the time compared in memory equals the one read back
  // from the file.
  const base::Time ts = truncateToMillis(record.Ts.IsZero() ? now : record.Ts);

  json::Value obj = json::Value::object();
  obj["ts"] = diagnosticTimestamp(ts);
  obj["level"] = record.Level;
  obj["cat"] = record.Cat;
  obj["event"] = record.Event;
  if (!record.ConnID.empty()) obj["conn_id"] = record.ConnID;
  if (!record.NodeID.empty()) obj["node_id"] = record.NodeID;
  if (!record.ReqID.empty()) obj["req_id"] = record.ReqID;
  // A null or empty object is treated as absent, and the line gets no "fields" key.
  if (record.Fields && !record.Fields->is_null()) {
    if (!record.Fields->is_object()) return base::Error::New("diagnostic fields are not an object");
    if (!finiteNumbers(*record.Fields)) return base::Error::New("json: unsupported value: NaN or infinity");
    if (!record.Fields->empty()) obj["fields"] = *record.Fields;
  }
  std::string encoded;
  try {
    // The compact form escapes line feeds inside strings, which keeps a record on one line.
    encoded = obj.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Errorf("diagnostic record encoding: {}", e.what());
  }
  auto line = RedactJSONLine(encoded);
  if (!line) return line.error();
  // A line that alone passes the limit could only be kept by emptying the
  // journal; refuse it and keep what is there.
  if (static_cast<int64_t>(line->size()) + 1 > maxBytes_) return ErrDiagnosticRecordTooLarge;

  // False carries no cause: rewrite starts afresh, and its error is the one the caller sees.
  if (appendRecord(ts, *line, now)) return {};
  return rewrite(ts, *line, now);
}

bool DiagnosticStore::appendRecord(const base::Time& ts, const std::string& line, const base::Time& now) {
  // Zero until a rewrite has succeeded and kept a line, so the first record of a store goes
  // through rewrite.
  if (written_.size == 0) return false;
  // An earlier record has to be sorted in, which an append cannot do; an equal time may follow.
  if (ts.Before(written_.last)) return false;
  // Forces a rewrite after an hour, so that lines older than seven days go even while new ones
  // still fit.
  if (now.Sub(written_.trimmedAt) >= base::Seconds(kRewriteEvery)) return false;
  // The clock was set back; the hour above would otherwise be counted from a time still to come.
  if (now.Before(written_.trimmedAt)) return false;
  // With a limit of 2500000 and 2499900 bytes written, a line of 99 bytes and its line feed still
  // fit; 100 do not.
  if (written_.size + static_cast<int64_t>(line.size()) + 1 > maxBytes_) return false;
  // Held from the size check to the close, so that no rewrite of another
  // process replaces the file in between and loses this line.
  auto lock = lockFile();
  if (!lock) return false;
  struct stat st {};
  // Another size means that someone else changed the file, so written_.last may no longer be its
  // newest time.
  if (::stat(path_.c_str(), &st) != 0 || st.st_size != written_.size) return false;
  // O_NONBLOCK keeps the open from hanging on a FIFO and O_NOFOLLOW refuses a symbolic link. The
  // fstat below then confirms a regular file with the inode just measured.
  base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino) return false;
  std::string data = line;
  data += '\n';
  ssize_t n = ::write(fd.get(), data.data(), data.size());
  bool ok = n == static_cast<ssize_t>(data.size());
  if (fd.Close() != 0) ok = false;
  if (!ok) return false;
  written_.size += n;
  written_.last = ts;
  return true;
}

// The returned descriptor is the lock: closing it releases it, so callers keep it in a local until
// they are done. The journal's folder is created here too, before either path opens a file in it.
base::Result<base::UniqueFd> DiagnosticStore::lockFile() {
  const std::string dir = base::DirName(path_);
  if (auto err = base::MakeDirs(dir)) return base::Fail(err);
  const std::string lockPath = base::JoinPath(dir, "." + base::BaseName(path_) + ".lock");
  for (int attempt = 0; attempt < 8; ++attempt) {
    base::UniqueFd fd(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) {
      // O_NOFOLLOW gives ELOOP for a symbolic link, and a socket gives ENXIO. A FIFO does open,
      // and is caught by the S_ISREG check.
      if (errno == ELOOP || errno == ENXIO) return base::Fail(base::Errorf("open {}: not a regular file", lockPath));
      return base::Fail(base::PathError("open", lockPath, errno));
    }
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return base::Fail(base::PathError("stat", lockPath, errno));
    if (!S_ISREG(held.st_mode)) return base::Fail(base::Errorf("open {}: not a regular file", lockPath));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::Fail(base::PathError("lock", lockPath, errno));
    }
    // A lock file removed and made anew meanwhile would not exclude anyone.
    struct stat cur {};
    // On a mismatch fd closes at the end of this pass, which drops the useless lock, and the next
    // attempt opens the new file.
    if (::stat(lockPath.c_str(), &cur) == 0 && cur.st_ino == held.st_ino && cur.st_dev == held.st_dev) return fd;
  }
  return base::Fail(base::Errorf("lock {}: lock file keeps being replaced", lockPath));
}

base::Error DiagnosticStore::rewrite(const base::Time& ts, const std::string& line, const base::Time& now) {
  // Cleared first, so that a failure at any later step sends the next record through rewrite
  // again.
  written_ = {};
  // Held from the read to the rename: lines another process appends wait for
  // it and land in the new file, and two rewrites never overwrite each other.
  auto lock = lockFile();
  if (!lock) return lock.error();
  auto lines = readDiagnosticLines(path_, now);
  if (!lines) return lines.error();
  // A record older than seven days is left out, yet the rewrite goes on and reports no error for
  // it.
  if (!ts.Before(now.Add(base::Seconds(-kWindowBack)))) lines->push_back({ts, line});
  std::stable_sort(lines->begin(), lines->end(),
                   [](const diagnosticLine& a, const diagnosticLine& b) { return a.ts.Before(b.ts); });
  size_t keepFrom = lines->size();
  int64_t total = 0;
  // Goes from the newest line back and stops at the first that does not fit, so the kept lines
  // have no gap. With a limit of 100 and sizes 40, 50 and 30, oldest first, 30 and 50 make 80, 40
  // more would pass it, and keepFrom is 1.
  while (keepFrom > 0) {
    int64_t add = static_cast<int64_t>((*lines)[keepFrom - 1].line.size()) + 1;
    if (total + add > maxBytes_) break;
    total += add;
    --keepFrom;
  }

  const std::string dir = base::DirName(path_);
  // Every rewriter holds the lock, so any temporary file found now is a
  // leftover of a rewrite that died.
  (void)base::RemoveStaleFiles(dir, ".diagnostic-", ".jsonl", std::chrono::seconds(0));  // best effort
  // In the journal's own folder, since rename is atomic only within one file system. The name must
  // match the prefix and suffix cleaned up above, and the 6 below is the length of ".jsonl".
  std::string tmpl = base::JoinPath(dir, ".diagnostic-XXXXXX.jsonl");
  base::UniqueFd fd(::mkstemps(tmpl.data(), 6));
  if (!fd) return base::PathError("create", tmpl, errno);
  // Removes the temporary file on each early return; after the rename its name is gone and the
  // unlink does nothing.
  struct Remover {
    const std::string& p;
    ~Remover() { ::unlink(p.c_str()); }
  } remover{tmpl};
  if (::fchmod(fd.get(), 0600) != 0) return base::PathError("chmod", tmpl, errno);
  for (size_t i = keepFrom; i < lines->size(); ++i) {
    std::string data = (*lines)[i].line;
    data += '\n';
    if (!writeAll(fd.get(), data)) return base::PathError("write", tmpl, errno);
  }
  // The data must reach the disk before the rename, or a crash could leave the journal's name on
  // an incomplete file. SyncDir then makes the rename itself durable.
  if (::fsync(fd.get()) != 0) return base::PathError("sync", tmpl, errno);
  if (int e = fd.Close(); e != 0) return base::PathError("close", tmpl, e);
  if (::rename(tmpl.c_str(), path_.c_str()) != 0) return base::PathError("rename", tmpl, errno);
  if (auto err = base::SyncDir(dir)) return err;

  struct stat st {};
  // With no line kept, written_ stays zero and the next record rewrites again. Otherwise back() is
  // the newest line after the sort, and now starts the next hour.
  if (::stat(path_.c_str(), &st) == 0 && keepFrom < lines->size()) {
    written_ = {static_cast<int64_t>(st.st_size), lines->back().ts, now};
  }
  return {};
}

}  // namespace tavro::logging
