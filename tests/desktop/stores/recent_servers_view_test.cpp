// The recent servers through their hooks: the page's list resolved against
// the server list, and the recent connect's choice, with real files in a
// temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/app_error.h"
#include "desktop/stores/recent_servers.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// Tests the store together with the hooks that tell it about the session, the server list and the
// active connection. Node and Snapshot build the list that the hooks serve, and RecordServer's
// entries are matched against it by Output and Connect. The fixture's members are the state behind
// the hooks, so a test changes a member and the next call sees it. In the other direction, chosen_
// and fetches_ note what the store asked for.
apirecords::GroupedServer Node(const std::string& id, const std::string& country, bool shared = false) {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = "Node " + id;
  s.CountryCode = country;
  s.Protocols.push_back(apirecords::ServerProtocolEntry{.Protocol = "vless", .NodeID = id, .Port = 443});
  if (shared) s.Display = apirecords::ServerDisplay{.SchemaVersion = 1, .Category = "free_shared"};
  return s;
}

// The snapshot is filled through a mutable pointer and handed out as const, so the hooks can share
// it without anyone changing it.
std::shared_ptr<const ServerSnapshot> Snapshot(std::vector<apirecords::GroupedServer> servers) {
  auto snap = std::make_shared<ServerSnapshot>();
  snap->response.Servers = std::move(servers);
  snap->access.FreeSharedNodesEnabled = true;
  // Free shared nodes are open to this account.
  apirecords::NetworkAccess na;
  na.Allowed = true;
  na.Mode = "shared_only";
  na.SharedNodesAllowed = true;
  snap->access.NetworkAccess = na;
  return snap;
}

class RecentServersViewTest : public ::testing::Test {
 protected:
  RecentServersViewTest()
      : recent_(RecentServersOptions{
            .dataDir = dir_.path(),
            .scopeKey = [] { return std::string("zelmar"); },
            .generation = [this] { return generation_; },
            .signedInAccount = [this] { return account_; },
            .userID = [this] { return account_; },
            .published = [this] { return published_; },
            .activeConnection = [this] { return active_; },
            .snapshot = [this](const base::Context&, bool force) -> base::Result<std::shared_ptr<const ServerSnapshot>> {
              // Each entry is the force flag of one fetch, so the vector shows both how many
              // fetches were made and in what order. While fresh_ is null, a forced fetch gives
              // the published list again.
              fetches_.push_back(force);
              return force && fresh_ ? fresh_ : published_;
            },
            .chooseManual =
                [this](const std::string& id) {
                  chosen_ = id;
                  return base::Error();
                },
            .connect = [this](const base::Context&, const std::string& id) -> base::Result<ConnectResultOutput> {
              // The id is echoed back, so the NodeID in a result proves which node reached this
              // hook.
              return ConnectResultOutput{.Status = "connected", .NodeID = id};
            },
        }) {
    // Makes u1 the followed account before any test records or lists.
    recent_.SwitchAccount(false, account_);
  }

  tavro::test::TempDir dir_;
  uint64_t generation_ = 1;
  std::string account_ = "u1";
  std::shared_ptr<const ServerSnapshot> published_ = Snapshot({Node("n1", "DE"), Node("s1", "JP", true)});
  std::shared_ptr<const ServerSnapshot> fresh_;
  std::optional<ActiveConnection> active_;
  std::vector<bool> fetches_;
  std::string chosen_;
  // Kept last, since building it reads dir_ and its hooks reach the members above through this.
  RecentServers recent_;
};

TEST_F(RecentServersViewTest, TheListIsResolvedAgainstTheServerList) {
  // Recorded oldest first, so the output runs n1, then JP, then gone. Only "gone" is absent from
  // the published list, which is what makes it offline.
  recent_.RecordServer(base::Background(), 1, Node("gone", "FR"));
  recent_.RecordServer(base::Background(), 1, Node("s1", "JP", true));
  recent_.RecordServer(base::Background(), 1, Node("n1", "DE"));
  recent_.RecordServer(base::Background(), 2, Node("late", "DE"));  // a moved generation records nothing
  active_ = ActiveConnection{.NodeID = "n1"};
  auto out = recent_.Output();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].NodeID, "n1");
  EXPECT_TRUE(out[0].Connected);
  EXPECT_FALSE(out[0].Offline);
  EXPECT_TRUE(out[1].Shared) << "a free shared node is kept as its country";
  EXPECT_EQ(out[1].Name, "JP");
  EXPECT_FALSE(out[1].Offline);
  EXPECT_EQ(out[2].NodeID, "gone");
  EXPECT_TRUE(out[2].Offline);

  // Only the hook's answer changes here. The entries were not cleared, yet none may be shown
  // without a signed-in account.
  account_.clear();
  EXPECT_TRUE(recent_.Output().empty()) << "signed out";
}

TEST_F(RecentServersViewTest, TheConnectChoosesTheNodeOrDropsAGoneOne) {
  recent_.RecordServer(base::Background(), 1, Node("gone", "FR"));
  recent_.RecordServer(base::Background(), 1, Node("n1", "DE"));
  auto ok = recent_.Connect(base::Background(), "node:n1");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->NodeID, "n1");
  EXPECT_EQ(chosen_, "n1") << "the manual choice comes first";
  // The node was in the first, unforced list, so no second fetch was needed.
  EXPECT_EQ(fetches_, std::vector<bool>{false});

  // The plain fetch lacks the node, so a forced one follows. With the earlier connect's false in
  // front, the flags read false, false, true.
  auto gone = recent_.Connect(base::Background(), "node:gone");
  ASSERT_FALSE(gone);
  const AppError e = mapError(gone.error());
  EXPECT_EQ(e.Kind, "node_not_found");
  EXPECT_EQ(e.NodeID, "gone");
  EXPECT_EQ(fetches_, (std::vector<bool>{false, false, true})) << "a fresh list is asked before giving up";
  ASSERT_EQ(recent_.Output().size(), 1u) << "the gone node left the list";
  // This key was never recorded, yet the caller gets the same error kind as for a node that has
  // gone.
  EXPECT_EQ(mapError(recent_.Connect(base::Background(), "node:unknown").error()).Kind, "node_not_found");
}

}  // namespace
}  // namespace tavro::desktop
