// What the stand-in daemon answers, as the client's callers rely on it: the
// in-memory tunnel, its failure and stall scripts, and the fault counters.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "ipc/client.h"
#include "peer.h"

namespace tavro::ipc {
namespace {

using test::DaemonPeer;

class Tunnel : public ::testing::Test {
 protected:
  void run(standin::Scenario sc) {
    // Overrides whatever delay the caller's script holds, so a started tunnel leaves the
    // connecting state without a scripted wait.
    sc.connect_delay_ms = 0;
    peer_ = std::make_unique<DaemonPeer>(std::move(sc));
    peer_->Start();
    client_ = std::make_unique<Client>(peer_->MakeTransport());
  }
  StartTunnelResult start(const std::string& node) {
    StartTunnelParams p;
    p.allow_lan = true;
    // The two rules matter: a test expects the status to report a rule_count of 2 for this
    // configuration.
    p.config_json = R"({"routing":{"rules":[{"a":1},{"b":2}]}})";
    p.node_id = node;
    p.routing = RoutingSelection{"digest-1", "rules", "", 1, "routing-1"};
    auto r = client_->StartTunnel(ctx_, p);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : StartTunnelResult{};
  }
  // Polls until the status leaves "connecting" (bounded by a number of polls).
  StatusResult settle() {
    base::Result<StatusResult> s;
    for (int i = 0; i < 1000; ++i) {
      s = client_->GetStatus(ctx_);
      // A failed call ends the polling as well. If all 1000 polls see connecting, with 2 ms
      // between them, the last status is returned as it is, so a caller has to check the status it
      // gets.
      if (!s || s->status != Status::kConnecting) break;
      ::usleep(2000);
    }
    EXPECT_TRUE(s);
    return s ? *s : StatusResult{};
  }

  base::Context ctx_;
  std::unique_ptr<DaemonPeer> peer_;
  // Declared after peer_, so the client is destroyed before the daemon it talks to.
  std::unique_ptr<Client> client_;
};

TEST_F(Tunnel, StartConnectsAndStopDisconnects) {
  run({});
  auto idle = client_->GetStatus(ctx_);
  ASSERT_TRUE(idle);
  // Comparing the encoded text proves that nothing but the status is set while idle, which checks
  // on single fields would not.
  EXPECT_EQ(json::EncodeText(*idle), R"({"status":"disconnected"})");

  const StartTunnelResult first = start("n1");
  // Even with no connect delay the reply to the start says connecting; the outcome is learnt from
  // GetStatus.
  EXPECT_EQ(first.status, Status::kConnecting);
  const StatusResult s = settle();
  EXPECT_EQ(s.status, Status::kConnected);
  EXPECT_EQ(s.attempt_id, first.attempt_id);
  ASSERT_TRUE(s.routing);
  EXPECT_EQ(s.routing->session_id, first.attempt_id);
  EXPECT_EQ(s.routing->rule_count, 2);
  EXPECT_FALSE(s.stall_confirmed);

  // A second start replaces the first attempt under a new identity.
  const StartTunnelResult second = start("n2");
  EXPECT_NE(second.attempt_id, first.attempt_id);
  EXPECT_EQ(settle().attempt_id, second.attempt_id);

  // Naming the replaced attempt must not stop the new one. The call after it gives an empty id,
  // which stops whichever attempt is running, and its reply shows that to be the second.
  auto stale = client_->StopTunnel(ctx_, {first.attempt_id, "switching"});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::HasPrefix(stale.error().Text(), "stale_attempt: "));
  auto stopped = client_->StopTunnel(ctx_, {"", "policy"});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->attempt_id, second.attempt_id);
  EXPECT_EQ(stopped->status, Status::kDisconnected);
  EXPECT_EQ(peer_->daemon().TunnelStatus(), Status::kDisconnected);
  auto stats = client_->GetTrafficStats(ctx_);
  ASSERT_TRUE(stats);
  // The totals remain readable after the stop and no longer grow, so they equal those in the
  // stop's own reply.
  EXPECT_EQ(stats->bytes_sent, stopped->stats.bytes_sent);
}

TEST_F(Tunnel, StartRefusesIncompleteParameters) {
  run({});
  struct Case {
    const char* node;
    const char* config;
    const char* code;
  };
  // "[1]" is valid JSON but not an object, so it is refused with the same code as the broken "{".
  // An empty configuration counts as a missing parameter instead.
  for (const Case& c : {Case{"", "{}", "invalid_params: "}, Case{"n1", "", "invalid_params: "},
                        Case{"n1", "[1]", "invalid_config: "}, Case{"n1", "{", "invalid_config: "}}) {
    StartTunnelParams p;
    p.node_id = c.node;
    p.config_json = c.config;
    auto r = client_->StartTunnel(ctx_, p);
    ASSERT_FALSE(r) << c.config;
    EXPECT_TRUE(base::HasPrefix(r.error().Text(), c.code)) << r.error().Text();
  }
}

