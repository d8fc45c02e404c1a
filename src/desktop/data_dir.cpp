/*
 * Picks the per-user data folder from the values in a DataDirEnvironment, then creates and checks
 * it. prepareDataDir drives the sequence: appDataDir names the path and collects in mustOwn the
 * folder chosen below a temporary directory, ensurePrivateDir handles that folder and then the
 * path itself, and checkHolder finally looks at the resolved containing folder. The first failure
 * ends the sequence and is returned.
 */
#include "desktop/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "version/version.h"

namespace tavro::desktop {

namespace {

std::string homeFromPasswd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; cast to size_t, that would request an
  // enormous buffer.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* out = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir) return "";
  // pw_dir points into buf, so it has to be copied into the returned string before buf is
  // destroyed.
  return out->pw_dir;
}

}  // namespace

DataDirEnvironment DataDirEnvironment::Process() {
  DataDirEnvironment env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.passwdHome = homeFromPasswd;
  env.channel = version::AppChannel();
  return env;
}

std::string linuxConfigHome(const DataDirEnvironment& env, std::vector<std::string>* sharedParents) {
  auto get = [&](const char* name) { return env.getenv ? env.getenv(name) : std::nullopt; };
  if (auto xdg = get("XDG_CONFIG_HOME")) {
    const std::string t(base::TrimSpace(*xdg));
    // A relative or blank value falls through to HOME: "conf" is ignored, while " /x " gives "/x".
    if (!t.empty() && t.front() == '/') return t;
  }
  // An unset HOME does not mean "no home": the password database knows it.
  std::string home;
  if (auto h = get("HOME")) home = *h;
  if (home.empty() && env.passwdHome) home = env.passwdHome();
  if (!home.empty()) return base::JoinPath(home, ".config");
  std::string tmp = get("TMPDIR").value_or("");
  if (tmp.empty()) tmp = "/tmp";
  std::string dir = base::JoinPath(tmp, "zelmar-config");
  // Other users can create names in a shared temporary folder, so the caller is told to check this
  // one's owner.
  if (sharedParents) sharedParents->push_back(dir);
  return dir;
}

DataDirChoice appDataDir(const DataDirEnvironment& env) {
  DataDirChoice c;
  if (env.getenv) {
    if (auto d = env.getenv("TAVRO_DATA_DIR")) {
      const std::string t(base::TrimSpace(*d));
      // A blank override counts as unset. A relative one is returned here and refused later by
      // prepareDataDir.
      if (!t.empty()) {
        c.path = t;
        return c;
      }
    }
  }
  const std::string home = linuxConfigHome(env, &c.mustOwn);
  // With HOME=/home/u and no XDG_CONFIG_HOME, "test" gives /home/u/.config/zelmar-test; "release"
  // and "dev" share /home/u/.config/zelmar.
  c.path = base::JoinPath(home, env.channel == "test" ? "zelmar-test" : "zelmar");
  return c;
}

base::Error ensurePrivateDir(const std::string& path) {
  if (base::Error e = base::MakeDirs(path, 0700)) return e;
  struct stat st{};
  // lstat reports a link itself; stat would follow it and hide it from the next check.
  if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return base::Error::New("data directory " + path + " is not a folder");
  }
  if (st.st_uid != ::geteuid()) {
    return base::Error::New("data directory " + path + " is owned by another user");
  }
  return {};
}

namespace {

// The folder that holds the data directory, with every link resolved, must
// belong to the user or to the system: a configuration home that links into
// another user's folder would leave that user in control of ours.
base::Error checkHolder(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath needs an existing path, so this must follow ensurePrivateDir. If .config links to
  // /srv/c, the holder examined is /srv/c.
  if (!::realpath(path.c_str(), resolved)) return base::PathError("realpath", path, errno);
  const std::string holder = base::DirName(resolved);
  struct stat st{};
  if (::stat(holder.c_str(), &st) != 0) return base::PathError("stat", holder, errno);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return base::Error::New("data directory " + path + " lies in a folder of another user");
  }
  return {};
}

}  // namespace

base::Result<std::string> prepareDataDir(const DataDirEnvironment& env) {
  const DataDirChoice c = appDataDir(env);
  // A relative folder would move with the working directory.
  if (c.path.empty() || c.path.front() != '/') {
    return base::Fail(base::Error::New("data directory " + c.path + " is not an absolute path"));
  }
  // Parents go first: creating c.path earlier would already have worked inside a folder whose
  // owner is unchecked.
  for (const auto& parent : c.mustOwn) {
    if (base::Error e = ensurePrivateDir(parent)) return base::Fail(e);
  }
  if (base::Error e = ensurePrivateDir(c.path)) return base::Fail(e);
  if (base::Error e = checkHolder(c.path)) return base::Fail(e);
  return c.path;
}

}  // namespace tavro::desktop
