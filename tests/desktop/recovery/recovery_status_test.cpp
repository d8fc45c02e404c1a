// Keep-connected's own rules (whether it applies, the stall episode's
// opening, the blocked-switch prompt) and the recovery status built over it,
// with scripted peers on a fake clock.
#include "desktop/recovery/recovery_status.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/recovery/keep_connected.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// Drives KeepConnected, and the RecoveryStatus built over it, through callbacks backed by plain
// fields, so a test sets up a situation by assigning fields and moves time with clock.Advance.
// StatusRig embeds a Peers and adds the daemon's reply and the other inputs that RecoveryStatus
// asks for. Reported events collect in one vector and ladder closings in a counter, which the
// tests compare with what they expect. The objects built here point back into the struct that made
// them, so that struct must stay in place and outlive them.
struct Peers {
  base::FakeClock clock;
  std::optional<ActiveConnection> active;
  bool userDisconnected = false;
  bool configured = false;
  bool connectBlocked = false;
  bool killSwitch = false;
  std::optional<RecoveryLadderView> ladder;
  int ladderClosed = 0;
  // In call order. recordStability entries carry the node ID when a connection is given;
  // trackStability entries start with "track:" and leave the node out.
  std::vector<std::string> events;  // "event fields"

  // The callbacks read the fields when called, not when wired, so a change after make() still
  // counts: the prompt test turns killSwitch on that way.
  std::unique_ptr<KeepConnected> make() {
    KeepConnectedOptions o;
    o.clock = &clock;
    o.activeConnection = [this] { return active; };
    o.userDisconnected = [this] { return userDisconnected; };
    o.configured = [this] { return configured; };
    o.connectBlocked = [this] { return connectBlocked; };
    o.killSwitchOn = [this] { return killSwitch; };
    o.networkType = [] { return std::string("wifi"); };
    o.ladderStatus = [this] { return ladder; };
    // Asking for the method also closes the run: it is counted and the ladder cleared, so the next
    // ladderStatus call returns none.
    o.ladderConnectedMethod = [this]() -> std::optional<std::string> {
      ++ladderClosed;
      ladder.reset();
      return "same_node";
    };
    o.recordStability = [this](const std::string& e, const std::optional<ActiveConnection>& c, const json::Value& f) {
      events.push_back(e + (c ? " " + c->NodeID : std::string()) + " " + json::Dump(f));
    };
    o.trackStability = [this](const std::string& e, const std::optional<ActiveConnection>&, const json::Value& f) {
      events.push_back("track:" + e + " " + json::Dump(f));
    };
    return std::make_unique<KeepConnected>(std::move(o));
  }
};

// An empty pool stands for a manual connection, a named one for automatic selection.
ActiveConnection connection(const std::string& pool) {
  ActiveConnection c;
  c.NodeID = "de-1";
  c.ConnectionID = "conn-1";
  c.AutoPool = pool;
  return c;
}

TEST(KeepConnectedRules, WhenItAppliesAndWhenTheSameTunnelMustRecover) {
  struct Case {
    const char* name;
    bool userDisconnected, configured, blocked;
    std::optional<std::string> pool;  // none: no active connection
    bool enabled, sameTunnel;
  } cases[] = {
      {"configured", false, true, false, std::nullopt, true, true},
      {"configured but the user disconnected", true, true, false, std::nullopt, false, false},
      {"off, manual connection", false, false, false, "", false, true},
      {"off, manual connection, connecting blocked", false, false, true, "", false, false},
      {"off, pooled connection", false, false, false, "independent", false, false},
      {"off, no connection", false, false, false, std::nullopt, false, false},
      {"user disconnected, manual connection", true, true, false, "", false, true},
  };
  for (const auto& c : cases) {
    Peers p;
    p.userDisconnected = c.userDisconnected;
    p.configured = c.configured;
    p.connectBlocked = c.blocked;
    // No pool and an empty pool are different cases: with everything off, no connection gives
    // sameTunnel false, while a manual connection gives true.
    if (c.pool) p.active = connection(*c.pool);
    auto kc = p.make();
    EXPECT_EQ(kc->Enabled(), c.enabled) << c.name;
    EXPECT_EQ(kc->SameTunnelRecoveryRequired(), c.sameTunnel) << c.name;
  }
}