TEST_F(Tunnel, ScriptedFailureEndsTheStart) {
  standin::Scenario sc;
  sc.fail_status = standin::FailStatus{"engine exited with status 23", "reality_handshake_failed"};
  run(sc);
  // The start call itself succeeds; the scripted failure appears later, in the status.
  start("n1");
  const StatusResult s = settle();
  EXPECT_EQ(s.status, Status::kFailed);
  EXPECT_EQ(s.error, "engine exited with status 23");
  EXPECT_EQ(s.core_failure, "reality_handshake_failed");
  ASSERT_TRUE(s.attempt);
  EXPECT_EQ(s.attempt->state, "failed");
  EXPECT_FALSE(s.attempt->terminal_at.empty());
}

TEST_F(Tunnel, ScriptedStallIsClaimedAndEndedByTheClient) {
  standin::Scenario sc;
  sc.stall = true;
  run(sc);
  start("n1");
  const StatusResult s = settle();
  ASSERT_EQ(s.status, Status::kConnected);
  EXPECT_TRUE(s.stall_suspected && s.stall_confirmed && s.recovery_action_ready && s.recovery_switch_ready);
  EXPECT_EQ(s.recovery_node_id, "n1");
  EXPECT_TRUE(ParseTime(s.stall_confirmed_at)) << s.stall_confirmed_at;
  EXPECT_FALSE(client_->ProbeTunnel(ctx_)->passed);

  struct Claim {
    uint64_t generation;
    const char* node;
    bool claimed;
  };
  // Both the generation and the node must match. The two mismatches come first to show that a
  // refused claim is an ordinary reply with the flag unset, and that it does not use up the claim
  // the third row then gets.
  for (const Claim& c : {Claim{s.recovery_generation + 1, "n1", false}, Claim{s.recovery_generation, "n9", false},
                         Claim{s.recovery_generation, "n1", true}}) {
    auto r = client_->BeginRecoverySwitch(ctx_, {c.generation, c.node});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->recovery_action_claimed, c.claimed) << c.generation << " " << c.node;
  }
  // Ending the claimed switch with success clears the stall, so the probe that failed above passes
  // now.
  auto ended = client_->EndRecoverySwitch(ctx_, {s.recovery_generation, "n1", "conn-2", true});
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->stall_confirmed);
  EXPECT_EQ(ended->recovery_result, "switched");
  auto probe = client_->ProbeTunnel(ctx_);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->checked && probe->passed);
}

TEST_F(Tunnel, ConnectedTunnelTakesUpANewScriptAtOnce) {
  run({});
  const StartTunnelResult t = start("n1");
  ASSERT_EQ(settle().status, Status::kConnected);

  standin::Scenario stall;
  stall.stall = true;
  peer_->daemon().SetScenario(stall);
  auto stalled = client_->GetStatus(ctx_);
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(stalled->stall_confirmed);
  // The new script acts on the running tunnel: the attempt id stays the same while a first
  // recovery generation is opened.
  EXPECT_EQ(stalled->recovery_generation, 1u);
  EXPECT_EQ(stalled->attempt_id, t.attempt_id);

  peer_->daemon().SetScenario({});
  EXPECT_FALSE(client_->GetStatus(ctx_)->stall_confirmed);
  // The stall has to be cleared before it is set again for this to count as a new one, which moves
  // the generation from 1 to 2.
  peer_->daemon().SetScenario(stall);
  EXPECT_EQ(client_->GetStatus(ctx_)->recovery_generation, 2u);

  standin::Scenario fail;
  fail.fail_status = standin::FailStatus{"engine crashed", "tcp_timeout"};
  peer_->daemon().SetScenario(fail);
  auto failed = client_->GetStatus(ctx_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, Status::kFailed);
  EXPECT_EQ(failed->error, "engine crashed");
  EXPECT_EQ(failed->core_failure, "tcp_timeout");
  EXPECT_FALSE(failed->stall_confirmed);
}

