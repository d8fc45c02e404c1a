/*
 * Reads a file's permission bits or contents for tests, giving 0 or an empty string when that
 * fails.
 */
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/files.h"

namespace tavro::test {

inline unsigned FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

}  // namespace tavro::test
