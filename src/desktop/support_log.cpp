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
#include "desktop/app.h"
#include "desktop/debug_log_export.h"
#include "logging/redact.h"

namespace tavro::desktop {

namespace {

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
    const bool folder = ::lstat(base::JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({name, folder});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// A regular file of the folder (never a link to somewhere else).
std::optional<std::string> readRegular(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  return *data;
}

}  // namespace

std::string supportLogLine(const std::string& timestamp, const std::string& message) {
  return timestamp + " " + logging::Redact(message) + "\n";
}

void App::writeSupportLog(const std::string& message) {
  recordSupportClassification(message);
  if (base::MakeDirs(paths_.logsDir, 0700)) return;
  const std::string path = base::JoinPath(paths_.logsDir, kSupportLogFile);
  // Keep the log bounded: the current file and one previous one.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kSupportLogMaxBytes) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  const std::string line =
      supportLogLine(base::FormatRFC3339Nano(base::Time::FromSys(clock_->Now())), message);
  (void)base::AppendFile(path, line, 0600);
}

void App::writeDiagnosticLog(const std::string& message) {
  auto s = loadDesktopSettings();
  if (!s || !s->DiagnosticLogsEnabled) return;
  writeSupportLog(message);
}

base::Result<std::string> App::ExportDebugLogs(const base::Context&) {
  if (base::Error e = base::MakeDirs(paths_.logsDir, 0700)) return base::Fail(wrapError(e));
  std::string text;
  bool found = false;
  const std::string exe = options_.executablePath ? *options_.executablePath : std::string();
  if (options_.executablePath) {
    found |= appendServiceDebugLogsFor(text, exe) > 0;
  } else {
    found |= appendServiceDebugLogs(text) > 0;
  }
  int err = 0;
  const auto entries = listFolder(paths_.logsDir, &err);
  for (const auto& e : entries.value_or(std::vector<Entry>{})) {
    // An earlier export is not a log: including it would nest every export
    // inside the next one.
    if (e.folder || e.name == kDebugExportFile) continue;
    auto content = readRegular(base::JoinPath(paths_.logsDir, e.name));
    if (!content) continue;
    found = true;
    text += "===== " + e.name + " =====\n";
    text += safeDebugLog(*content);
    text += "\n\n";
  }
  const auto probes = probeJournal_ ? probeJournal_->Records() : std::vector<ProbeRecord>{};
  if (!probes.empty()) {
    found = true;
    text += "===== reachability-probes (last 20, local only) =====\n";
    for (const auto& r : probes) text += safeDebugLog(json::Dump(r.ToJson()));
    text += "\n";
  }
  if (!found) text = kNoDiagnosticLogs;
  const std::string path = base::JoinPath(paths_.logsDir, kDebugExportFile);
  if (base::Error e = base::WriteFileAtomic(path, text, {0600, false})) return base::Fail(wrapError(e));
  (void)revealPath(path);
  return path;
}

base::Error App::RevealDebugLogs(const base::Context&) {
  if (base::Error e = base::MakeDirs(paths_.logsDir, 0700)) return wrapError(e);
  return revealPath(paths_.logsDir);
}

base::Error App::ClearDebugLogs(const base::Context&) {
  int err = 0;
  const auto entries = listFolder(paths_.logsDir, &err);
  if (!entries) {
    if (err == ENOENT) return {};
    return wrapError(base::PathError("open", paths_.logsDir, err));
  }
  for (const auto& e : *entries) {
    if (!e.folder) (void)::unlink(base::JoinPath(paths_.logsDir, e.name).c_str());
  }
  return {};
}

App::LogStats App::logStats() const {
  LogStats out;
  int err = 0;
  const auto entries = listFolder(paths_.logsDir, &err);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.folder) continue;
    struct stat st{};
    if (::stat(base::JoinPath(paths_.logsDir, e.name).c_str(), &st) != 0) continue;
    out.files++;
    out.bytes += st.st_size;
  }
  return out;
}

base::Error App::revealPath(const std::string& path) { return startDetached({"/usr/bin/xdg-open", path}); }

std::string osReleasePrettyName(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "Linux";
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return "Linux";
    const std::string_view t = base::TrimSpace(line);
    if (!base::HasPrefix(t, "PRETTY_NAME=")) continue;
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
  return t.empty() ? "Linux PC" : std::string(t);
}

}  // namespace tavro::desktop