TEST_F(Tunnel, KeepConnectedRecoveryRunsByItself) {
  struct Case {
    const char* result;
    Status final_status;
  };
  for (const Case& c : {Case{"same_node", Status::kConnected}, Case{"switched", Status::kConnected},
                        Case{"failed", Status::kFailed}, Case{"cancelled", Status::kDisconnected}}) {
    // Replaces the daemon and the client for each row, so the generation starts over and can be
    // compared with 1 each time.
    run({});
    StartTunnelParams p;
    p.allow_lan = false;
    p.keep_connected = true;
    p.config_json = "{}";
    p.node_id = "n1";
    ASSERT_TRUE(client_->StartTunnel(ctx_, p));
    ASSERT_EQ(settle().status, Status::kConnected);

    // A recovery that would never end on its own shows the in-between state.
    standin::Scenario sc;
    // The wait is 3,600,000 ms, one hour, far longer than the test runs, so the state in the
    // middle cannot slip by before it is read.
    sc.recovery = standin::Recovery{"network_change", c.result, 3'600'000};
    peer_->daemon().SetScenario(sc);
    auto during = client_->GetStatus(ctx_);
    ASSERT_TRUE(during);
    EXPECT_EQ(during->status, Status::kConnecting);
    EXPECT_TRUE(during->recovering);
    EXPECT_EQ(during->recovery_generation, 1u);
    EXPECT_EQ(during->recovery_trigger, "network_change");
    EXPECT_EQ(during->recovery_node_id, "n1");
    ASSERT_TRUE(during->attempt);
    // While recovering, the status goes back to connecting but the attempt keeps its own connected
    // state, so the two must not be taken for the same thing.
    EXPECT_EQ(during->attempt->state, "connected");

    // The same script with no wait lets the running recovery end now.
    sc.recovery->after_ms = 0;
    peer_->daemon().SetScenario(sc);
    // settle() works here too, because a running recovery reports connecting until it ends.
    const StatusResult after = settle();
    EXPECT_EQ(after.status, c.final_status) << c.result;
    EXPECT_FALSE(after.recovering);
    EXPECT_EQ(after.recovery_result, c.result);
    // Changing the wait ends the recovery already running; a second one would have made the
    // generation 2.
    EXPECT_EQ(after.recovery_generation, 1u);
    ASSERT_EQ(after.recovery_diagnostics.size(), 2u);
    EXPECT_EQ(after.recovery_diagnostics[1].result, c.result);
    EXPECT_EQ(after.recovery_diagnostics[1].attempt, 1);
  }
}

TEST_F(Tunnel, SystemTeardownLeavesADiagnostic) {
  standin::Scenario sc;
  sc.system_teardown = true;
  run(sc);
  start("n1");
  const StatusResult s = settle();
  EXPECT_EQ(s.status, Status::kDisconnected);
  ASSERT_EQ(s.recovery_diagnostics.size(), 1u);
  EXPECT_EQ(s.recovery_diagnostics[0].step, "system");
  EXPECT_EQ(s.recovery_diagnostics[0].result, "cancelled");
  EXPECT_EQ(s.recovery_diagnostics[0].node_id, "n1");
}

TEST_F(Tunnel, RoutingUpdatesAreCheckedAgainstTheRunningSession) {
  run({});
  UpdateRoutingParams p;
  p.selection = RoutingSelection{"digest-2", "global", "", 2, "routing-2"};
  p.config_json = R"({"routing":{"rules":[]}})";
  p.deadline = "2026-12-31T01:00:03.25Z";

  auto idle = client_->UpdateRouting(ctx_, p);
  ASSERT_TRUE(idle);
  // The idle refusal arrives as a successful reply with a reason inside, which is why the call is
  // asserted first and its verdict read afterwards.
  EXPECT_EQ(RoutingUpdateFailure(p, *idle), "not_connected");

  const StartTunnelResult t = start("n1");
  settle();
  p.session_id = "attempt-other";
  EXPECT_EQ(RoutingUpdateFailure(p, *client_->UpdateRouting(ctx_, p)), "stale_session");
  // The right session id is set before the bad deadline, so the refusal that follows can be put
  // down to the deadline alone.
  p.session_id = t.attempt_id;
  p.deadline = "soon";
  EXPECT_EQ(RoutingUpdateFailure(p, *client_->UpdateRouting(ctx_, p)), "invalid_deadline");
  p.deadline = "2026-12-31T01:00:03.25Z";
  auto applied = client_->UpdateRouting(ctx_, p);
  ASSERT_TRUE(applied);
  EXPECT_EQ(RoutingUpdateFailure(p, *applied), "");
  auto state = client_->GetRoutingState(ctx_);
  ASSERT_TRUE(state && state->current);
  // The state now carries the request id of the update, not the routing-1 that start() sent.
  EXPECT_EQ(state->current->selection.request_id, "routing-2");

  // The tunnel is still up at this point, and that is what makes the asset update fail.
  auto geo = client_->UpdateGeoAssets(ctx_, {});
  ASSERT_FALSE(geo);
  EXPECT_TRUE(base::HasPrefix(geo.error().Text(), "tunnel_active: "));
}

