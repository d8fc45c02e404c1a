// The plain support log and the operations on the logs folder.
#include "desktop/support_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "desktop/debug_log_export.h"
#include "logging/redact.h"

namespace tavro::desktop {

namespace {

// Keeps a redacted text log in the logs folder and gathers that folder's files, the daemon's logs
// and the probe records into one export text. Write first hands the journal a classified record,
// then rotates the file if it is full and appends the line; it ignores file errors, whereas Export
// and Reveal return the ones that stop them. Export, Clear and Stats walk the folder through one
// sorted listing that does not descend into sub-folders.
struct Entry {
  std::string name;
  bool folder = false;
};

// The folder's entries sorted by name; nullopt with errno set on failure.
std::optional<std::vector<Entry>> listFolder(const std::string& dir, int* err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *err = errno;
    return std::nullopt;
  }
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // lstat does not follow links, so a link to a folder counts as a plain entry; so does a name
    // whose lstat fails.
    const bool folder = ::lstat(base::JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({name, folder});
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the sections of an export in a stable sequence.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// A regular file of the folder (never a link to somewhere else).
std::optional<std::string> readRegular(const std::string& path) {
  struct stat st{};
  // Pipes and devices are refused too, as reading one could block.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  return *data;
}

struct Classification {
  const char* category;
  const char* event;
};

Classification classifySupportLine(std::string_view m) {
  // The first match wins, so the order decides: "connect config refresh" is a connect step
  // although it also contains "config refresh".
  if (base::HasPrefix(m, "connect ")) return {"connect", "connect_step"};
  if (base::HasPrefix(m, "recovery ")) return {"recovery", "recovery_step"};
  if (base::HasPrefix(m, "network ")) return {"probe", "network_state"};
  if (base::Contains(m, "config refresh")) return {"api", "config_refresh"};
  if (base::HasPrefix(m, "session ")) return {"app", "session_change"};
  if (base::Contains(m, "checkout")) return {"billing", "checkout_state"};
  return {"app", "state_change"};
}

}  // namespace

SupportLog::SupportLog(SupportLogOptions opts) : opts_(std::move(opts)) {}

base::Error SupportLog::wrap(const base::Error& err) const { return opts_.wrapError ? opts_.wrapError(err) : err; }

void SupportLog::Classify(const std::string& message) {
  if (!opts_.record) return;
  // Only the category and the event go into the record; the message text is not copied to it.
  const Classification c = classifySupportLine(message);
  logging::Record r;
  r.Level = "info";
  r.Cat = c.category;
  r.Event = c.event;
  opts_.record(r);
}

void SupportLog::Write(const std::string& message) {
  // Comes before the folder is made, so the journal gets its record even when the line cannot be
  // written.
  Classify(message);
  if (base::MakeDirs(opts_.logsDir, 0700)) return;
  const std::string path = base::JoinPath(opts_.logsDir, kSupportLogFile);
  // Keep the log bounded: the current file and one previous one.
  struct stat st{};
  // The size is checked before the append: at 4194303 bytes the line is still added, and the next
  // call renames the file. The rename replaces an older ".1" file.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kSupportLogMaxBytes) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  const std::string line =
      supportLogLine(base::FormatRFC3339Nano(base::Time::FromSys(opts_.clock->Now())), message);
  (void)base::AppendFile(path, line, 0600);
}

void SupportLog::WriteDiagnostic(const std::string& message) {
  // An absent hook means off, and then no journal record is made either.
  if (!opts_.diagnosticLogsEnabled || !opts_.diagnosticLogsEnabled()) return;
  Write(message);
}

base::Result<std::string> SupportLog::Export() {
  const std::string& dir = opts_.logsDir;
  if (base::Error e = base::MakeDirs(dir, 0700)) return base::Fail(wrap(e));
  std::string text;
  bool found = false;
  if (opts_.executablePath) {
    found |= appendServiceDebugLogsFor(text, *opts_.executablePath) > 0;
  } else {
    found |= appendServiceDebugLogs(text) > 0;
  }
  int err = 0;
  const auto entries = listFolder(dir, &err);
  // A folder that cannot be listed counts as empty here, so the daemon's logs and the probe
  // records are still exported.
  for (const auto& e : entries.value_or(std::vector<Entry>{})) {
    // An earlier export is not a log: including it would nest every export
    // inside the next one.
    if (e.folder || e.name == kDebugExportFile) continue;
    auto content = readRegular(base::JoinPath(dir, e.name));
    // Links, other non-regular files and unreadable ones are left out without ending the export.
    // The ".1" file is a regular file and gets in.
    if (!content) continue;
    found = true;
    text += "===== " + e.name + " =====\n";
    text += safeDebugLog(*content);
    text += "\n\n";
  }
  const auto probes = opts_.probeRecords ? opts_.probeRecords() : std::vector<std::string>{};
  if (!probes.empty()) {
    found = true;
    text += "===== reachability-probes (last 20, local only) =====\n";
    for (const auto& r : probes) text += safeDebugLog(r);
    text += "\n";
  }
  // With no source found the placeholder becomes the whole text, so the user still gets a file to
  // hand over.
  if (!found) text = kNoDiagnosticLogs;
  const std::string path = base::JoinPath(dir, kDebugExportFile);
  if (base::Error e = base::WriteFileAtomic(path, text, {0600, false})) return base::Fail(wrap(e));
  (void)RevealPath(path);
  // The path is returned even if the file manager could not be started, because the export itself
  // is already written.
  return path;
}

base::Error SupportLog::Reveal() {
  if (base::Error e = base::MakeDirs(opts_.logsDir, 0700)) return wrap(e);
  return RevealPath(opts_.logsDir);
}

base::Error SupportLog::Clear() {
  int err = 0;
  const auto entries = listFolder(opts_.logsDir, &err);
  if (!entries) {
    if (err == ENOENT) return {};
    return wrap(base::PathError("open", opts_.logsDir, err));
  }
  for (const auto& e : *entries) {
    // The rotated log and an earlier export go as well. For a link, unlink removes the link and
    // not its target.
    if (!e.folder) (void)::unlink(base::JoinPath(opts_.logsDir, e.name).c_str());
  }
  return {};
}

LogStats SupportLog::Stats() const {
  LogStats out;
  int err = 0;
  const auto entries = listFolder(opts_.logsDir, &err);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.folder) continue;
    struct stat st{};
    // A file that disappears between the listing and this call is left out of both totals.
    if (::stat(base::JoinPath(opts_.logsDir, e.name).c_str(), &st) != 0) continue;
    out.files++;
    out.bytes += st.st_size;
  }
  return out;
}

