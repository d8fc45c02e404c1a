// File helpers with the modes every store uses: 0600 files in 0700 folders.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tavro::base {

// Wrapped by every error for a file or folder that does not exist.
extern const Error ErrNotExist;

struct WriteOptions {
  unsigned mode = 0600;
  bool sync = true;  // fsync the file before the rename
};

// Writes through a temporary file in the same folder (created with
// O_EXCL|O_NOFOLLOW), optionally flushed, then renamed over path. A reader
// sees the old content or the new one, never a torn file.
Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});
// Truncates and writes path itself (O_NOFOLLOW).
Error WriteFileInPlace(const std::string& path, std::string_view data, unsigned mode = 0600);
// Appends to path, creating it with `mode`.
Error AppendFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// Reads the whole file; refuses files over max_bytes.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);
// Reads the whole file and drops a leading UTF-8 byte-order mark.
Result<std::string> ReadFileSkippingBOM(const std::string& path, size_t max_bytes = 64u << 20);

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