TEST(KeepConnectedRules, AStallOpensOnceAndReportsItsAgeAndNetwork) {
  Peers p;
  auto kc = p.make();
  ActiveConnection c = connection("independent");
  // Taken before the clock advances, so the stall 90 s later is reported with an age of 90.
  c.StartedAt = base::Time::FromSys(p.clock.Now());
  p.clock.Advance(90s);
  const base::Time at = base::Time::FromSys(p.clock.Now());
  ASSERT_TRUE(kc->MarkStallDetected(c, at));
  EXPECT_EQ(kc->StallSince(), at);
  // The whole vector is compared, so the order of the two reports and their exact JSON text
  // matter. The mode "auto" goes with the connection's non-empty pool.
  EXPECT_EQ(p.events, (std::vector<std::string>{
                          R"(stall_confirmed de-1 {"network_type":"wifi","since_connect":90})",
                          R"(track:connection_stall_detected {"network_type":"wifi","mode":"auto","since_connect_s":90})"}));
  p.clock.Advance(5s);
  // The repeat comes 5 s later and must not move the start: StallSince still returns the first
  // time, so the stall's age keeps counting from there.
  EXPECT_FALSE(kc->MarkStallDetected(c, base::Time::FromSys(p.clock.Now()))) << "one episode at a time";
  EXPECT_EQ(p.events.size(), 2u);
  EXPECT_EQ(kc->StallSince(), at);
}

TEST(KeepConnectedRules, TheBlockedSwitchPromptNeedsTheKillSwitchAndALongStall) {
  Peers p;
  p.active = connection("");
  auto kc = p.make();
  // Opening the stall this way records no event, which is why the prompt's event is the only one
  // at the end.
  ASSERT_TRUE(kc->OpenStall(base::Time::FromSys(p.clock.Now())));
  // One second past the 30 s limit, so the refusals below come from the missing kill switch or
  // connection, not from the stall's age.
  p.clock.Advance(31s);
  EXPECT_FALSE(kc->BlockedSwitchPromptVisible(30s)) << "kill switch off";
  p.killSwitch = true;
  p.active.reset();
  EXPECT_FALSE(kc->BlockedSwitchPromptVisible(30s)) << "no connection";
  p.active = connection("");
  EXPECT_TRUE(kc->BlockedSwitchPromptVisible(30s));
  EXPECT_TRUE(kc->BlockedSwitchPromptVisible(30s));
  ASSERT_EQ(p.events.size(), 1u) << "shown once per episode";
  // Searching backwards from position 0 matches a prefix only; the stalled_ms value itself is left
  // open.
  EXPECT_EQ(p.events[0].rfind("blocked_switch_prompt_shown de-1 {\"stalled_ms\":", 0), 0u) << p.events[0];
}

// Declare the rig before the RecoveryStatus it makes, so that the status, which holds a raw
// pointer to kc, is destroyed first.
struct StatusRig {
  Peers p;
  std::unique_ptr<KeepConnected> kc;
  // Left empty, the daemon call fails as unreachable.
  std::optional<ipc::StatusResult> reply;
  bool blocking = true;
  int otherVPNChecks = 0;
  bool connecting = false;

