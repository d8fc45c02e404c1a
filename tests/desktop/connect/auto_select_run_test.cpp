// One automatic-selection run alone, through its hooks, on a fake clock.
#include "desktop/connect/auto_select_run.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "apirecords/errors.h"
#include "desktop/app_error.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// One id serves as server id, display name and node id of the single protocol entry, so a string
// such as "b" ties together the listed server, the plan's candidate and the line in the log.
apirecords::GroupedServer Server(const std::string& id) {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.Protocols.push_back(apirecords::ServerProtocolEntry{.Protocol = "vless", .NodeID = id, .Port = 443});
  return s;
}

// The plan names the same ids in the same order as the server list, so {"a", "b", "c"} gives three
// candidates in that order. The result always carries a plan; a test that needs none has to build
// its snapshot by hand.
std::shared_ptr<const ServerSnapshot> Snapshot(const std::vector<std::string>& ids) {
  auto snap = std::make_shared<ServerSnapshot>();
  apirecords::AutoSelectPlan plan;
  plan.SchemaVersion = 1;
  plan.Pool = "independent";
  plan.TotalBudgetMs = 30000;
  plan.SoftNoticeMs = 8000;
  // The attempt hook compares its budget with these 12 s, which is where the " 12s" in the
  // expected lines comes from. The tests leave the fake clock alone, so the 30 s total stays well
  // above a single attempt's share.
  plan.PerAttemptTimeoutMs = 12000;
  plan.ParallelProbe.Count = 2;
  plan.ParallelProbe.TimeoutMs = 1500;
  for (const auto& id : ids) {
    snap->response.Servers.push_back(Server(id));
    plan.Candidates.push_back(apirecords::AutoSelectCandidate{.NodeID = id, .DisplayName = "Name " + id});
  }
  snap->response.AutoSelect = plan;
  return snap;
}

// The hooks carry plain base::Error values, so the kind is wrapped on the way in and read back
// through mapError in the assertions.
base::Error Failure(const std::string& kind) {
  AppError e;
  e.Kind = kind;
  return e.AsError();
}

// The hooks capture the fixture, so a run from Make() must not outlive it. They read the fields
// when they are called, which lets a test change snap_ or failures_ after the run has been made.
class AutoSelectRunTest : public ::testing::Test {
 protected:
  AutoSelectRun Make() {
    AutoSelectRunOptions o;
    o.clock = &clock_;
    o.preflight = [this](const base::Context&, AutoSelectTrigger) { return snap_; };
    o.autoAvailable = [](const ServerSnapshot& s) { return s.response.AutoSelect.has_value(); };
    o.connectNode = [this](const base::Context&, const std::string& id) -> base::Result<ConnectResultOutput> {
      record("quick " + id);
      return ConnectResultOutput{.Status = "connected", .NodeID = id};
    };
    o.attempt = [this](const base::Context& ctx, const ServerSnapshot&, bool switched, base::Duration budget,
                       const apirecords::GroupedServer& s) -> base::Result<ConnectResultOutput> {
      // The pool mode comes through the context and not as a parameter. Value gives a pointer, so
      // the null check has to come before the dereference for a context without the key.
      const bool* inPool = ctx.Value(autoSelectModeKey);
      // A flag adds its word only when it holds: b as the first attempt reads "attempt b pool
      // 12s", and c after it "attempt c switched pool 12s".
      record("attempt " + s.ID + (switched ? " switched" : "") + (inPool && *inPool ? " pool" : "") +
             (budget == 12s ? " 12s" : ""));
      // A node without an entry connects, so a test lists only the nodes that should fail.
      auto it = failures_.find(s.ID);
      if (it != failures_.end()) return base::Fail(it->second);
      return ConnectResultOutput{.Status = "connected", .NodeID = s.ID};
    };
    o.connected = [this](const std::string& pool, const apirecords::AutoSelectCandidate& c, int64_t tried) {
      record("connected " + pool + " " + c.DisplayName + " " + std::to_string(tried));
    };
    o.recentlyFailed = [this](const std::string& id) { return remembered_.count(id) > 0; };
    o.recordFailure = [this](const std::string& id) { record("remember " + id); };
    o.setProgress = [this](const std::function<void(ConnectProgressOutput&)>& edit) {
      // The edit runs with mu_ held and the mutex is not recursive, so an edit that called
      // record() or Log() would deadlock.
      std::lock_guard lock(mu_);
      edit(progress_);
    };
    o.runResult = [this](AutoSelectTrigger trigger, const std::string& result, const std::string& pool) {
      record("result " + std::string(base::ToWire(trigger)) + " " + result + " " + pool);
    };
    return AutoSelectRun(std::move(o));
  }
  void record(const std::string& line) {
    std::lock_guard lock(mu_);
    log_.push_back(line);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  base::FakeClock clock_;
  std::shared_ptr<const ServerSnapshot> snap_ = Snapshot({"a", "b", "c"});
  std::map<std::string, base::Error> failures_;
  std::set<std::string> remembered_;
  std::mutex mu_;
  std::vector<std::string> log_;
  ConnectProgressOutput progress_;
};

TEST_F(AutoSelectRunTest, FailedCandidatesAreRememberedAndTheNextOneConnects) {
  // Node a is passed over without an attempt and does not count: b fails, c connects, and so
  // TriedNodes is 2 although the plan has three candidates.
  remembered_ = {"a"};
  failures_["b"] = Failure("probe_failed");
  AutoSelectRun run = Make();
  auto r = run.Run(base::Background(), AutoSelectTrigger::kList, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->NodeID, "c");
  EXPECT_TRUE(r->Switched);
  EXPECT_EQ(r->TriedNodes, 2);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "attempt b pool 12s",
                       "remember b",
                       "attempt c switched pool 12s",
                       "connected independent Name c 2",
                       "result list success independent",
                   }));
  EXPECT_TRUE(progress_.AutoSelect);
  EXPECT_EQ(progress_.Phase, ConnectPhase::kIdle);
}

