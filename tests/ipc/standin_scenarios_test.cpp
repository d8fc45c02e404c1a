// The stand-in daemon's scripted cases that the connect road must meet, seen
// through the client's own daemon client: a slow start, a tunnel that stays
// "connecting", a mute daemon, the daemon's claimed replacement, another
// client's tunnel taking over, a core failure, failed starts and a late stall.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "ipc/client.h"
#include "peer.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

namespace tavro::ipc {
namespace {

using test::DaemonPeer;

// Members are destroyed in reverse order, so the client goes first, then the daemon peer, then the
// context and the fake clock. Keep client_ and peer_ declared last when adding members.
class Scenario : public ::testing::Test {
 protected:
  // Has to run before start or await, since both go through client_. A second call in the same
  // test replaces peer_ first and client_ after it, so no status read before the call may be taken
  // for the new daemon's.
  void run(standin::Scenario sc, base::Clock* clock = nullptr) {
    peer_ = std::make_unique<DaemonPeer>(std::move(sc), "d.sock", clock);
    peer_->Start();
    client_ = std::make_unique<Client>(peer_->MakeTransport());
  }
  // The context sets how long the call may take; the config is an empty object because these
  // scenarios script the outcome themselves.
  base::Result<StartTunnelResult> start(const base::Context& ctx, const std::string& node = "n1") {
    StartTunnelParams p;
    p.node_id = node;
    p.config_json = "{}";
    return client_->StartTunnel(ctx, p);
  }
  // Polls the status until pred holds; the last status seen either way.
  StatusResult await(const std::function<bool(const StatusResult&)>& pred, const char* what) {
    // Stays default-constructed when no status call succeeds, and is then what the failure message
    // prints.
    StatusResult last;
    // A failed status call counts as "not yet" and is retried, so a passing error doesn't end the
    // wait. The 1 ms step lets short-lived states be seen, such as one lasting 150 ms.
    const bool seen = ::tavro::test::Eventually(
        [&] {
          auto s = client_->GetStatus(ctx_);
          if (!s) return false;
          last = *s;
          return pred(last);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    // ADD_FAILURE is not fatal: the caller goes on with the last status, and its own expectations
    // may then fail as well.
    if (!seen) ADD_FAILURE() << "never saw: " << what << "; last " << json::EncodeText(last);
    return last;
  }

  // The daemon's clock where a test holds its replies back; it outlives the daemon.
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<DaemonPeer> peer_;
  std::unique_ptr<Client> client_;
};

// The deadline passes at 2000 ms of fake time, 500 ms before the held reply is due, so the start
// call must time out although the daemon has taken the request.
TEST_F(Scenario, SlowStartIsUnderWayBeforeItsReply) {
  standin::Scenario sc;
  sc.connect_delay_ms = 0;
  sc.start_reply_delay_ms = 2500;
  base::FakeClock& clock = clock_;
  run(sc, &clock);
  // The client's start waits 2 s for the acknowledgement; the daemon holds
  // it back for 2.5 s.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(2), clock);
  // Waiting for a sleeper keeps the clock from jumping before anything waits on it. The thread is
  // needed because start blocks the test's own thread.
  std::jthread mover([&clock] {
    if (clock.AwaitSleepers(1, std::chrono::seconds(30))) clock.Advance(std::chrono::seconds(2));
  });
  auto r = start(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  // The status already shows the attempt the daemon began.
  auto s = client_->GetStatus(ctx_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->attempt_id, "attempt-1");
  // The connect delay is 0, so the attempt may be connecting or already connected here; the check
  // accepts either.
  EXPECT_NE(s->status, Status::kDisconnected);
}

TEST_F(Scenario, StaysConnectingUntilReleased) {
  standin::Scenario sc;
  sc.connect_delay_ms = 0;
  sc.stay_connecting = true;
  run(sc);
  auto r = start(ctx_);
  ASSERT_TRUE(r) << r.error().Text();
  // With a connect delay of 0 the tunnel would otherwise come up at once, so twenty polls in a row
  // that say "connecting" show that the flag is what holds it.
  for (int i = 0; i < 20; ++i) {
    auto s = client_->GetStatus(ctx_);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, Status::kConnecting);
    ASSERT_TRUE(s->attempt);
    EXPECT_EQ(s->attempt->state, "connecting");
  }
  // Sends the same script with the flag cleared and makes no second start, so the connected status
  // must come from the attempt already under way.
  sc.stay_connecting = false;
  peer_->daemon().SetScenario(sc);
  await([](const StatusResult& s) { return s.status == Status::kConnected; }, "connected after release");
}

TEST_F(Scenario, MuteDaemonReadsAndNeverAnswers) {
  standin::Scenario sc;
  sc.mute = true;
  run(sc);
  // No fake clock is handed over here, so this is 200 ms of real time.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
  auto s = client_->GetStatus(ctx);
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded)) << s.error().Text();
  // Proves that the request was read, and guards the index into Requests() on the next line.
  ASSERT_TRUE(peer_->daemon().AwaitRequests(1));
  EXPECT_NE(peer_->daemon().Requests()[0].find("\"GetStatus\""), std::string::npos);
  // After the deadline the client drops its connection instead of keeping one with an answer still
  // owed. The status call further down therefore needs a new connection.
  EXPECT_TRUE(peer_->daemon().AwaitPeerClosed(1));
  // Answers again once the script says so.
  peer_->daemon().SetScenario({});
  EXPECT_TRUE(client_->GetStatus(ctx_));
}

TEST_F(Scenario, ClaimedReplacementReportsTheNodeConnectedWhileRecovering) {
  standin::Scenario sc;
  // Sixty seconds is far beyond the 10 s that await allows, so the connected state below can come
  // from the claimed replacement but not from the ordinary connect.
  sc.connect_delay_ms = 60000;
  // Claimed 0 ms after the start and settled 150 ms later, which leaves the 1 ms polling a wide
  // window to catch the recovering state.
  sc.claimed_replacement = standin::ClaimedReplacement{0, 150};
  run(sc);
  auto r = start(ctx_, "node-7");
  ASSERT_TRUE(r) << r.error().Text();
  StatusResult s = await([](const StatusResult& s) { return s.recovering; }, "the claimed replacement");
  // While recovering the two levels differ: the overall status says connecting, yet the attempt
  // inside it says connected.
  EXPECT_EQ(s.status, Status::kConnecting);
  EXPECT_EQ(s.attempt_id, r->attempt_id);
  ASSERT_TRUE(s.attempt);
  EXPECT_EQ(s.attempt->state, "connected");
  EXPECT_EQ(s.recovery_node_id, "node-7");
  // settleMs later it is an ordinary connected tunnel of the same attempt.
  s = await([](const StatusResult& s) { return s.status == Status::kConnected; }, "settled");
  EXPECT_FALSE(s.recovering);
  EXPECT_EQ(s.attempt_id, r->attempt_id);
}

TEST_F(Scenario, AnotherClientsTunnelReplacesOurs) {
  standin::Scenario sc;
  sc.connect_delay_ms = 0;
  // After 50 ms the status switches to attempt "foreign-9" on node "their-node".
  sc.replacement = standin::Replacement{50, "foreign-9", "their-node"};
  run(sc);
  auto r = start(ctx_);
  ASSERT_TRUE(r) << r.error().Text();
  StatusResult s =
      await([&](const StatusResult& s) { return s.attempt_id != r->attempt_id; }, "another attempt id");
  // The wait accepts any id other than ours; the exact id is checked here so that a wrong one is
  // reported by value.
  EXPECT_EQ(s.attempt_id, "foreign-9");
  EXPECT_EQ(s.status, Status::kConnected);
  EXPECT_FALSE(s.recovering);
  // A tunnel started by someone else is not a recovery of ours, so no recovery node may be named.
  EXPECT_EQ(s.recovery_node_id, "");
  // Our attempt is gone: stopping it by its id is refused.
  auto stop = client_->StopTunnel(ctx_, {r->attempt_id, "user"});
  ASSERT_FALSE(stop);
  // The prefix includes the colon and space, so a longer code that merely begins with the same
  // word would not match.
  EXPECT_TRUE(base::HasPrefix(stop.error().Text(), "stale_attempt: ")) << stop.error().Text();
}

TEST_F(Scenario, CoreFailureOnATunnelThatCarriesNothing) {
  standin::Scenario sc;
  sc.connect_delay_ms = 0;
  sc.core_failure = standin::CoreFailure{"reality_handshake_failed", 100};
  run(sc);
  ASSERT_TRUE(start(ctx_));
  // Waits for the failure and not for the connected status, because the tunnel is connected before
  // the failure shows at 100 ms.
  StatusResult s = await([](const StatusResult& s) { return !s.core_failure.empty(); }, "the core failure");
  EXPECT_EQ(s.status, Status::kConnected);
  EXPECT_EQ(s.core_failure, "reality_handshake_failed");
  // An empty time means that no payload, or below no successful probe, was ever recorded.
  EXPECT_EQ(s.last_payload_at, "");
  EXPECT_EQ(s.last_probe_ok_at, "");
  auto stats = client_->GetTrafficStats(ctx_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->bytes_recv, 0u);
  auto probe = client_->ProbeTunnel(ctx_);
  ASSERT_TRUE(probe);
  // Checked but not passed tells a probe that ran and failed from one that did not run.
  EXPECT_TRUE(probe->checked);
  EXPECT_FALSE(probe->passed);
}

TEST_F(Scenario, FailedStartsCarryTheDaemonsError) {
  struct Case {
    standin::FailStatus fail;
    Status status;
    const char* reason;
  };
  // The second row ends as disconnected although its attempt failed, and the third carries no
  // error text, so neither field can be derived from the other.
  const Case cases[] = {
      {{"x", "", "failed", "startup_failed"}, Status::kFailed, "startup_failed"},
      {{"engine exited", "tcp_timeout", "disconnected", "startup_failed"}, Status::kDisconnected, "startup_failed"},
      {{"", "", "failed", "cleanup_failed"}, Status::kFailed, "cleanup_failed"},
  };
  for (const auto& c : cases) {
    standin::Scenario sc;
    sc.connect_delay_ms = 0;
    sc.fail_status = c.fail;
    run(sc);
    // The start call itself succeeds; the failure arrives later through the status.
    ASSERT_TRUE(start(ctx_));
    // Waits on the attempt's state because the overall status differs between rows. The first half
    // of the condition guards the optional attempt before it is read.
    StatusResult s = await([](const StatusResult& s) { return s.attempt && s.attempt->state == "failed"; }, "failed");
    EXPECT_EQ(s.status, c.status) << c.fail.error;
    EXPECT_EQ(s.error, c.fail.error);
    EXPECT_EQ(s.core_failure, c.fail.core_failure);
    EXPECT_EQ(s.attempt->failure_reason, c.reason);
  }
}

TEST_F(Scenario, LateStallOpensAfterTheConnect) {
  standin::Scenario sc;
  sc.connect_delay_ms = 0;
  sc.stall = true;
  sc.stall_after_ms = 300;
  run(sc);
  ASSERT_TRUE(start(ctx_));
  StatusResult s = await([](const StatusResult& s) { return s.stall_confirmed; }, "the stall");
  // The first confirmed stall moves the generation to 1.
  EXPECT_EQ(s.recovery_generation, 1u);
  auto started = base::ParseRFC3339(s.attempt->started_at);
  auto stalled = base::ParseRFC3339(s.stall_confirmed_at);
  ASSERT_TRUE(started && stalled);
  // A lower bound only: a slow machine may confirm the stall later than 300 ms after the start,
  // but never sooner.
  EXPECT_GE(stalled->Sub(*started), std::chrono::milliseconds(300));
  EXPECT_EQ(s.last_payload_at, s.stall_confirmed_at);
}

TEST(ScenarioFile, ReadsTheNewMembersAndRefusesABadStatus) {
  test::TempDir dir;
  const std::string path = dir.File("s.json");
  // base::Error is true when it holds an error, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"startReplyDelayMs": 2500, "stayConnecting": true, "mute": true,
      "stallAfterMs": 40, "coreFailure": {"stage": "tcp_timeout", "afterMs": 3000},
      "claimedReplacement": {"afterMs": 5, "settleMs": 6},
      "replacement": {"afterMs": 7, "attemptId": "a-x", "nodeId": "n-x"},
      "failStatus": {"error": "x", "status": "disconnected", "failureReason": "cleanup_failed"}})"));
  auto sc = standin::LoadScenario(path);
  ASSERT_TRUE(sc) << sc.error().Text();
  EXPECT_EQ(sc->start_reply_delay_ms, 2500);
  EXPECT_TRUE(sc->stay_connecting);
  EXPECT_TRUE(sc->mute);
  EXPECT_EQ(sc->stall_after_ms, 40);
  // All four optional members must be present before the lines below read through them.
  ASSERT_TRUE(sc->core_failure && sc->claimed_replacement && sc->replacement && sc->fail_status);
  EXPECT_EQ(sc->core_failure->after_ms, 3000);
  EXPECT_EQ(sc->claimed_replacement->settle_ms, 6);
  EXPECT_EQ(sc->replacement->attempt_id, "a-x");
  EXPECT_EQ(sc->fail_status->status, "disconnected");
  EXPECT_EQ(sc->fail_status->failure_reason, "cleanup_failed");

  // Overwrites the file with a status word other than the two used above, "failed" and
  // "disconnected"; loading must fail instead of falling back to a default.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"failStatus": {"error": "x", "status": "stopped"}})"));
  auto bad = standin::LoadScenario(path);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("neither"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace tavro::ipc
