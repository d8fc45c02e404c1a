// File helpers with the modes every store uses: 0600 files in 0700 folders.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tavro::base {

// Wrapped by every error for a file or folder that does not exist.
extern const Error ErrNotExist;
// Wrapped by the error for a state file that is a FIFO, a device, a folder or a
// symbolic link: such a file is refused, never waited on or followed.
extern const Error ErrNotRegularFile;

// An owned file descriptor, closed by the destructor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the close error (errno), 0 on success.
  int Close();

 private:
  int fd_ = -1;
};

// Opens an existing state file for reading without blocking (a FIFO does not
// wait for a writer) and without following a symbolic link at its last
// component, and refuses anything but a regular file ("open PATH: not a regular
// file", tagged ErrNotRegularFile). The descriptor is back in blocking mode.
Result<UniqueFd> OpenRegularFile(const std::string& path);

struct WriteOptions {
  unsigned mode = 0600;
  // fsync the file before the rename and the folder after it, so that the new
  // content survives a power loss once the call returns.
  bool sync = true;
};

// Writes through a temporary file in the same folder (".NAME.tmp-RANDOM",
// created with O_EXCL|O_NOFOLLOW and locked with flock while it lives), optionally
// flushed, then renamed over path. A reader sees the old content or the new one,
// never a torn file.
Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});
// Truncates and writes path itself (O_NOFOLLOW).
Error WriteFileInPlace(const std::string& path, std::string_view data, unsigned mode = 0600);
// Appends to path, creating it with `mode`.
Error AppendFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// Reads the whole file through OpenRegularFile; refuses files over max_bytes.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);
// Reads the whole file and drops a leading UTF-8 byte-order mark.
Result<std::string> ReadFileSkippingBOM(const std::string& path, size_t max_bytes = 64u << 20);

// Flushes a folder's entries (after a rename or a create in it).
Error SyncDir(const std::string& dir);

// A temporary file older than this whose writer holds no lock is a crash's
// leftover. The age covers the moment between a writer's create and its lock.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// Removes the leftovers of WriteFileAtomic for path (".NAME.tmp-*" beside it):
// those whose writer is gone (no flock held) and that are older than minAge.
// A live writer holds its lock until after its rename, so its file is kept.
// Returns how many were removed.
size_t RemoveStaleTempFiles(const std::string& path, std::chrono::seconds minAge = kStaleTempAge);
// The same for any "PREFIX*SUFFIX" file in dir.
size_t RemoveStaleFiles(const std::string& dir, std::string_view prefix, std::string_view suffix,
                        std::chrono::seconds minAge = kStaleTempAge);

// Creates the folder and its parents (mode for the ones it creates).
Error MakeDirs(const std::string& path, unsigned mode = 0700);
// Removes a file; a missing file is not an error.
Error RemoveFile(const std::string& path);
bool FileExists(const std::string& path);

// Joins path elements with "/".
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// Error for a failed system call on a path, in Go's form ("open /x: no such file
// or directory"), tagged ErrNotExist for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace tavro::base