  // Call once per rig: a second call replaces kc, and the earlier status would keep a pointer to
  // the destroyed one.
  RecoveryStatus make() {
    kc = p.make();
    RecoveryStatusOptions o;
    o.keepConnected = kc.get();
    o.daemonStatus = [this](const base::Context&) -> base::Result<ipc::StatusResult> {
      if (!reply) return base::Fail(base::Error::New("daemon unreachable"));
      return *reply;
    };
    o.userDisconnected = [this] { return p.userDisconnected; };
    o.networkBlocking = [this](const base::Context&) { return blocking; };
    // Fixed at true, so a false in the output shows that the value was not taken from here.
    o.trafficExceeded = [] { return true; };
    o.sandboxPermission = [] { return std::optional<std::string>("CAP_NET_ADMIN"); };
    o.checkOtherVPN = [this](const base::Context&) { ++otherVPNChecks; };
    o.otherVPNNotice = [] { return false; };
    o.hasActiveConnection = [this] { return p.active.has_value(); };
    o.connectInProgress = [this] { return connecting; };
    return RecoveryStatus(std::move(o));
  }
};

ipc::StatusResult connectedReply() {
  ipc::StatusResult s;
  s.status = ipc::Status::kConnected;
  return s;
}

TEST(RecoveryStatusRead, WithoutTheDaemonOnlyWhatTheClientKnows) {
  StatusRig r;
  RecoveryStatus status = r.make();
  const RecoveryStatusOutput out = status.Read(base::Background());
  EXPECT_TRUE(out.serviceUnavailable);
  EXPECT_TRUE(out.killSwitchBlocking);
  EXPECT_EQ(out.sandboxPermission, "CAP_NET_ADMIN");
  EXPECT_FALSE(out.trafficExceeded) << "not read without a reply";
  EXPECT_EQ(r.otherVPNChecks, 0);
}

TEST(RecoveryStatusRead, AConnectedReplyClosesAnIdleLadderRunBelowS3Only) {
  struct Case {
    const char* name;
    LadderLevel level;
    bool connecting;
    bool closed;
  } cases[] = {
      {"S1 while idle", LadderLevel::kS1, false, true},
      {"S3 keeps its retry loop", LadderLevel::kS3, false, false},
      {"a connect is running", LadderLevel::kS0, true, false},
  };
  for (const auto& c : cases) {
    StatusRig r;
    r.p.active = connection("");
    r.p.ladder = RecoveryLadderView{c.level, 0};
    r.connecting = c.connecting;
    r.reply = connectedReply();
    RecoveryStatus status = r.make();
    const RecoveryStatusOutput out = status.Read(base::Background());
    EXPECT_FALSE(out.serviceUnavailable) << c.name;
    // In the S1 row the ladder is closed once and cleared, so the output has no ladder and is not
    // recovering. The S0 row is also below S3, but the running connect keeps its ladder open.
    EXPECT_EQ(r.p.ladderClosed, c.closed ? 1 : 0) << c.name;
    EXPECT_EQ(out.ladder.has_value(), !c.closed) << c.name;
    EXPECT_EQ(out.recovering, !c.closed) << c.name << ": a shown ladder reads as recovering";
    // The networkBlocking callback answers true in all three rows, so this false is decided by
    // Read.
    EXPECT_FALSE(out.killSwitchBlocking) << c.name << ": connected and not recovering";
    EXPECT_TRUE(out.trafficExceeded) << c.name;
    EXPECT_EQ(r.otherVPNChecks, 1) << c.name;
  }
}

TEST(RecoveryStatusRead, AFailedRecoveryShowsTheBlockAndADisconnectedUserNoLadder) {
  StatusRig r;
  // A connection and a ladder are both present, so the ladder missing from the output is held back
  // rather than absent.
  r.p.active = connection("");
  r.p.userDisconnected = true;
  r.p.ladder = RecoveryLadderView{LadderLevel::kS3, 40};
  ipc::StatusResult failed;
  failed.status = ipc::Status::kDisconnected;
  failed.recovery_result = "failed";
  r.reply = failed;
  RecoveryStatus status = r.make();
  const RecoveryStatusOutput out = status.Read(base::Background());
  EXPECT_TRUE(out.userDisconnected);
  EXPECT_TRUE(out.killSwitchBlocking);
  EXPECT_FALSE(out.ladder) << "not shown to a user who disconnected";
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(r.otherVPNChecks, 0) << "neither connected nor recovering";
}

}  // namespace
}  // namespace tavro::desktop
