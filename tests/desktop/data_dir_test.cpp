// The data directory rule and its safety checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/files.h"
#include "desktop/data_dir.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// Builds a DataDirEnvironment from fixed values, so that no case depends on the variables or the
// password database of the machine running the tests. By default the password database yields an
// empty home and the channel is "dev", so a case names just what it is about.
DataDirEnvironment envOf(std::map<std::string, std::string> vars, std::string passwdHome = "",
                         std::string channel = "dev") {
  DataDirEnvironment env;
  // The map is captured by value because the lambda outlives this call. A missing name gives
  // nullopt and a present but blank one gives its text, which keeps "HOME unset" and "HOME empty"
  // two different inputs.
  env.getenv = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.passwdHome = [passwdHome] { return passwdHome; };
  env.channel = std::move(channel);
  return env;
}

TEST(AppDataDir, Rule) {
  struct Case {
    std::string name;
    DataDirEnvironment env;
    std::string path;
    // Folders the choice reports as having to belong to the current user. The temporary fallbacks
    // are the rows that expect one, and it is the parent: TMPDIR=/var/tmp/me gives the path
    // /var/tmp/me/zelmar-config/zelmar and mustOwn /var/tmp/me/zelmar-config.
    std::vector<std::string> mustOwn;
  } cases[] = {
      {"explicit, trimmed", envOf({{"TAVRO_DATA_DIR", "  /srv/data  "}, {"HOME", "/home/u"}}), "/srv/data", {}},
      {"explicit may be relative", envOf({{"TAVRO_DATA_DIR", "rel/dir"}}), "rel/dir", {}},
      {"blank explicit ignored", envOf({{"TAVRO_DATA_DIR", " \t "}, {"HOME", "/home/u"}}), "/home/u/.config/zelmar", {}},
      {"absolute XDG", envOf({{"XDG_CONFIG_HOME", " /x/cfg "}, {"HOME", "/home/u"}}), "/x/cfg/zelmar", {}},
      {"relative XDG ignored", envOf({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}), "/home/u/.config/zelmar", {}},
      {"test channel", envOf({{"HOME", "/home/u"}}, "", "test"), "/home/u/.config/zelmar-test", {}},
      {"HOME unset: the password database", envOf({}, "/home/pw"), "/home/pw/.config/zelmar", {}},
      {"HOME empty: the password database", envOf({{"HOME", ""}}, "/home/pw"), "/home/pw/.config/zelmar", {}},
      {"no home at all: TMPDIR", envOf({{"TMPDIR", "/var/tmp/me"}}), "/var/tmp/me/zelmar-config/zelmar",
       {"/var/tmp/me/zelmar-config"}},
      {"no home, no TMPDIR", envOf({}), "/tmp/zelmar-config/zelmar", {"/tmp/zelmar-config"}},
  };
  for (const auto& c : cases) {
    const DataDirChoice got = appDataDir(c.env);
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.mustOwn, c.mustOwn) << c.name;
  }
}

TEST(EnsurePrivateDir, CreatesOwnFoldersWithMode0700) {
  test::TempDir tmp;
  const std::string dir = tmp.File("a/b/zelmar");
  // base::Error converts to true on failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(ensurePrivateDir(dir));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(ensurePrivateDir(dir)) << "an existing own folder is fine";
}

TEST(EnsurePrivateDir, RefusesFoldersOfOtherUsersAndLinks) {
  test::TempDir tmp;
  // A folder that someone else made first.
  std::string foreign;
  // Giving a folder to another user takes root. A root run therefore makes one and hands it to uid
  // 65534, while an ordinary run borrows "/".
  if (::geteuid() == 0) {
    foreign = tmp.File("squatted");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0777), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/";  // root's
  }
  const base::Error e = ensurePrivateDir(foreign);
  ASSERT_TRUE(e);
  // The text is checked as well, because a refusal for some other reason, such as a failed mkdir,
  // would also make e true.
  EXPECT_NE(e.Text().find("owned by another user"), std::string::npos) << e.Text();

  ASSERT_FALSE(base::MakeDirs(tmp.File("real"), 0700));
  ASSERT_EQ(::symlink(tmp.File("real").c_str(), tmp.File("link").c_str()), 0);
  // The target is the test's own folder, made with mode 0700, so its owner and mode give no ground
  // for a refusal. What is refused is the link as the last part of the path.
  EXPECT_TRUE(ensurePrivateDir(tmp.File("link")));
}

TEST(PrepareDataDir, ASquattedTemporaryParentIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user to own the folder";
  test::TempDir tmp;
  // This is the parent that the rule derives from TMPDIR when there is no HOME, no XDG folder and
  // no password database home.
  const std::string parent = tmp.File("zelmar-config");
  ASSERT_EQ(::mkdir(parent.c_str(), 0777), 0);
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  auto got = prepareDataDir(envOf({{"TMPDIR", tmp.path()}}));
  ASSERT_FALSE(got);
  // The refusal has to come before anything is made inside the foreign parent. Root could have
  // created the folder there, so its absence is not the work of file permissions.
  EXPECT_FALSE(base::FileExists(parent + "/zelmar"));

  test::TempDir own;
  // The same environment with a fresh TMPDIR, where the parent does not exist yet, succeeds. That
  // ties the refusal above to the parent's owner.
  auto ok = prepareDataDir(envOf({{"TMPDIR", own.path()}}));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, own.path() + "/zelmar-config/zelmar");
}

TEST(PrepareDataDir, RelativeFoldersAndLinksIntoAnotherUsersFolderAreRefused) {
  // appDataDir returns this relative path as it stands, as its table shows. The refusal belongs to
  // prepareDataDir.
  auto relative = prepareDataDir(envOf({{"TAVRO_DATA_DIR", "rel/dir"}}));
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().Text().find("not an absolute path"), std::string::npos) << relative.error().Text();
  EXPECT_FALSE(base::FileExists("rel/dir"));

  // GTEST_SKIP returns from the test body, so the relative path above is checked for every user
  // and the rest for root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user to own the folder";
  test::TempDir tmp;
  const std::string theirs = tmp.File("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), tmp.File("config").c_str()), 0);
  // The link is the parent here: the data folder would be config/zelmar, which would land inside
  // the foreign folder.
  auto linked = prepareDataDir(envOf({{"XDG_CONFIG_HOME", tmp.File("config")}}));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Text().find("another user"), std::string::npos) << linked.error().Text();

  ASSERT_FALSE(base::MakeDirs(tmp.File("mine"), 0700));
  ASSERT_EQ(::symlink(tmp.File("mine").c_str(), tmp.File("own-config").c_str()), 0);
  // A linked parent is accepted when it leads to the user's own folder, unlike a link that is
  // itself the folder given to ensurePrivateDir.
  auto own = prepareDataDir(envOf({{"XDG_CONFIG_HOME", tmp.File("own-config")}}));
  ASSERT_TRUE(own) << own.error().Text();
}

}  // namespace
}  // namespace tavro::desktop
