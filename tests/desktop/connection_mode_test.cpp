// The connection mode file, the mode methods and the auto-select prompt of a
// whole App (private data folder, stand-in daemon, fake clock).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "desktop/app.h"
#include "desktop/connect/connection_selection.h"
#include "desktop/servers/server_list.h"
#include "service_env.h"
#include "desktop/connect/progress_board.h"

namespace tavro::desktop {
namespace {

constexpr const char* kPlanServers = R"({
  "servers": [
    {"id": "ind-1", "name": "Independent", "display": {"schema_version": 1, "category": "independent_pro"}},
    {"id": "free-1", "name": "Shared", "display": {"schema_version": 1, "category": "free_shared"}}
  ],
  "auto_select": {"schema_version": 1, "pool": "independent", "total_budget_ms": 20000, "soft_notice_ms": 5000,
                  "per_attempt_timeout_ms": 8000, "min_remaining_to_start_ms": 0,
                  "parallel_probe": {"count": 3, "timeout_ms": 2000},
                  "candidates": [{"node_id": "ind-1", "server_id": "ind-1", "display_name": "Independent"}]}
})";

apirecords::GroupedServersResponse planResponse() {
  auto r = json::DecodeText<apirecords::GroupedServersResponse>(kPlanServers);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : apirecords::GroupedServersResponse{};
}

void setSnapshot(App& app, const apirecords::GroupedServersResponse& response) {
  auto snap = std::make_shared<ServerSnapshot>();
  snap->response = response;
  AppTestPeer::servers(app).Publish(snap);
}

// An App (on the fake clock, against the stand-in service and daemon) whose
// remote flags allow automatic selection and whose snapshot carries a usable
// plan (unless told otherwise).
struct ModeEnv : ServiceEnv {
  explicit ModeEnv(bool autoFlag = true, bool plan = true) : ServiceEnv("{}", true) {
    if (autoFlag) {
      EXPECT_FALSE(base::WriteFileInPlace(fx->dir().File("app-config.json"),
                                          R"({"rawFlags":{"auto_select_enabled":true}})"));
    }
    withPlan = plan;
    Restart();
  }
  void Restart() {
    fx->Build();
    if (withPlan) setSnapshot(fx->app(), planResponse());
  }
  std::string modeFile() {
    auto t = base::ReadFile(fx->dir().File("connection-mode.json"));
    return t ? *t : "";
  }
  bool prompted() {
    return AppTestPeer::progress(app()).Snapshot().PromptAutoSelect;
  }
  // The activity posts the service received, as their bodies.
  std::vector<json::Value> activity() {
    std::vector<json::Value> out;
    for (const auto& q : requestsTo("/client/activity")) {
      if (auto b = json::Parse(q.body)) out.push_back(*b);
    }
    return out;
  }

  bool withPlan = true;
};

base::Error failure(const std::string& kind) {
  if (kind == "ok") return {};
  if (kind == "V1") return networkAppError("V1").AsError();
  if (kind == "N1") return networkAppError("N1").AsError();
  AppError e;
  e.Kind = kind;
  return e.AsError();
}

TEST(ConnectionModeFile, ReadsDefaultsAndOnlyExactManual) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string mode;
    std::string node;
    bool snoozed;
  } cases[] = {
      {"no file", std::nullopt, "auto", "", false},
      {"manual", R"({"mode":"manual","nodeId":"n1","suppressUntil":"2026-06-01T00:00:00Z"})", "manual", "n1", true},
      {"other case", R"({"mode":"Manual","nodeId":"n1","suppressUntil":"2026-06-01T00:00:00Z"})", "auto", "", true},
      {"unknown mode", R"({"mode":"random","nodeId":"n1","suppressUntil":"2026-06-01T00:00:00Z"})", "auto", "", true},
      {"auto with node", R"({"mode":"auto","nodeId":"n1"})", "auto", "", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"mode\":\"manual\",\"nodeId\":\"n1\",\"suppressUntil\":\"2026-06-01T00:00:00Z\"}",
       "auto", "", false},
      {"not json", "{mode", "auto", "", false},
  };
  ModeEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = env.fx->dir().File("connection-mode.json");
    (void)base::RemoveFile(path);
    if (c.file) {
      ASSERT_FALSE(base::WriteFileInPlace(path, *c.file));
    }
    ConnectionModeFile sel = AppTestPeer::selection(env.app()).Load();
    EXPECT_EQ(sel.Mode.Text(), c.mode);
    EXPECT_EQ(sel.NodeID, c.node);
    EXPECT_EQ(!sel.SuppressUntil.IsZero(), c.snoozed);
    ConnectionModeOutput out = env.app().GetConnectionMode(base::Background());
    EXPECT_EQ(base::ToWire(out.Mode), c.mode);
    EXPECT_EQ(out.NodeID, c.node);
    EXPECT_TRUE(out.AutoSelectAvailable);
  }
}

