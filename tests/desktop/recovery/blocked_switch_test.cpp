// The blocked-switch answer alone: its refusals, the origin again after a
// configuration change, the nodes beside an unchanged origin, and the ends
// of a switch that finds nothing or meets a refusal, with scripted peers.
#include "desktop/recovery/blocked_switch.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/policy.h"
#include "desktop/app_error.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// Just the ID is filled in, which is enough for the scripted peers to tell the servers apart.
apirecords::GroupedServer server(const std::string& id) {
  apirecords::GroupedServer s;
  s.ID = id;
  return s;
}

// Scripted peers for one BlockedSwitch. The callbacks capture this Rig, so it must outlive what
// make() returns, and they read the fields at call time. Most of them append to calls, so a test
// can compare the order of the steps as one list.
struct Rig {
  base::FakeClock clock;
  // A real lock, so a test can hold it as a competing run and see afterwards whether the answer
  // gave it back.
  RunLock lock;
  bool prompt = true;
  bool changed = false;
  bool autoAvailable = false;
  std::set<std::string> passing;      // nodes a connect reaches
  std::string refusedNode;            // a connect to it is refused for good
  std::vector<std::string> calls;     // what the answer asked for, in order
  // Counted by the callback inside the ConnectionRun, so 1 means the run was finished exactly
  // once.
  int runsFinished = 0;

  BlockedSwitch make() {
    BlockedSwitchOptions o;
    o.clock = &clock;
    o.tryLockConnectRun = [this] { return lock.TryLock(); };
    o.activeConnection = [] {
      ActiveConnection c;
      c.NodeID = "o";
      return std::optional<ActiveConnection>(c);
    };
    o.promptVisible = [this] { return prompt; };
    // The stall is always 40 s old on the fake clock, which gives the 40000 in the tapped event.
    o.stallStartedAt = [this] { return base::Time::FromSys(clock.Now() - 40s); };
    // The current epoch is 4, and the run is expected as "run:5": the answer begins its run under
    // the next epoch.
    o.connectionEpoch = [] { return uint64_t{4}; };
    o.stopTunnel = [this](const base::Context&) {
      calls.push_back("stop");
      return base::Error();
    };
    o.beginConnectionRun = [this](const base::Context& ctx, uint64_t epoch) -> base::Result<ConnectionRun> {
      calls.push_back("run:" + std::to_string(epoch));
      return ConnectionRun{ctx, [this] { ++runsFinished; }};
    };
    // The server list is fixed as o, a, b, with the origin first.
    o.serverSnapshot = [](const base::Context&) -> base::Result<std::shared_ptr<const ServerSnapshot>> {
      auto snap = std::make_shared<ServerSnapshot>();
      for (const char* id : {"o", "a", "b"}) snap->response.Servers.push_back(server(id));
      return std::shared_ptr<const ServerSnapshot>(snap);
    };
    o.ladderBegin = [this](const ActiveConnection& origin) {
      calls.push_back("ladder:" + origin.NodeID);
      return uint64_t{3};
    };
    o.ladderEndIntent = [this](const std::string& reason) { calls.push_back("end:" + reason); };
    o.originChanged = [this](const base::Context&, const ActiveConnection&) { return changed; };
    o.connectSequence = [this](const base::Context&, const ServerSnapshot&,
                               const std::vector<apirecords::GroupedServer>& list) -> base::Result<ConnectResultOutput> {
      // The whole list is noted before any node is tried, so a record shows what was offered, not
      // how far the search got.
      std::string tried = "connect:";
      for (const auto& s : list) tried += access::NodeID(s) + ",";
      calls.push_back(tried);
      // Nodes are tried in list order, and a refusal ends the search at once. With a and b offered
      // and just b passing, a is passed over and b is returned.
      for (const auto& s : list) {
        if (access::NodeID(s) == refusedNode) return base::Fail(base::Error::New("refused"));
        if (passing.count(access::NodeID(s))) return ConnectResultOutput{.NodeID = access::NodeID(s)};
      }
      return base::Fail(base::Error::New("probe failed"));
    };
    // The origin is left in on purpose: a record of "connect:a,b," then proves that the answer
    // itself took it out.
    o.switchCandidates = [](const ServerSnapshot& snap, const apirecords::GroupedServer&) {
      return snap.response.Servers;  // the origin among them
    };
    o.autoAvailable = [this](const ServerSnapshot&) { return autoAvailable; };
    // Automatic selection never succeeds here; it is noted and fails with the ladder's "no
    // candidate" text.
    o.runAutoPool = [this](const base::Context&) -> base::Result<ConnectResultOutput> {
      calls.push_back("auto");
      return base::Fail(base::Error::New("recovery ladder: no candidate at this level"));
    };
    o.rememberFailed = [this](const std::string& node) { calls.push_back("failed:" + node); };
    // The error text decides: "refused" counts as prohibited, "probe failed" as an ordinary miss.
    o.prohibited = [](const base::Error& e) { return e.Text() == "refused"; };
    o.policyReason = [](const base::Error&) { return DisconnectReason::kSessionExpired; };
    // The start handed back must equal the one stallStartedAt gave; any other time is noted as
    // "restore:other" and breaks the comparison.
    o.restoreStall = [this](const base::Time& start) {
      calls.push_back(start == base::Time::FromSys(clock.Now() - 40s) ? "restore" : "restore:other");
    };
    o.manualSwitched = [this](const base::Context&, const std::string& node) { calls.push_back("manual:" + node); };
    o.originRecovered = [this] { calls.push_back("recovered"); };
    // The duration is added just for events that carry stalled_ms, so the others appear by their
    // bare name.
    o.recordStability = [this](const std::string& event, const ActiveConnection&, const json::Value& f) {
      calls.push_back(event + (f.contains("stalled_ms") ? ":" + f["stalled_ms"].dump() : std::string()));
    };
    o.journal = [this](const std::string& event, json::Value f) { calls.push_back(event + ":" + f.dump()); };
    return BlockedSwitch(std::move(o));
  }
};