TEST_F(AutoSelectRunTest, ARunThatEndsTheCandidatesFailsAsProbeFailed) {
  for (const char* id : {"a", "b", "c"}) failures_[id] = Failure("probe_failed");
  AutoSelectRun run = Make();
  auto r = run.Run(base::Background(), AutoSelectTrigger::kFailurePrompt, "");
  ASSERT_FALSE(r);
  const AppError e = mapError(r.error());
  EXPECT_EQ(e.Kind, "probe_failed");
  EXPECT_EQ(e.TriedNodes, 3);
  EXPECT_TRUE(e.Retryable);
  // The result line uses the trigger's wire name, so kFailurePrompt appears as "failure_prompt".
  EXPECT_EQ(Log().back(), "result failure_prompt failed independent");
  EXPECT_EQ(progress_.Phase, ConnectPhase::kFailed);

  // Only a fails now, so b would connect if the run went on. The log still holds the first run's
  // lines, hence the look from its end: the refused attempt stands directly before the last line,
  // with no "remember a" between them.
  failures_ = {{"a", Failure("access_denied")}};
  (void)Make().Run(base::Background(), AutoSelectTrigger::kList, "");
  EXPECT_EQ(Log()[Log().size() - 2], "attempt a pool 12s") << "an access refusal ends the run at once";
}

TEST_F(AutoSelectRunTest, WithoutAPlanTheQuickConnectNodeStandsInUnlessAPoolWasAsked) {
  auto snap = std::make_shared<ServerSnapshot>();
  snap->response.Servers = {Server("q")};
  snap_ = snap;
  AutoSelectRun run = Make();
  auto quick = run.Run(base::Background(), AutoSelectTrigger::kList, "");
  ASSERT_TRUE(quick) << quick.error().Text();
  EXPECT_EQ(Log(), std::vector<std::string>{"quick q"});
  // The same list without a plan is refused once the caller names a pool, where the empty pool
  // above let q stand in.
  auto pooled = run.Run(base::Background(), AutoSelectTrigger::kAutoReconnect, "independent");
  ASSERT_FALSE(pooled);
  EXPECT_EQ(mapError(pooled.error()).Kind, "service_unavailable");

  // Now there is a plan, but its pool is "independent", so a reconnect that asks for "free_shared"
  // is refused instead of being moved to another pool.
  snap_ = Snapshot({"a"});
  auto moved = run.Run(base::Background(), AutoSelectTrigger::kAutoReconnect, "free_shared");
  ASSERT_FALSE(moved);
  EXPECT_EQ(mapError(moved.error()).Message, "auto selection pool changed");
}

TEST_F(AutoSelectRunTest, AReconnectNeedsTheOriginalPoolAndTheUsersIntent) {
  struct Case {
    const char* name;
    const char* trigger;
    bool disconnected;
    std::string pool;
    std::string framed;  // "" : refused
  };
  // The first row is disconnected and still runs, so the user's intent holds back only the
  // reconnect. The last two rows each miss one of the reconnect's two conditions, the pool or the
  // intent.
  const Case cases[] = {
      {"list", "list", true, "", "list/"},
      {"unknown trigger runs as list", "tray", false, "", "list/"},
      {"reconnect on the pool", "auto_reconnect", false, "independent", "auto_reconnect/independent"},
      {"reconnect without a pool", "auto_reconnect", false, "", ""},
      {"reconnect after the user stopped", "auto_reconnect", true, "independent", ""},
  };
  for (const Case& c : cases) {
    AutoSelectRunOptions o;
    std::string framed;
    // The hooks refer to locals of this loop pass, which is enough because Connect is called and
    // checked before the pass ends.
    o.userDisconnected = [&] { return c.disconnected; };
    o.activePool = [&] { return c.pool; };
    o.framed = [&](const base::Context&, AutoSelectTrigger t, const std::string& pool) -> base::Result<ConnectResultOutput> {
      framed = std::string(base::ToWire(t)) + "/" + pool;
      return ConnectResultOutput{};
    };
    AutoSelectRun run(std::move(o));
    auto r = run.Connect(base::Background(), c.trigger);
    EXPECT_EQ(bool(r), !c.framed.empty()) << c.name;
    // Only the framed hook writes this string, so an empty value shows that a refused connect
    // never got as far as the run.
    EXPECT_EQ(framed, c.framed) << c.name;
  }
}

}  // namespace
}  // namespace tavro::desktop
