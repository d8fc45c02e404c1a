// The recent-servers store alone, against real files in a temporary folder.
#include "desktop/stores/recent_servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// Runs a RecentServers store against real files and checks both the lists it returns and what is
// left on disk. Entries go in through recordAs and come back through Keys as strings such as
// node:a or country:jp, newest first. The store follows one account at a time: the first recording
// sets it when none is followed, and SwitchAccount, ReplaceAccount and ForgetAccount change it.
// The order of those calls therefore decides which list ListFor shows. Remove and Clear return
// something false on success, so EXPECT_FALSE on them means that the call worked.
RecentServer Node(const std::string& id) { return RecentServer{.NodeID = id, .Name = "Node " + id, .CountryCode = "de"}; }
RecentServer Country(const std::string& code) { return RecentServer{.CountryCode = code}; }

std::vector<std::string> Keys(const std::vector<RecentServer>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.key());
  return out;
}

class RecentServersTest : public ::testing::Test {
 protected:
  RecentServersTest()
      : store_(RecentServersOptions{
            .dataDir = dir_.path(),
            .scopeKey = [] {
              using namespace std::string_literals;
              // The s suffix keeps the text after each embedded zero byte. Built from a plain char
              // pointer, the key would end at "product".
              return "product\0channel\0https://api.example"s;
            },
            .supportLog = [this](const std::string& line) { record(support_, line); },
            .diagnosticLog = [this](const std::string& line) { record(diagnostic_, line); },
        }) {}

  void record(std::vector<std::string>& into, const std::string& line) {
    std::lock_guard lock(mu_);
    into.push_back(line);
  }
  // Returns a copy made under the lock, so the checks work on a list that a later record call
  // cannot change.
  std::vector<std::string> lines(const std::vector<std::string>& from) {
    std::lock_guard lock(mu_);
    return from;
  }
  void recordAs(const std::string& account, const RecentServer& entry) {
    store_.Record(entry, [&] { return account; });
  }

  // Members are built in this order and destroyed in reverse. The store comes last because its
  // options read dir_.path() at once and its log hooks write to the mutex and vectors above it.
  tavro::test::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> support_;
  std::vector<std::string> diagnostic_;
  RecentServers store_;
};