base::Error SupportLog::RevealPath(const std::string& path) {
  if (!opts_.start) return base::Error::New("no program starter");
  return opts_.start({"/usr/bin/xdg-open", path});
}

std::string supportLogLine(const std::string& timestamp, const std::string& message) {
  // Redaction happens here and not in Write, so a new writer of the log has to build its lines
  // with this function.
  return timestamp + " " + logging::Redact(message) + "\n";
}

std::string osReleasePrettyName(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "Linux";
  std::string line;
  while (std::getline(in, line)) {
    // A line above 65536 bytes ends the search with the fallback.
    if (line.size() > 64 * 1024) return "Linux";
    const std::string_view t = base::TrimSpace(line);
    if (!base::HasPrefix(t, "PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=". From PRETTY_NAME="Debian" the quoted word is left, and
    // the loops below strip the quotes; an empty value lets the search go on.
    std::string_view v = base::TrimSpace(t.substr(12));
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    if (!v.empty()) return std::string(v);
  }
  return "Linux";
}

std::string dmiProductName(const std::string& path) {
  auto data = base::ReadFile(path, 64 * 1024);
  if (!data) return "Linux PC";
  const std::string_view t = base::TrimSpace(*data);
  // Copied into a string because t is a view into data, which ends with this function.
  return t.empty() ? "Linux PC" : std::string(t);
}

}  // namespace tavro::desktop
