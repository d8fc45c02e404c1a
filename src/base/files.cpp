/*
 * Reads, writes and cleans up files through raw descriptors, turning errno values into Errors that
 * carry the operation and path. Reads and direct writes go through openers that check the file
 * type on the open descriptor, so the file checked is the file used. Atomic writes go to a locked
 * temporary file that is renamed over the target. The stale-file sweep relies on that lock and on
 * the file's age to tell a leftover from a write in progress, so the naming, locking and closing
 * order in the two must stay in step.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace tavro::base {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrNotRegularFile = Error::New("not a regular file");

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    (void)Close();  // replaced: nobody waits for its close result
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)Close(); }

// The descriptor is given up before the result is known, so a failed close is not retried and a
// second call returns 0. Retrying could close a number that another thread has since been given.
int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  Error e = Errorf("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) e = e.Tagged(ErrNotExist);
  return e;
}

namespace {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  // A write may accept only part of the data, so the loop advances by what was taken: if 4096 of
  // 10000 bytes go out, the next call starts at offset 4096 with 5904 left.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Each thread has its own generator, so no lock is needed. Uniqueness is not promised here; the
// O_EXCL open settles it.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static const char* kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kChars[rng() % 36];
  return s;
}

Error notRegular(std::string_view op, std::string_view path) {
  return Errorf("{} {}: not a regular file", op, path).Tagged(ErrNotRegularFile);
}

// Opens path for writing without blocking or following a final symbolic link;
// refuses anything but a regular file.
Result<UniqueFd> openRegularForWrite(const std::string& path, int flags, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) {
    // With these flags a final symbolic link gives ELOOP, a FIFO without a reader ENXIO and a
    // folder EISDIR. A FIFO that has a reader does open, and is refused by the S_ISREG check
    // below.
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return Fail(notRegular("open", path));
    return Fail(PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular("open", path));
  return fd;
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Fail(notRegular("open", path));
    return Fail(PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular("open", path));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);  // regular files never block anyway
  return fd;
}

Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return PathError("open", dir, errno);
  // EINVAL is accepted because some file systems cannot sync a folder.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return PathError("sync", dir, errno);
  return {};
}

size_t RemoveStaleFiles(const std::string& dir, std::string_view prefix, std::string_view suffix,
                        std::chrono::seconds minAge) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  // Names are collected first, so that the folder is not changed while it is being read.
  std::vector<std::string> candidates;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // The length test keeps the substr offset from wrapping and stops prefix and suffix from
    // sharing characters: prefix "ab" with suffix "bc" does not match "abc".
    if (name.size() < prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix) {
      continue;
    }
    candidates.emplace_back(name);
  }
  ::closedir(d);
  const auto now = std::chrono::system_clock::now();
  size_t removed = 0;
  for (const std::string& name : candidates) {
    const std::string p = JoinPath(dir, name);
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file 30 seconds old stays when minAge is 60, and so does one whose time lies in the
    // future, since its age is negative.
    if (now - mtime < minAge) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
    struct stat cur {};
    // Only the file that was checked: the name may have been reused meanwhile.
    if (::lstat(p.c_str(), &cur) != 0 || cur.st_ino != st.st_ino || cur.st_dev != st.st_dev) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

size_t RemoveStaleTempFiles(const std::string& path, std::chrono::seconds minAge) {
  return RemoveStaleFiles(DirName(path), "." + BaseName(path) + ".tmp-", "", minAge);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  const std::string dir = DirName(path);
  UniqueFd fd;
  std::string tmp;
  // Only a name collision is retried, with a new suffix each time; any other open error ends the
  // call.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = JoinPath(dir, "." + BaseName(path) + ".tmp-" + RandomSuffix());
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode));
    if (!fd && errno != EEXIST) return PathError("open", tmp, errno);
  }
  if (!fd) return PathError("open", tmp, EEXIST);
  // Held until after the rename: RemoveStaleTempFiles leaves a locked file alone.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);  // fails only on file systems without flock; the age bound still guards it
  Error err;
  // The mode given to open is reduced by the umask; fchmod sets it exactly.
  if (::fchmod(fd.get(), opts.mode) != 0) err = PathError("chmod", tmp, errno);
  if (!err) err = WriteAll(fd.get(), data, tmp);
  // The data must reach the disk before the rename, or a power loss could leave the new name on
  // incomplete content.
  if (!err && opts.sync && ::fsync(fd.get()) != 0) err = PathError("sync", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  // The unlink comes before the close, so the lock still covers the temporary file while it is
  // removed.
  if (err) ::unlink(tmp.c_str());
  if (int e = fd.Close(); e != 0 && !err) err = PathError("close", tmp, e);
  // Errors from the close or this sync can come after the rename, so a returned error does not
  // prove that path still has its old content.
  if (!err && opts.sync) err = SyncDir(dir);
  return err;
}

// Truncation happens at open, so a reader can see an empty or partial file, and a failed write
// leaves what was written so far.
Error WriteFileInPlace(const std::string& path, std::string_view data, unsigned mode) {
  auto fd = openRegularForWrite(path, O_CREAT | O_TRUNC, mode);
  if (!fd) return fd.error();
  Error err = WriteAll(fd->get(), data, path);
  if (int e = fd->Close(); e != 0 && !err) err = PathError("close", path, e);
  return err;
}

// O_APPEND places each write at the current end of the file, but data that takes several writes
// can have another appender's bytes in between.
Error AppendFile(const std::string& path, std::string_view data, unsigned mode) {
  auto fd = openRegularForWrite(path, O_CREAT | O_APPEND, mode);
  if (!fd) return fd.error();
  Error err = WriteAll(fd->get(), data, path);
  if (int e = fd->Close(); e != 0 && !err) err = PathError("close", path, e);
  return err;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  auto fd = OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds the limit; a file of exactly max_bytes is
    // accepted.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(Errorf("read {}: file larger than {} bytes", path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFileSkippingBOM(const std::string& path, size_t max_bytes) {
  auto r = ReadFile(path, max_bytes);
  // The mark counts towards max_bytes, as it is removed after the read. A file holding just the
  // mark gives an empty string.
  if (r && r->size() >= 3 && r->compare(0, 3, "\xEF\xBB\xBF") == 0) r->erase(0, 3);
  return r;
}

Error MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && !parent.empty() && parent != "/" && parent != ".") {
    if (Error e = MakeDirs(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may create the folder after the stat. It also
  // covers a trailing slash: for "a/b/" the parent is "a/b", so the recursion has already made the
  // folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final link, so a dangling link exists; any failure, such as a denied
  // lookup, reads as false.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  // At most one slash is dropped from b: "/x/" and "/y" give "/x/y".
  if (b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// Trailing slashes are not stripped, unlike in BaseName: "/a/b/" gives "/a/b" here and "b" there.
// "/a" gives "/" and "a" gives ".".
std::string DirName(std::string_view path) {
  size_t pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

}  // namespace tavro::base