TEST(StandinFaults, SkipAndTimesChooseTheCallsAFaultHits) {
  standin::Fault f = test::FaultFor("GetStatus");
  f.skip = 1;
  f.times = 2;
  f.code = "busy";
  DaemonPeer peer(test::WithFaults({f}));
  peer.Start();
  Client client = peer.MakeClient();
  std::string outcome;
  // With skip 1 and times 2, call 1 gets through, calls 2 and 3 meet the fault, and calls 4 and 5
  // get through again, which spells "ynnyy".
  for (int i = 0; i < 5; ++i) outcome += client.GetStatus(base::Background()) ? 'y' : 'n';
  EXPECT_EQ(outcome, "ynnyy");
  // Other methods are untouched.
  EXPECT_TRUE(client.GetXrayVersion(base::Background()));
}

TEST(StandinFaults, ScenarioFiles) {
  test::TempDir dir;
  struct Case {
    const char* text;
    bool ok;
  };
  // A fault without a method, a delay given as a string and text that is not JSON each refuse the
  // whole file; nothing is loaded in part.
  const Case cases[] = {
      {R"({"connectDelayMs": 5, "stall": true, "failStatus": {"error": "e"},
           "faults": [{"method": "GetStatus", "result": null}, {"method": "*", "noReply": true}]})",
       true},
      {R"({"faults": [{"code": "busy"}]})", false},
      {R"({"connectDelayMs": "5"})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("s.json");
    // The call returns an error value, so false means the file was written. Each row writes over
    // the same name.
    ASSERT_FALSE(base::WriteFileAtomic(path, c.text));
    auto sc = standin::LoadScenario(path);
    ASSERT_EQ(sc.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(sc->connect_delay_ms, 5);
    EXPECT_TRUE(sc->stall);
    ASSERT_EQ(sc->faults.size(), 2u);
    // An explicit null result is not the same as leaving the key out: has_result is set although
    // the value is null.
    EXPECT_TRUE(sc->faults[0].has_result);
    EXPECT_TRUE(sc->faults[0].result.is_null());
    EXPECT_TRUE(sc->faults[1].no_reply);
  }
  EXPECT_FALSE(standin::LoadScenario(dir.File("missing.json")));
}

}  // namespace
}  // namespace tavro::ipc

namespace tavro::ipc {
namespace {

TEST_F(Tunnel, StatusRepliesAreLaidOverTheRepliesInOrderAndSwitchesClaimedOrRefused) {
  standin::Scenario sc;
  // Each entry is laid over one GetStatus reply in turn, which sets generation 7 although no
  // recovery is scripted.
  sc.status_replies = {json::Value{{"recovering", true}, {"recoveryGeneration", 7}},
                       json::Value{{"recoveryGeneration", 7}, {"recoveryResult", "same_node"}}};
  sc.switch_claim = "refuse";
  run(sc);
  start("n1");
  // settle() is not used here, because its polls would use up the listed replies before these
  // three calls.
  auto first = client_->GetStatus(ctx_);
  auto second = client_->GetStatus(ctx_);
  auto third = client_->GetStatus(ctx_);
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(first->recovering);
  EXPECT_EQ(first->recovery_generation, 7u);
  EXPECT_EQ(second->recovery_result, "same_node");
  EXPECT_EQ(third->recovery_result, "same_node");  // the last one repeats
  BeginRecoverySwitchParams p;
  p.recovery_generation = 7;
  p.node_id = "n1";
  auto refused = client_->BeginRecoverySwitch(ctx_, p);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->recovery_action_claimed);

  sc.switch_claim = "claim";
  sc.status_replies.clear();
  peer_->daemon().SetScenario(sc);
  // No stall is scripted, so it is switch_claim that turns the same parameters from refused to
  // claimed.
  auto claimed = client_->BeginRecoverySwitch(ctx_, p);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(claimed->recovery_action_claimed);
}

TEST_F(Tunnel, SystemTeardownEndsItsGenerationCancelled) {
  standin::Scenario sc;
  sc.system_teardown = true;
  run(sc);
  start("n1");
  const StatusResult s = settle();
  EXPECT_EQ(s.recovery_result, "cancelled");
  // The teardown opens a generation of its own and ends it as cancelled, so the result can be tied
  // to a recovery and a node, not just to the diagnostic entry.
  EXPECT_GT(s.recovery_generation, 0u);
  EXPECT_EQ(s.recovery_node_id, "n1");
}

}  // namespace
}  // namespace tavro::ipc