TEST_F(RecentServersTest, KeepsFiveNewestFirstWithoutDuplicatesInAPrivateFile) {
  // After n6 the list is n6, n5, n4, n3, n2, as n1 has fallen off. Recording n3 again moves it to
  // the front instead of adding a copy, and jp then pushes n2 out.
  for (const char* id : {"n1", "n2", "n3", "n4", "n5", "n6", "n3"}) recordAs("u1", Node(id));
  recordAs("u1", Country("jp"));
  recordAs("", Node("ignored"));  // no owner: nothing recorded

  EXPECT_EQ(Keys(store_.ListFor("u1")),
            (std::vector<std::string>{"country:jp", "node:n3", "node:n6", "node:n5", "node:n4"}));
  EXPECT_TRUE(store_.ListFor("u2").empty());  // not the followed account

  const std::string path = store_.Path("u1");
  EXPECT_EQ(base::DirName(path), dir_.File("recent-servers"));
  EXPECT_NE(path, store_.Path("u2"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto text = base::ReadFileSkippingBOM(path, 1 << 20);
  ASSERT_TRUE(text);
  // The closing brace right after the code shows that an entry's empty fields are left out of the
  // file.
  EXPECT_NE(text->find(R"({"country_code":"jp"})"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("node_id":"n3")"), std::string::npos) << *text;
}

TEST_F(RecentServersTest, AnotherFollowedAccountsListIsLeftAlone) {
  recordAs("u1", Node("a"));
  // u1 is already followed, so this recording is dropped: it neither joins u1's list nor makes a
  // file for u2.
  recordAs("u2", Node("b"));
  EXPECT_EQ(Keys(store_.ListFor("u1")), std::vector<std::string>{"node:a"});
  EXPECT_FALSE(base::FileExists(store_.Path("u2")));
  EXPECT_TRUE(store_.Holds([](const std::string& account) { return account == "u1"; }));
}

TEST_F(RecentServersTest, AccountChangesClearWhatTheyMust) {
  struct Case {
    const char* name;
    bool force;
    bool replace;
    bool firstKept;
    bool secondKept;
  };
  const Case cases[] = {
      {"switch without force keeps both", false, false, true, true},
      {"forced switch clears both", true, false, false, false},
      {"replaced guest clears the guest only", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the account followed at the end of the previous case would still be in force,
    // and the recording for "first" would be dropped. Files kept by an earlier case do no harm,
    // because recording the same node again still leaves one entry.
    store_.ForgetAccount();
    recordAs("first", Node("a"));
    store_.SwitchAccount(false, "second");
    recordAs("second", Node("b"));
    // Going back to "first" gives every case the same start: both files exist and "first" is
    // followed.
    store_.SwitchAccount(false, "first");
    if (c.replace) {
      store_.ReplaceAccount("first", "second");
    } else {
      store_.SwitchAccount(c.force, "second");
    }
    EXPECT_EQ(base::FileExists(store_.Path("first")), c.firstKept);
    EXPECT_EQ(base::FileExists(store_.Path("second")), c.secondKept);
    // Each case ends with "second" followed, so its list shows when its file was kept. The list of
    // "first" is empty even where its file remains, since it is no longer followed.
    EXPECT_EQ(store_.ListFor("second").size(), c.secondKept ? 1u : 0u);
    EXPECT_TRUE(store_.ListFor("first").empty());
  }
  EXPECT_TRUE(diagnostic_.empty());
}

TEST_F(RecentServersTest, FindRemoveAndClearUseTheFallbackOnlyWithoutAFollowedAccount) {
  recordAs("u1", Node("a"));
  recordAs("u1", Country("jp"));
  // Forgetting drops only the followed account and leaves its file, so the lookups below can still
  // reach u1 through the callback.
  store_.ForgetAccount();

  auto match = store_.Find("node:a", [] { return std::string("u1"); });
  ASSERT_TRUE(match);
  EXPECT_EQ(match->account, "u1");
  EXPECT_EQ(match->entry.Name, "Node a");
  EXPECT_FALSE(store_.Find("node:zz", [] { return std::string("u1"); }));

  // The result is false whether or not the entry went, so the Find after each Remove is what tells
  // the two cases apart.
  EXPECT_FALSE(store_.Remove("u1", "node:a", [] { return false; }));  // no longer current: kept
  EXPECT_TRUE(store_.Find("node:a", [] { return std::string("u1"); }));
  EXPECT_FALSE(store_.Remove("u1", "node:a", [] { return true; }));
  EXPECT_FALSE(store_.Find("node:a", [] { return std::string("u1"); }));
  EXPECT_TRUE(store_.Find("country:jp", [] { return std::string("u1"); }));

  store_.SwitchAccount(false, "u1");
  EXPECT_FALSE(store_.Clear([] { return std::string("other"); }));  // the followed account wins
  EXPECT_FALSE(base::FileExists(store_.Path("u1")));
}

TEST_F(RecentServersTest, DamagedFilesReadAsWhatCanBeDecoded) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> keys;
    bool logged;
  };
  const Case cases[] = {
      {"not json", "{oops", {}, true},
      {"an object", R"({"node_id":"a"})", {}, true},
      {"null", "null", {}, false},
      {"a bad item ends the list", R"([{"node_id":"a","country_code":"de"},{"node_id":7},{"country_code":"fr"}])",
       {"node:a"}, false},
      {"with a byte-order mark", "\xEF\xBB\xBF[{\"country_code\":\"fr\"}]", {"country:fr"}, false},
  };
  // Following u1 without recording anything leaves the folder unmade, so the test makes it before
  // writing files there itself.
  store_.SwitchAccount(false, "u1");
  const std::string path = store_.Path("u1");
  ASSERT_FALSE(base::MakeDirs(base::DirName(path), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = lines(support_).size();
    ASSERT_FALSE(base::WriteFileAtomic(path, c.text, {0600, false}));
    EXPECT_EQ(Keys(store_.ListFor("u1")), c.keys);
    const auto logged = lines(support_);
    EXPECT_EQ(logged.size() > before, c.logged);
    if (c.logged) {
      EXPECT_EQ(logged.back(), "recent servers file ignored: not a list");
    }
  }
  recordAs("u1", Node("b"));  // a damaged file is replaced by a good one
  EXPECT_EQ(Keys(store_.ListFor("u1")), (std::vector<std::string>{"node:b", "country:fr"}));
}

TEST_F(RecentServersTest, AnAccountWhoseFileCannotBeRemovedStaysEmptyUntilAClearSucceeds) {
  recordAs("u1", Node("a"));
  const std::string path = store_.Path("u1");
  // A folder in the file's place cannot be removed as a file.
  ASSERT_FALSE(base::RemoveFile(path));
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The inner folder keeps the outer one from being empty, so a removal that also accepts empty
  // folders fails too.
  ASSERT_EQ(::mkdir((path + "/keep").c_str(), 0700), 0);

  EXPECT_TRUE(store_.Clear(nullptr));
  // The failed clear still holds for u1, so this recording must not bring a list back.
  recordAs("u1", Node("b"));
  EXPECT_TRUE(store_.ListFor("u1").empty());

  // The forced switch tries to clear u1 again and fails again. It has no error to return here, so
  // the failure shows in the diagnostic log.
  store_.SwitchAccount(true, "u2");
  const auto logged = lines(diagnostic_);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().rfind("recent servers account clear failed: ", 0), 0u) << logged.back();

  // The inner folder goes first, because rmdir removes only empty folders.
  ASSERT_EQ(::rmdir((path + "/keep").c_str()), 0);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  store_.SwitchAccount(false, "u1");
  EXPECT_FALSE(store_.Clear(nullptr));
  recordAs("u1", Node("c"));
  EXPECT_EQ(Keys(store_.ListFor("u1")), std::vector<std::string>{"node:c"});
}

}  // namespace
}  // namespace tavro::desktop
