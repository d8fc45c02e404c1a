// The per-user folders of the client: configuration home and data directory.
// No folder falls back to a shared, predictable place (such as one in /tmp):
// without a home folder there is no data directory.
#pragma once

#include <string>

#include "base/result.h"

namespace tavro::base {

// What the folders are decided from; FromProcess reads the environment and
// the password database.
struct UserDirEnv {
  std::string data_dir;         // TAVRO_DATA_DIR
  std::string xdg_config_home;  // XDG_CONFIG_HOME
  std::string home;             // HOME
  std::string passwd_home;      // the home folder of the real user id in the password database
  static UserDirEnv FromProcess();
};

extern const Error ErrNoHomeFolder;

// The user's home folder: HOME (trimmed) when absolute, else the password
// database's entry; empty when neither gives one.
std::string UserHomeDir(const UserDirEnv& env);
// XDG_CONFIG_HOME (trimmed) when absolute, else ".config" in the home folder;
// ErrNoHomeFolder without either.
Result<std::string> UserConfigHome(const UserDirEnv& env);
// TAVRO_DATA_DIR (trimmed) as given when not empty, else "zelmar" in the
// configuration home ("zelmar-test" on the test channel).
Result<std::string> UserDataDir(const UserDirEnv& env, bool test_channel);
// The same from this process's environment.
Result<std::string> UserDataDir(bool test_channel);

}  // namespace tavro::base
