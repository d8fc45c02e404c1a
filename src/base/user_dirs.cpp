#include "base/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace tavro::base {

const Error ErrNoHomeFolder = Error::New("no home folder for the user's data");

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string passwdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return "";
  return found->pw_dir;
}

bool absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }
}  // namespace

UserDirEnv UserDirEnv::FromProcess() {
  return UserDirEnv{env("TAVRO_DATA_DIR"), env("XDG_CONFIG_HOME"), env("HOME"), passwdHome()};
}

std::string UserHomeDir(const UserDirEnv& e) {
  const std::string_view home = TrimSpace(e.home);
  if (absolute(home)) return std::string(home);
  if (absolute(e.passwd_home)) return e.passwd_home;
  return "";
}

Result<std::string> UserConfigHome(const UserDirEnv& e) {
  const std::string_view xdg = TrimSpace(e.xdg_config_home);
  if (absolute(xdg)) return std::string(xdg);
  const std::string home = UserHomeDir(e);
  if (home.empty()) return Fail(ErrNoHomeFolder);
  return JoinPath(home, ".config");
}

Result<std::string> UserDataDir(const UserDirEnv& e, bool test_channel) {
  const std::string_view given = TrimSpace(e.data_dir);
  if (!given.empty()) return std::string(given);
  auto config = UserConfigHome(e);
  if (!config) return Fail(config.error());
  return JoinPath(*config, test_channel ? "zelmar-test" : "zelmar");
}

Result<std::string> UserDataDir(bool test_channel) {
  return UserDataDir(UserDirEnv::FromProcess(), test_channel);
}

}  // namespace tavro::base
