// Owning handles and the user's folders.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/gobject_ptr.h"
#include "base/unique_fd.h"
#include "base/user_dirs.h"

namespace tavro::base {
namespace {

// F_GETFD changes nothing and fails with EBADF when the number is not an open descriptor. Any
// other failure still counts as open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesOnceWhenItsOwnerEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd r(fds[0]);
    UniqueFd w(fds[1]);
    // The move leaves r empty, so the descriptor has one owner and r's destructor has nothing to
    // close.
    UniqueFd moved(std::move(r));
    EXPECT_FALSE(r.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    w = std::move(moved);  // closes the write end, takes the read end
    EXPECT_FALSE(isOpen(fds[1]));
    EXPECT_TRUE(isOpen(fds[0]));
  }
  // The end of the block destroyed w, which by then owned the read end.
  EXPECT_FALSE(isOpen(fds[0]));

  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd kept(fds[0]);
  // After release the handle no longer closes this descriptor. The reset below must leave it open,
  // and the test closes it by hand.
  const int raw = kept.release();
  EXPECT_FALSE(kept);
  kept.reset(fds[1]);
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
  kept.reset();
  EXPECT_FALSE(isOpen(fds[1]));
}

TEST(GObjectPtr, DropsItsReference) {
  GCancellable* raw = g_cancellable_new();
  // The count goes from 1 to 2 here. AdoptGObject takes over the first reference without adding
  // one, and RefGObject adds its own, which makes 3. When both pointers end, 1 is left, and that
  // one keeps raw readable for the last check.
  g_object_ref(raw);  // the test's own, to watch the count
  {
    GObjectPtr<GCancellable> owned = AdoptGObject(raw);
    GObjectPtr<GCancellable> extra = RefGObject(raw);
    EXPECT_EQ(G_OBJECT(raw)->ref_count, 3u);
  }
  EXPECT_EQ(G_OBJECT(raw)->ref_count, 1u);
  g_object_unref(raw);

  GVariantPtr v = AdoptGVariant(g_variant_new_string("x"));  // floating: sunk, then owned
  EXPECT_FALSE(g_variant_is_floating(v.get()));
  EXPECT_STREQ(g_variant_get_string(v.get(), nullptr), "x");
}

TEST(UserDirs, DataDirectoryRule) {
  struct Case {
    const char* name;
    // The four texts are, in order, the given data folder, the XDG config home, HOME and the home
    // from the password database. The first usable one wins. A relative XDG path or HOME is passed
    // over, but a relative given folder is taken as it is.
    UserDirEnv env;
    bool test_channel;
    const char* want;  // nullptr: no data directory
  } cases[] = {
      {"given, trimmed, as it is", {" rel/data \n", "/xdg", "/home/u", "/home/pw"}, false, "rel/data"},
      {"XDG config home", {"", " /xdg ", "/home/u", ""}, false, "/xdg/zelmar"},
      {"test channel", {"", "/xdg", "/home/u", ""}, true, "/xdg/zelmar-test"},
      {"relative XDG is ignored", {"", "xdg", "/home/u", ""}, false, "/home/u/.config/zelmar"},
      {"HOME", {"", "", "/home/u", "/home/pw"}, false, "/home/u/.config/zelmar"},
      {"password database without HOME", {"", "", "", "/home/pw"}, false, "/home/pw/.config/zelmar"},
      {"password database for a relative HOME", {"", "", "home", "/home/pw"}, false, "/home/pw/.config/zelmar"},
      {"no home at all: never a shared folder", {"", "", "", ""}, false, nullptr},
  };
  for (const auto& c : cases) {
    auto got = UserDataDir(c.env, c.test_channel);
    if (!c.want) {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_TRUE(Is(got.error(), ErrNoHomeFolder));
      // A failed result holds no folder, so the checks below that dereference it are skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // This process has a home one way or the other.
  EXPECT_FALSE(UserHomeDir(UserDirEnv::FromProcess()).empty());
}

}  // namespace
}  // namespace tavro::base