TEST(BlockedSwitch, RefusedWhileAConnectRunsOrWithoutThePrompt) {
  Rig r;
  {
    auto held = r.lock.TryLock();
    ASSERT_TRUE(held);
    // The prompt is visible here, so the held lock alone causes the refusal.
    auto answer = r.make().Answer(base::Background());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(HasAppErrorKind(answer.error(), "service_unavailable"));
    EXPECT_NE(answer.error().Text().find("connection already in progress"), std::string::npos);
  }
  r.prompt = false;
  auto answer = r.make().Answer(base::Background());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().Text().find("no blocked line to switch"), std::string::npos);
  // The list covers both refusals: neither a stop nor a tapped event was made.
  EXPECT_TRUE(r.calls.empty()) << "nothing stopped";
  EXPECT_FALSE(r.lock.Held());
}

TEST(BlockedSwitch, AChangedOriginIsTriedFirstAndCountsAsRecovered) {
  Rig r;
  r.changed = true;
  r.passing = {"o"};
  auto answer = r.make().Answer(base::Background());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->NodeID, "o");
  // The old tunnel is stopped before the new run begins. The changed origin is then tried alone,
  // and its success ends in "recovered", not in "manual:o".
  EXPECT_EQ(r.calls, (std::vector<std::string>{"blocked_switch_tapped:40000", "stop", "run:5", "ladder:o",
                                               R"(fresh_config_changed:{"ladder_id":3,"changed":true})",
                                               "blocked_switch_reconfigure_origin", "connect:o,", "restore",
                                               "recovered"}));
  EXPECT_EQ(r.runsFinished, 1);
  EXPECT_FALSE(r.lock.Held()) << "given back with the answer";
}

TEST(BlockedSwitch, AnUnchangedOriginIsRememberedAndSkipped) {
  Rig r;
  r.passing = {"b"};
  auto answer = r.make().Answer(base::Background());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->NodeID, "b");
  // The first five calls are the tap, the stop, the run, the ladder and the configuration check,
  // so the comparison starts after them. The origin is remembered as failed, and reaching b counts
  // as a manual switch.
  EXPECT_EQ(std::vector<std::string>(r.calls.begin() + 5, r.calls.end()),
            (std::vector<std::string>{"failed:o", "connect:a,b,", "restore", "manual:b"}));
  EXPECT_EQ(r.runsFinished, 1);
}

TEST(BlockedSwitch, NothingFoundOrARefusalEndsTheIntent) {
  // A case without a kind leaves the error's kind unchecked. The tail is what follows the first
  // five calls.
  struct Case {
    const char* name;
    bool autoAvailable;
    std::string refused;
    std::string kind;
    std::vector<std::string> tail;
  } cases[] = {
      {"no candidate, automatic selection too", true, "", "probe_failed",
       {"failed:o", "connect:a,b,", "auto", "end:killswitch_switch_failed"}},
      {"no candidate, no automatic selection", false, "", "", {"failed:o", "connect:a,b,", "end:killswitch_switch_failed"}},
      {"a refusal stops the search", true, "a", "", {"failed:o", "connect:a,b,", "end:session_expired"}},
  };
  for (const auto& c : cases) {
    // A new Rig for each case keeps calls and runsFinished from adding up. No node is put in
    // passing, so no connect can succeed.
    Rig r;
    r.autoAvailable = c.autoAvailable;
    r.refusedNode = c.refused;
    auto answer = r.make().Answer(base::Background());
    ASSERT_FALSE(answer) << c.name;
    if (!c.kind.empty()) {
      EXPECT_TRUE(HasAppErrorKind(answer.error(), c.kind)) << c.name << ": " << answer.error().Text();
      // The ladder's "no candidate" error reaches the caller as probe_failed and maps to the code
      // V1.
      EXPECT_EQ(mapError(answer.error()).NetworkCode, "V1") << c.name;
    }
    // In the last case automatic selection is available and still not tried: the refusal of a ends
    // the search, and the intent ends with the reason from policyReason.
    EXPECT_EQ(std::vector<std::string>(r.calls.begin() + 5, r.calls.end()), c.tail) << c.name;
    // The run is finished on failure too.
    EXPECT_EQ(r.runsFinished, 1) << c.name;
  }
}

}  // namespace
}  // namespace tavro::desktop
