// The per-user data directory of the desktop client.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavro::desktop {

// What the rule reads from the process: environment variables and the home
// folder of the password database.
struct DataDirEnvironment {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::string()> passwdHome;  // "" when unknown
  std::string channel;                      // "release", "test" or "dev"

  // The real process environment and channel.
  static DataDirEnvironment Process();
};

struct DataDirChoice {
  std::string path;
  // Folders the rule chose below a shared temporary folder: they must be
  // ours (checked besides the data directory itself).
  std::vector<std::string> mustOwn;
};

// TAVRO_DATA_DIR (trimmed) when set; else "zelmar" ("zelmar-test" on the test
// channel) in the configuration home: an absolute XDG_CONFIG_HOME, else
// ".config" in the home folder (HOME, else the password database's entry),
// else "zelmar-config" in TMPDIR (or "/tmp").
DataDirChoice appDataDir(const DataDirEnvironment& env);
std::string linuxConfigHome(const DataDirEnvironment& env, std::vector<std::string>* sharedParents = nullptr);

// Creates the folder (and its parents) with mode 0700 and checks that it is a
// real folder (no symbolic link) owned by the effective user. A folder another
// user owns is refused.
base::Error ensurePrivateDir(const std::string& path);

// The data directory in use: chosen, created and checked.
base::Result<std::string> prepareDataDir(const DataDirEnvironment& env);

}  // namespace tavro::desktop
