// The server list alone: snapshots on a fake clock and a real disk copy.
#include "desktop/servers/server_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/files.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

apirecords::GroupedServer Server(const std::string& id, bool freeShared = false) {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = id;
  if (freeShared) s.Display = apirecords::ServerDisplay{.SchemaVersion = 1, .Category = "free_shared"};
  return s;
}

class ServerListTest : public ::testing::Test {
 protected:
  // The fetch time comes from the fake clock, so age changes only through Advance(). The
  // freeShared flag here is stored in the snapshot and is separate from the third argument of
  // Store().
  std::shared_ptr<ServerSnapshot> Snapshot(std::vector<apirecords::GroupedServer> servers, bool freeShared = true) {
    auto snap = std::make_shared<ServerSnapshot>();
    snap->fetchedAt = base::Time::FromSys(clock_.Now());
    snap->response.Servers = std::move(servers);
    snap->access.FreeSharedNodesEnabled = freeShared;
    return snap;
  }

  // list_ is built from the directory and the clock, so it is declared after them and destroyed
  // first.
  tavro::test::TempDir dir_;
  base::FakeClock clock_;
  ServerList list_{ServerListOptions{.clock = &clock_, .cachePath = dir_.File("servers-cache.json")}};
};

TEST_F(ServerListTest, EmptyAnswersAreCountedAndNeverHideAListWithServers) {
  EXPECT_FALSE(list_.Published());
  auto full = Snapshot({Server("a"), Server("b")});
  // Store() returns the snapshot that readers will get. Pointers are compared, so an equal copy
  // would not pass.
  EXPECT_EQ(list_.Store(full, nullptr, true), full);
  EXPECT_EQ(list_.Published(), full);

  for (int i = 1; i <= 2; ++i) {
    // The empty snapshot is counted but not published: Store() hands back the previous list, and
    // the count goes to 1, then 2.
    auto stored = list_.Store(Snapshot({}), list_.Published(), true);
    EXPECT_EQ(stored, full) << "readers keep the list with servers";
    EXPECT_EQ(list_.Published(), full);
    EXPECT_EQ(list_.Empties().count, i);
    EXPECT_TRUE(list_.Empties().last);
  }
  auto again = Snapshot({Server("c")});
  // One answer with servers ends the run and sets the count back to 0.
  list_.Store(again, list_.Published(), true);
  EXPECT_EQ(list_.Empties().count, 0);
  EXPECT_FALSE(list_.Empties().last);

  list_.Clear();
  auto empty = Snapshot({});
  EXPECT_EQ(list_.Store(empty, nullptr, true), empty) << "nothing better to keep";
  EXPECT_EQ(list_.Published(), empty);
}

TEST_F(ServerListTest, SharedSelectionSurvivesAStoreOnlyWhileItStillApplies) {
  struct Case {
    const char* name;
    bool freeShared;
    bool listed;
    std::string kept;
  };
  const Case cases[] = {
      {"still listed", true, true, "s1"},
      {"free shared nodes off", false, true, ""},
      {"no longer listed", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_.Clear();
    list_.Store(Snapshot({Server("a"), Server("s1", true)}), nullptr, true);
    list_.SelectNode("s1");
    ASSERT_EQ(list_.Published()->selectedShared, "s1");
    std::vector<apirecords::GroupedServer> next = {Server("a")};
    if (c.listed) next.push_back(Server("s1", true));
    // The selection lives in the snapshot, so each Store() has to carry it over from the previous
    // one. It does so only if shared nodes are enabled and the new list still has "s1"; otherwise
    // the selection becomes empty.
    list_.Store(Snapshot(next), list_.Published(), c.freeShared);
    EXPECT_EQ(list_.Published()->selectedShared, c.kept);
  }
  list_.SelectNode("a");  // not a free shared node: no shared selection
  EXPECT_EQ(list_.Published()->selectedShared, "");
}

TEST_F(ServerListTest, ChangesPublishCopiesAndLeaveHeldSnapshotsAlone) {
  list_.Store(Snapshot({Server("a"), Server("s1", true)}), nullptr, true);
  list_.SelectNode("s1");
  // Keeps the snapshot as a reader would. Each later change publishes a new object, so this one
  // must keep its time, its selection and its access flag.
  const auto held = list_.Published();
  EXPECT_TRUE(list_.YoungerThan(*held, std::chrono::seconds(30)));
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_FALSE(list_.YoungerThan(*held, std::chrono::seconds(30)));
  EXPECT_TRUE(list_.YoungerThan(*held, std::chrono::seconds(300)));

  // The published copy is no longer young even for a limit of 24 hours, though the clock has moved
  // by just 31 s.
  list_.Expire();
  EXPECT_FALSE(list_.YoungerThan(*list_.Published(), std::chrono::hours(24)));
  EXPECT_FALSE(held->fetchedAt.IsZero());

  // Besides emptying the selection this switches the free shared nodes off in the published copy.
  list_.DropSharedSelection();
  const auto dropped = list_.Published();
  EXPECT_EQ(dropped->selectedShared, "");
  EXPECT_FALSE(dropped->access.FreeSharedNodesEnabled);
  EXPECT_EQ(held->selectedShared, "s1");
  EXPECT_TRUE(held->access.FreeSharedNodesEnabled);
}

TEST_F(ServerListTest, ClearForgetsTheSnapshotTheDiskCopyAndTheEmptyRun) {
  // The call returns an error, so false means the file was written. It gives Clear() a disk copy
  // to delete.
  ASSERT_FALSE(base::WriteFileAtomic(list_.CachePath(), "{}", {0600, false}));
  list_.Store(Snapshot({}), nullptr, true);
  list_.Clear();
  EXPECT_FALSE(list_.Published());
  EXPECT_FALSE(base::FileExists(list_.CachePath()));
  EXPECT_EQ(list_.Empties().count, 0);
  // With nothing published, the three calls must neither crash nor create a snapshot.
  list_.Expire();  // nothing to expire
  list_.SelectNode("a");
  list_.DropSharedSelection();
  EXPECT_FALSE(list_.Published());
}

TEST_F(ServerListTest, ReadersSeeWholeSnapshotsWhileTheListChanges) {
  std::atomic<bool> stop{false};
  // Reads without the fetch lock while the main thread changes the list. No snapshot ever has more
  // than two servers, so a higher count would mean that a half-changed list was seen.
  std::jthread reader([&] {
    while (!stop) {
      if (auto snap = list_.Published()) {
        EXPECT_LE(snap->serverCount(), 2u);
      }
      (void)list_.Empties();
    }
  });
  {
    // The guard covers the whole loop, so all the changes happen under a single hold of the fetch
    // lock.
    const auto fetch = list_.LockFetch();
    for (int i = 0; i < 200; ++i) {
      list_.Store(Snapshot({Server("a"), Server("s1", true)}), list_.Published(), true);
      list_.SelectNode(i % 2 ? "s1" : "a");
      list_.Store(Snapshot({}), list_.Published(), true);
      list_.Expire();
    }
  }
  // Must come before join(): the loop watches this flag and not the stop token of the jthread, so
  // it would never end otherwise.
  stop = true;
  reader.join();
  // The last Store() of the loop was empty and therefore did not replace the list with two
  // servers.
  EXPECT_EQ(list_.Published()->serverCount(), 2u);
}

}  // namespace
}  // namespace tavro::desktop