TEST(ConnectionModeFile, SetValidatesAndKeepsFreeSharedNodesInMemoryOnly) {
  ModeEnv env;
  auto bad = env.app().SetConnectionMode(base::Background(), "manual", "");
  ASSERT_TRUE(bad);
  EXPECT_EQ(mapError(bad).Message, "manual selection requires node");
  EXPECT_EQ(mapError(bad).Kind, "validation");
  bad = env.app().SetConnectionMode(base::Background(), "AUTO", "");
  EXPECT_EQ(mapError(bad).Message, "invalid connection mode");
  EXPECT_EQ(env.modeFile(), "");

  ASSERT_FALSE(env.app().SetConnectionMode(base::Background(), "manual", "free-1"));
  EXPECT_EQ(env.modeFile(), R"({"mode":"manual","suppressUntil":"0001-01-01T00:00:00Z"})");
  ConnectionModeOutput out = env.app().GetConnectionMode(base::Background());
  EXPECT_EQ(out.Mode, ConnectMode::kManual);
  EXPECT_EQ(out.NodeID, "free-1");
  env.Restart();
  out = env.app().GetConnectionMode(base::Background());
  EXPECT_EQ(out.Mode, ConnectMode::kManual);
  EXPECT_EQ(out.NodeID, "");

  ASSERT_FALSE(env.app().SetConnectionMode(base::Background(), "manual", "ind-1"));
  EXPECT_EQ(env.modeFile(), R"({"mode":"manual","nodeId":"ind-1","suppressUntil":"0001-01-01T00:00:00Z"})");
  ASSERT_FALSE(env.app().SetConnectionMode(base::Background(), "auto", "ind-1"));
  EXPECT_EQ(env.modeFile(), R"({"mode":"auto","suppressUntil":"0001-01-01T00:00:00Z"})");
  struct stat st {};
  ASSERT_EQ(::stat(env.fx->dir().File("connection-mode.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AutoAvailable, EveryRuleOfThePlan) {
  struct Case {
    const char* name;
    std::function<void(apirecords::AutoSelectPlan&)> edit;
    bool want;
  } cases[] = {
      {"usable", [](apirecords::AutoSelectPlan&) {}, true},
      {"schema 2", [](apirecords::AutoSelectPlan& p) { p.SchemaVersion = 2; }, false},
      {"no candidates", [](apirecords::AutoSelectPlan& p) { p.Candidates.clear(); }, false},
      {"free_shared pool", [](apirecords::AutoSelectPlan& p) { p.Pool = "free_shared"; }, true},
      {"other pool", [](apirecords::AutoSelectPlan& p) { p.Pool = "Independent"; }, false},
      {"no budget", [](apirecords::AutoSelectPlan& p) { p.TotalBudgetMs = 0; }, false},
      {"notice above budget", [](apirecords::AutoSelectPlan& p) { p.SoftNoticeMs = p.TotalBudgetMs + 1; }, false},
      {"notice equal to budget", [](apirecords::AutoSelectPlan& p) { p.SoftNoticeMs = p.TotalBudgetMs; }, true},
      {"no attempt timeout", [](apirecords::AutoSelectPlan& p) { p.PerAttemptTimeoutMs = 0; }, false},
      {"negative remaining", [](apirecords::AutoSelectPlan& p) { p.MinRemainingToStartMs = -1; }, false},
      {"no probes", [](apirecords::AutoSelectPlan& p) { p.ParallelProbe.Count = 0; }, false},
      {"no probe timeout", [](apirecords::AutoSelectPlan& p) { p.ParallelProbe.TimeoutMs = 0; }, false},
  };
  ModeEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = planResponse();
    c.edit(*r.AutoSelect);
    ServerSnapshot snap;
    snap.response = r;
    EXPECT_EQ(AppTestPeer::selection(env.app()).AutoAvailable(snap), c.want);
  }
  ServerSnapshot noPlan;
  EXPECT_FALSE(AppTestPeer::selection(env.app()).AutoAvailable(noPlan));
  ModeEnv flagOff(false);
  EXPECT_FALSE(AppTestPeer::selection(flagOff.app()).AutoAvailable(*AppTestPeer::servers(flagOff.app()).Published()));
  EXPECT_FALSE(flagOff.app().GetConnectionMode(base::Background()).AutoSelectAvailable);
}

TEST(AutoSelectPrompt, RaisedAfterTwoCountedFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> outcomes;
    bool prompt;
    bool autoFlag = true;
  } cases[] = {
      {"two probe failures", {"probe_failed", "probe_failed"}, true},
      {"two V1 network failures", {"V1", "V1"}, true},
      {"one failure", {"probe_failed"}, false},
      {"cancelled between neither counts nor resets", {"probe_failed", "cancelled", "probe_failed"}, true},
      {"access denied between", {"probe_failed", "access_denied", "probe_failed"}, true},
      {"other network code does not count", {"probe_failed", "N1"}, false},
      {"a success resets", {"probe_failed", "ok", "probe_failed"}, false},
      {"automatic selection unavailable", {"probe_failed", "probe_failed"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModeEnv env(c.autoFlag);
    for (const auto& o : c.outcomes) AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure(o));
    EXPECT_EQ(env.prompted(), c.prompt);
  }
}

TEST(AutoSelectPrompt, OncePerRunAndSnoozedForADayAfterADecline) {
  ModeEnv env;
  ASSERT_FALSE(env.app().SetConnectionMode(base::Background(), "manual", "ind-1"));
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  ASSERT_TRUE(env.prompted());

  const base::Time now = base::Time::FromSys(env.fx->clock().Now());
  auto r = env.app().RespondAutoSelectPrompt(base::Background(), false);
  ASSERT_TRUE(r) << r.error().Text();
  // The page reads the declined answer as an empty connect result.
  EXPECT_EQ(json::Dump(*r), R"({"status":"","nodeId":"","switched":false,"triedNodes":0,"probePassed":false})");
  EXPECT_FALSE(env.prompted());
  ConnectionModeFile sel = AppTestPeer::selection(env.app()).Load();
  EXPECT_EQ(sel.Mode, ConnectMode::kManual);
  EXPECT_EQ(sel.NodeID, "ind-1");
  EXPECT_EQ(sel.SuppressUntil, now.Add(std::chrono::hours(24)));

  // Shown once in this run: later failures raise nothing, even after a day;
  // the next run raises it again.
  env.fx->clock().Advance(std::chrono::hours(25));
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  EXPECT_FALSE(env.prompted());
  env.Restart();
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  EXPECT_TRUE(env.prompted());
}

TEST(AutoSelectPrompt, DeclineSnoozesAcrossRuns) {
  ModeEnv env;
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  ASSERT_TRUE(env.prompted());
  ASSERT_TRUE(env.app().RespondAutoSelectPrompt(base::Background(), false));
  EXPECT_EQ(AppTestPeer::selection(env.app()).Load().Mode, ConnectMode::kAuto);
  env.Restart();
  env.fx->clock().Advance(std::chrono::hours(24));
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  EXPECT_FALSE(env.prompted());  // the snooze's end itself is still inside it
  env.fx->clock().Advance(std::chrono::milliseconds(1));
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  EXPECT_TRUE(env.prompted());
}

TEST(AutoSelectPrompt, AcceptSwitchesToAutoAndStartsTheRun) {
  ModeEnv env;
  ASSERT_FALSE(env.app().SetConnectionMode(base::Background(), "manual", "ind-1"));
  std::vector<std::string> triggers;
  AppTestPeer::setConnectAuto(env.app(), [&](const base::Context&, const std::string& trigger) {
    triggers.push_back(trigger);
    return base::Result<json::Value>(json::Value{{"nodeId", "ind-1"}});
  });
  auto r = env.app().RespondAutoSelectPrompt(base::Background(), true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(triggers, std::vector<std::string>{"failure_prompt"});
  EXPECT_EQ(AppTestPeer::selection(env.app()).Load().Mode, ConnectMode::kAuto);

  // A mode file that cannot be written: the write error, and no run.
  const std::string path = env.fx->dir().File("connection-mode.json");
  ASSERT_FALSE(base::RemoveFile(path));
  ASSERT_FALSE(base::MakeDirs(path + "/blocked", 0700));
  r = env.app().RespondAutoSelectPrompt(base::Background(), true);
  EXPECT_FALSE(r);
  EXPECT_EQ(triggers.size(), 1u);
}

TEST(AutoSelectPrompt, ShownAndAnsweredAsActivityPosts) {
  ModeEnv env;
  // The posts carry the session's bearer token; a new session drops the
  // server list, so the plan comes back after it.
  ASSERT_TRUE(env.app().EnsureSession(base::Background()));
  setSnapshot(env.app(), planResponse());
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  AppTestPeer::selection(env.app()).ManualResult(base::Background(), failure("probe_failed"));
  ASSERT_TRUE(env.prompted());
  ASSERT_TRUE(Eventually([&] { return env.activity().size() == 1; }));
  auto r = env.app().RespondAutoSelectPrompt(base::Background(), false);
  ASSERT_TRUE(r) << r.error().Text();
  const auto posts = env.activity();
  ASSERT_EQ(posts.size(), 2u);
  struct Want {
    const char* event;
    const char* result;
  } want[] = {{"auto_select_prompt_shown", ""}, {"auto_select_prompt_result", "declined"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].event);
    const json::Value& body = posts[i];
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "event_id", "result", "trigger", "variant"}));
    EXPECT_EQ(body["event"], want[i].event);
    EXPECT_EQ(body["result"], want[i].result);
    EXPECT_EQ(body["trigger"], "manual_failures");
    EXPECT_EQ(body["variant"], "independent");
    EXPECT_EQ(body["event_id"].get<std::string>().size(), 36u);
  }
  EXPECT_NE(posts[0]["event_id"], posts[1]["event_id"]);
  const auto requests = env.requestsTo("/client/activity");
  for (const auto& post : requests) {
    EXPECT_EQ(post.Header("X-Client-Channel"), "direct");
    EXPECT_EQ(post.Header("X-Client-Platform"), "linux");
    EXPECT_FALSE(post.Header("X-Device-ID").empty());
    EXPECT_FALSE(post.Header("Authorization").empty());
  }
}

}  // namespace
}  // namespace tavro::desktop
