#include "servicecrash/servicecrash.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "linuxpaths/linuxpaths.h"
#include "servicecrash/fatal_report.h"

namespace tavro::servicecrash {

const base::Error ErrNoCrashDirectory = base::Error::New("service crash directory unavailable");
const base::Error ErrNoClaimDirectory = base::Error::New("service exit claim directory unavailable");

namespace {

constexpr std::string_view kMarkerSuffix = ".run.json";
constexpr std::string_view kCrashSuffix = ".crash.log";
constexpr std::string_view kPruningSuffix = ".pruning";
constexpr std::string_view kClaimSuffix = ".claim";

struct marker {
  int64_t pid = 0;
  base::Time started;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("pid", &marker::pid), json::F("started", &marker::started));
  }
};

// Folder entries in name order; false when the folder cannot be listed.
bool listNames(const std::string& folder, std::vector<std::string>& names, int& err) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    err = errno;
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

enum class EntryType { kRegular, kDirectory, kSymlink, kOther, kMissing };

EntryType entryType(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryType::kMissing;
  if (out) *out = st;
  if (S_ISREG(st.st_mode)) return EntryType::kRegular;
  if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
  if (S_ISLNK(st.st_mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// Reads and decodes a marker (at most its first 1,024 bytes).
bool readMarker(const std::string& path, marker& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string buf(kMarkerReadBytes, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  auto m = json::DecodeText<marker>(buf);
  if (!m) return false;
  out = *m;
  return true;
}

// Whether the marker at path belongs to a run that has ended. Markers that
// cannot be read or name no usable process are never treated as dead.
bool deadRun(const std::string& path) {
  marker m;
  if (!readMarker(path, m)) return false;
  if (m.pid <= 0 || m.pid > INT32_MAX) return false;
  return !processAlive(static_cast<int>(m.pid));
}

std::string crashLogFor(const std::string& markerPath) {
  return markerPath.substr(0, markerPath.size() - kMarkerSuffix.size()) + std::string(kCrashSuffix);
}

std::string dropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = base::DecodeUTF8(s, i).length;
    if (n > 0) out.append(s.substr(i, n));
    i += n > 0 ? n : 1;
  }
  return out;
}

}  // namespace

std::string Directory(std::string_view channel) {
  return base::JoinPath(linuxpaths::StateDir(channel == "test"), "crash");
}

bool processAlive(int pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string claimName(std::string_view markerName) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(markerName.data(), markerName.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out + std::string(kClaimSuffix);
}

std::string readTail(const std::string& path) {
  struct stat st {};
  if (entryType(path, &st) != EntryType::kRegular) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  off_t start = st.st_size > static_cast<off_t>(kTailBytes) ? st.st_size - static_cast<off_t>(kTailBytes) : 0;
  std::string buf(kTailBytes, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  return dropInvalidUTF8(buf);
}

base::Error Run::Stop() {
  if (markerPath_.empty() && crashPath_.empty()) return {};
  if (auto err = unregisterFatalReport()) return err;
  for (const std::string* p : {&markerPath_, &crashPath_}) {
    if (p->empty()) continue;
    if (::unlink(p->c_str()) != 0 && errno != ENOENT) return base::PathError("remove", *p, errno);
  }
  markerPath_.clear();
  crashPath_.clear();
  return {};
}

base::Result<Run> Begin(const std::string& folder, base::Clock& clock) {
  if (folder.empty()) return base::Fail(ErrNoCrashDirectory);
  if (auto err = base::MakeDirs(folder)) return base::Fail(err);
  prunePending(folder);

  const base::Time started = base::Time::FromSys(clock.Now());
  const int pid = static_cast<int>(::getpid());
  const std::string stem = base::JoinPath(folder, std::to_string(started.UnixNanos()) + "-" + std::to_string(pid));
  const std::string crashPath = stem + std::string(kCrashSuffix);
  const std::string markerPath = stem + std::string(kMarkerSuffix);

  int fd = ::open(crashPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("create", crashPath, errno));

  json::Value m = json::Value::object();
  m["pid"] = pid;
  m["started"] = base::FormatRFC3339Nano(started);
  if (auto err = base::WriteFileInPlace(markerPath, json::Dump(m), 0600)) {
    ::unlink(crashPath.c_str());
    ::close(fd);
    return base::Fail(err);
  }
  if (auto err = registerFatalReport(fd)) {
    ::unlink(markerPath.c_str());
    ::unlink(crashPath.c_str());
    ::close(fd);
    return base::Fail(err);
  }
  ::close(fd);
  return Run(markerPath, crashPath);
}

ConsumeResult Consume(const std::string& runFolder, const std::string& claimFolder) {
  ConsumeResult out;
  if (runFolder.empty()) return out;
  std::vector<std::string> names;
  int listErr = 0;
  if (!listNames(runFolder, names, listErr)) {
    if (listErr != ENOENT) out.err = base::PathError("read", runFolder, listErr);
    return out;
  }
  if (claimFolder.empty()) {
    out.err = ErrNoClaimDirectory;
    return out;
  }
  if (auto err = base::MakeDirs(claimFolder)) {
    out.err = err;
    return out;
  }
  pruneClaims(claimFolder);

  for (const auto& name : names) {
    if (!base::HasSuffix(name, kMarkerSuffix)) continue;
    const std::string path = base::JoinPath(runFolder, name);
    EntryType t = entryType(path);
    if (t != EntryType::kRegular) continue;  // folders, links, and anything a read could block on
    if (!deadRun(path)) continue;
    std::string tail = readTail(crashLogFor(path));
    const std::string claim = base::JoinPath(claimFolder, claimName(name));
    int fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // reported before
      out.err = base::PathError("create", claim, errno);
      return out;
    }
    ::close(fd);
    out.exits.push_back({tail.empty() ? "unknown" : "crash", std::move(tail)});
  }
  return out;
}

bool HasLiveRun(const std::string& folder) {
  std::vector<std::string> names;
  int listErr = 0;
  if (!listNames(folder, names, listErr)) return listErr != ENOENT;
  for (const auto& name : names) {
    if (!base::HasSuffix(name, kMarkerSuffix)) continue;
    const std::string path = base::JoinPath(folder, name);
    if (entryType(path) != EntryType::kRegular) continue;
    if (!deadRun(path)) return true;
  }
  return false;
}

void pruneClaims(const std::string& claimFolder) {
  std::vector<std::string> names;
  int listErr = 0;
  if (!listNames(claimFolder, names, listErr) || names.size() <= kMaxClaims) return;
  struct claimFile {
    std::string name;
    struct timespec modified;
  };
  std::vector<claimFile> claims;
  for (const auto& name : names) {
    if (!base::HasSuffix(name, kClaimSuffix)) continue;
    struct stat st {};
    if (entryType(base::JoinPath(claimFolder, name), &st) != EntryType::kRegular) continue;
    claims.push_back({name, st.st_mtim});
  }
  // Other files count towards the folder limit, but only a surplus of claims is pruned.
  if (claims.size() <= kMaxClaims) return;
  std::stable_sort(claims.begin(), claims.end(), [](const claimFile& a, const claimFile& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    return a.modified.tv_nsec < b.modified.tv_nsec;
  });
  for (size_t i = 0; i + kKeptClaims < claims.size(); ++i) {
    ::unlink(base::JoinPath(claimFolder, claims[i].name).c_str());
  }
}

void prunePending(const std::string& folder) {
  std::vector<std::string> names;
  int listErr = 0;
  if (!listNames(folder, names, listErr)) return;
  size_t dead = 0;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!base::HasSuffix(*it, kMarkerSuffix)) continue;
    const std::string path = base::JoinPath(folder, *it);
    if (entryType(path) != EntryType::kRegular) continue;
    if (!deadRun(path)) continue;
    const std::string aside = path + std::string(kPruningSuffix);
    if (::rename(path.c_str(), aside.c_str()) != 0) continue;  // another process is on it
    ++dead;
    const std::string crash = crashLogFor(path);
    if (dead > kKeptDeadRuns) {
      ::unlink(crash.c_str());
      ::unlink(aside.c_str());
      continue;
    }
    struct stat st {};
    if (entryType(crash, &st) == EntryType::kRegular && st.st_size > static_cast<off_t>(kTailBytes)) {
      // Best effort: a crash log that cannot be cut keeps its length until the next prune.
      (void)base::WriteFileInPlace(crash, readTail(crash), 0600);
    }
    ::rename(aside.c_str(), path.c_str());
  }
}

}  // namespace tavro::servicecrash
