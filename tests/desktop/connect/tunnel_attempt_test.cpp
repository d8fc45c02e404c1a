// Tunnel starts and stops of a whole App against the stand-in daemon.
#include <fmt/format.h>

#include "desktop/attempt_evidence.h"
#include "desktop/app_error.h"
#include "desktop/app_fixture.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "desktop/daemon_install.h"
#include "desktop/attempt_evidence.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect/tunnel_attempts.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using daemon_fixture::AppWithDaemon;

ipc::StartTunnelParams params(const std::string& node = "node-1") {
  ipc::StartTunnelParams p;
  p.config_json = "{}";
  p.node_id = node;
  p.allow_lan = false;
  return p;
}

struct Started {
  // Starts as a failure, so a start that never ran cannot pass for a success.
  base::Result<TunnelStart> result = base::Fail(base::Error::New("not run"));
  base::Duration spent{};
};

// Runs the start through Driven, which returns the time the call took; tests on the fake clock
// compare that time exactly. The evidence index is 0 because these tests do not look at the
// evidence.
Started start(AppWithDaemon& env, const ipc::StartTunnelParams& p = params()) {
  Started s;
  s.spent = env.Driven([&] { s.result = AppTestPeer::attempt(env.app()).Start(base::Background(), 0, p); });
  return s;
}

TEST(TunnelStart, PollsEvery250msUntilConnected) {
  // The first three status reads still say "connecting".
  AppWithDaemon env({.scenario = R"({"connectDelayMs": 0, "faults": [
      {"method": "GetStatus", "times": 3, "result": {"status": "connecting", "attempt_id": "attempt-1"}}]})"});
  auto s = start(env);
  ASSERT_TRUE(s.result) << s.result.error().Text();
  EXPECT_EQ(s.result->attemptID, "attempt-1");
  EXPECT_EQ(s.result->status, "connected");
  // Four status reads have three waits between them: 3 x 250 ms = 750 ms. The connect delay of 0
  // adds nothing.
  EXPECT_EQ(s.spent, 750ms) << "three waits of 250 ms";
  EXPECT_EQ(env.Count("GetStatus"), 4u);
  EXPECT_EQ(AppTestPeer::attempt(env.app()).Current().attemptID, "attempt-1");
  // The transition has two ends: running stops with the start itself, while busy lasts a little
  // longer, so code that asks for busy still holds back.
  EXPECT_FALSE(env.app().tunnelTransition().running());
  EXPECT_TRUE(env.app().tunnelTransition().busy()) << "busy for 3 s after the start";
}

// A start fails as soon as a status carries a foreign attempt ID or a final state. The daemon's
// own error text follows the fixed prefix, and an empty one leaves the prefix with its trailing
// space.
TEST(TunnelStart, FailuresTheDaemonReports) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string error;
  } cases[] = {
      {"another attempt's status", R"({"faults": [{"method": "GetStatus", "times": 1,
          "result": {"status": "connecting", "attempt_id": "someone-else"}}]})",
       "tunnel attempt identity changed"},
      {"start ends failed", R"({"connectDelayMs": 300, "failStatus": {"error": "x"}})", "tunnel startup failed: x"},
      {"start ends disconnected", R"({"connectDelayMs": 0, "failStatus": {"error": "", "status": "disconnected"}})",
       "tunnel startup failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own daemon, so the faults and attempts of one cannot reach the next.
    AppWithDaemon env({.fakeClock = false, .scenario = c.scenario});
    auto s = start(env);
    ASSERT_FALSE(s.result);
    EXPECT_EQ(s.result.error().Text(), c.error);
  }
}

TEST(TunnelStart, AStartAnsweredAfterTwoSecondsAdoptsTheDaemonsAttempt) {
  // The reply comes after 2600 ms, later than the two seconds the client waits, although the
  // daemon does carry out the start. The client must end up holding the daemon's attempt ID, or it
  // could not name the tunnel it has to stop.
  AppWithDaemon env({.fakeClock = false, .scenario = R"({"startReplyDelayMs": 2600, "connectDelayMs": 0})"});
  // The evidence record has to exist before the start, since its index is what lets Start note the
  // send time and the outcome in it.
  const int64_t begun = AppTestPeer::evidence(env.app()).Begin("node-1", ConnectMode::kManual, base::Time{});
  AppTestPeer::attempt(env.app()).SetEvidenceIndex(static_cast<uint64_t>(begun));
  const uint64_t index = AppTestPeer::attempt(env.app()).Current().evidenceIndex;
  auto r = AppTestPeer::attempt(env.app()).Start(base::Background(), index, params());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(AppTestPeer::attempt(env.app()).Current().attemptID, "attempt-1");
  auto ev = AppTestPeer::evidence(env.app()).Get(static_cast<int64_t>(index));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Start, StartResult::kIPCTimeout);
  // A send time without an acknowledgement time tells a request that went out unanswered from one
  // that was never sent.
  EXPECT_FALSE(ev->StartSentAt.IsZero());
  EXPECT_TRUE(ev->StartAckAt.IsZero());
  // The clean-up stops the adopted attempt.
  auto stopped = AppTestPeer::attempt(env.app()).Stop(base::Background(), "connect-failed");
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(base::ToWire(env.daemon().TunnelStatus()), "disconnected");
  // The stop names the adopted attempt, which shows that the ID taken over after the timeout is
  // really used.
  EXPECT_NE(env.Last("StopTunnel").find(R"("attempt_id":"attempt-1")"), std::string::npos) << env.Last("StopTunnel");
}

// Start succeeds here while the status is still "connecting": a replacement the daemon has claimed
// for the requested node ends the polling early. The next test shows the opposite case, a recovery
// for a different node.
TEST(TunnelStart, TheDaemonsClaimedReplacementForTheNodeIsAFinishedStart) {
  AppWithDaemon env({.scenario = R"({"claimedReplacement": {"afterMs": 0, "settleMs": 0}})"});
  auto s = start(env, params("node-7"));
  ASSERT_TRUE(s.result) << s.result.error().Text();
  EXPECT_EQ(s.result->status, "connecting");
}

TEST(TunnelStart, ARecoveryForAnotherNodeKeepsPolling) {
  // Both faulty reads say recovering with an inner attempt state of "connected", but for
  // other-node while the start asked for node-1. They must not end the start; the third read,
  // without a fault, does.
  AppWithDaemon env({.scenario = R"({"connectDelayMs": 0, "faults": [{"method": "GetStatus", "times": 2,
      "result": {"status": "connecting", "attempt_id": "attempt-1", "recovering": true,
                 "recoveryNodeId": "other-node", "attempt": {"state": "connected"}}}]})"});
  auto s = start(env);
  ASSERT_TRUE(s.result) << s.result.error().Text();
  EXPECT_EQ(s.result->status, "connected");
  EXPECT_EQ(env.Count("GetStatus"), 3u);
}

TEST(TunnelStart, ADaemonThatStaysConnectingFailsTheStartAfterItsBoundAndTheTunnelIsStopped) {
  AppWithDaemon env({.scenario = R"({"stayConnecting": true})"});
  auto s = start(env);
  ASSERT_FALSE(s.result);
  EXPECT_TRUE(base::Is(s.result.error(), ErrTunnelStartTimedOut)) << s.result.error().Text();
  // The start may overrun its bound by less than a second, which leaves room for a last poll.
  EXPECT_GE(s.spent, TunnelAttempts::kStartBound);
  EXPECT_LT(s.spent, TunnelAttempts::kStartBound + 1s);

  // The bound method's clean-up stops what the daemon still runs.
  base::Result<std::string> bound = base::Fail(base::Error::New("not run"));
  // The first part called Start directly and left the daemon's tunnel connecting. StartTunnel
  // therefore first has to stop that one and then, after its own start times out, the tunnel it
  // began.
  StartTunnelInput in;
  in.ConfigJSON = "{}";
  in.NodeID = "node-1";
  env.Driven([&] { bound = env.app().StartTunnel(base::Background(), in); }, 5s);
  ASSERT_FALSE(bound);
  EXPECT_EQ(base::ToWire(env.daemon().TunnelStatus()), "disconnected");
  EXPECT_GE(env.Count("StopTunnel"), 2u) << "the idle check and the clean-up each stopped a tunnel";
}

// Runs through zero to three refused sends. Up to two are made good by a later send; with three
// the stop gives up sending and only waits for the daemon.
TEST(TunnelStop, FailedSendsAreRetriedAtMostThreeTimesWithinNineSeconds) {
  for (int failed = 0; failed <= 3; ++failed) {
    SCOPED_TRACE(fmt::format("{} failed sends", failed));
    // The doubled braces are how fmt writes single ones, so the result is a piece of JSON that
    // fits into the scenario below. With no failures the piece is empty and the scenario stays
    // valid.
    const std::string faults =
        failed == 0 ? ""
                    : fmt::format(R"(, "faults": [{{"method": "StopTunnel", "times": {}, "code": "busy",
                                   "message": "tunnel busy"}}])",
                                  failed);
    AppWithDaemon env({.scenario = R"({"connectDelayMs": 0)" + faults + "}"});
    ASSERT_TRUE(start(env).result);
    base::Result<ipc::StopTunnelResult> r = base::Fail(base::Error::New("not run"));
    const base::Duration spent = env.Driven([&] { r = AppTestPeer::attempt(env.app()).Stop(base::Background(), "user"); });
    const std::string log = env.SupportLog();
    for (int n = 1; n <= 3; ++n) {
      // Each refused send logs one line with its own number: two failures give 1/2 and 2/2 but not
      // 3/2, and three failures give all three.
      EXPECT_EQ(daemon_fixture::CountOf(log, fmt::format("disconnect cleanup_retry={}/2", n)), n <= failed ? 1u : 0u) << n;
    }
    // One send more than the failures, but at most three: 0, 1, 2 and 3 failures give 1, 2, 3 and
    // 3 sends.
    EXPECT_EQ(env.Count("StopTunnel"), static_cast<size_t>(failed == 3 ? 3 : failed + 1));
    EXPECT_LE(spent, 9s);
    if (failed < 3) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status.Text(), "disconnected");
      EXPECT_EQ(r->attempt_id, "attempt-1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
      // The error joins the deadline with the last refusal, so the cause from the daemon is not
      // lost behind the timeout.
      EXPECT_NE(r.error().Text().find("tunnel busy"), std::string::npos) << r.error().Text();
      EXPECT_EQ(spent, 9s) << "waits for the daemon until the nine seconds are spent";
    }
  }
}

TEST(TunnelStop, AFailedCleanUpIsIncompleteThroughTheJoinWithTheStopError) {
  // Two things go wrong: the daemon reports its failed start with the reason "cleanup_failed", and
  // it refuses the stop. The result must be recognisable as an incomplete clean-up and still carry
  // the refusal's text.
  AppWithDaemon env({.scenario = R"({"connectDelayMs": 0,
      "failStatus": {"error": "engine exited", "failureReason": "cleanup_failed"},
      "faults": [{"method": "StopTunnel", "code": "busy", "message": "tunnel busy"}]})"});
  ASSERT_FALSE(start(env).result);
  base::Result<ipc::StopTunnelResult> r = base::Fail(base::Error::New("not run"));
  env.Driven([&] { r = AppTestPeer::attempt(env.app()).Stop(base::Background(), "connect-failed"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTunnelCleanupIncomplete)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("tunnel busy"), std::string::npos) << r.error().Text();

  // EnsureIdle gives the same error and does not take the failed tunnel for an idle one.
  EXPECT_TRUE(base::Is(AppTestPeer::attempt(env.app()).EnsureIdle(base::Background()), ErrTunnelCleanupIncomplete));
  // Starts as true, so the false expected below has to come from the call.
  bool settled = true;
  const base::Duration spent =
      env.Driven([&] { settled = AppTestPeer::attempt(env.app()).CleanupSettled(base::Background(), 30s); });
  EXPECT_FALSE(settled);
  EXPECT_EQ(spent, 0s) << "a failed clean-up ends the wait at once";
}

TEST(TunnelIdle, AStaleTunnelIsStoppedAsASwitch) {
  AppWithDaemon env({.scenario = R"({"connectDelayMs": 0})"});
  ASSERT_TRUE(start(env).result);
  // The daemon still runs attempt-1 but the client no longer knows it. EnsureIdle has to take the
  // ID from the daemon's status, as the stop request below shows.
  AppTestPeer::attempt(env.app()).SetAttemptID("");  // as after a restart
  base::Error err;
  env.Driven([&] { err = AppTestPeer::attempt(env.app()).EnsureIdle(base::Background()); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(base::ToWire(env.daemon().TunnelStatus()), "disconnected");
  const std::string stop = env.Last("StopTunnel");
  EXPECT_NE(stop.find(R"("attempt_id":"attempt-1")"), std::string::npos) << stop;
  EXPECT_NE(stop.find(R"("reason":"switching")"), std::string::npos) << stop;
}

TEST(TunnelIdle, AnIdleDaemonSettlesTheRecordThisClientStillHoldsAsOrphaned) {
  AppWithDaemon env({.scenario = R"({"connectDelayMs": 0})"});
  // The reverse mismatch: the client holds a connection record, but no tunnel was ever started.
  // EnsureIdle has to end the record without sending a stop.
  ActiveConnection held;
  held.NodeID = "node-1";
  held.ConnectionID = "conn-left";
  held.RequestID = "req-left";
  AppTestPeer::setActiveConnection(env.app(), held);
  base::Error err;
  env.Driven([&] { err = AppTestPeer::attempt(env.app()).EnsureIdle(base::Background()); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(env.app().currentActiveConnection()) << "the record ended with the tunnel it described";
  EXPECT_EQ(env.Count("StopTunnel"), 0u) << "nothing to stop";
  auto journal = base::ReadFile(env.dir().File("logs/diagnostics.jsonl"));
  ASSERT_TRUE(journal);
  // The journal keeps the reason the record was ended, so this can be told from an ordinary
  // disconnect.
  EXPECT_NE(journal->find("orphaned:service_not_connected"), std::string::npos) << *journal;
}

// A status without an ID never matches. With an ID it matches when the client holds none yet or
// holds the same one: a-1 passes at first, fails once the client holds a-2, and a-2 then passes.
TEST(TunnelTruth, StatusesBelongToTheClientsAttempt) {
  AppWithDaemon env({});
  App& app = env.app();
  ipc::StatusResult s;
  EXPECT_FALSE(AppTestPeer::serviceStatusMatchesAttempt(app, s)) << "no attempt id in the status";
  s.attempt_id = "a-1";
  EXPECT_TRUE(AppTestPeer::serviceStatusMatchesAttempt(app, s)) << "the client has none";
  AppTestPeer::attempt(app).Set("a-2", 0);
  EXPECT_FALSE(AppTestPeer::serviceStatusMatchesAttempt(app, s));
  s.attempt_id = "a-2";
  EXPECT_TRUE(AppTestPeer::serviceStatusMatchesAttempt(app, s));

  EXPECT_FALSE(AppTestPeer::connectInProgress(app));
  for (const char* phase : {"configuring", "idle", "failed"}) {
    AppTestPeer::setProgressPhase(app, phase);
    EXPECT_EQ(AppTestPeer::connectInProgress(app), std::string(phase) == "configuring") << phase;
  }
  // The loop left the phase at "failed", which does not count as a connect, so the true below
  // comes from the transition alone. begin returns the function that ends it.
  auto end = app.tunnelTransition().begin();
  EXPECT_TRUE(AppTestPeer::connectInProgress(app));
  end();
  // Ending the transition leaves it busy for 3 s; exactly at the 3 s mark it no longer counts.
  env.clock().Advance(3s);
  EXPECT_FALSE(AppTestPeer::connectInProgress(app));
}

TEST(Classification, AStartWithoutTheDaemonIsTheUnavailableService) {
  AppWithDaemon env({.fakeClock = false, .startDaemon = false});
  auto r = AppTestPeer::attempt(env.app()).Start(base::Background(), 0, params());
  ASSERT_FALSE(r);
  // Takes the raw start error through the same two steps, classification and wrapping, that give
  // it a kind, a code and a help ID.
  const base::Error shown =
      wrapError(AppTestPeer::classifyTunnelStartFailure(env.app(), base::Background(), r.error()));
  const AppError* e = AsAppError(shown);
  ASSERT_TRUE(e) << shown.Text();
  EXPECT_EQ(e->Kind, "service_unavailable");
  EXPECT_EQ(e->Code, "LOCAL_SERVICE_UNAVAILABLE");
  EXPECT_EQ(e->HelpID, 59);
}

TEST(DaemonPresence, ASilentDaemonFailsAfterOneTryAndDetachReturnsWithinItsBound) {
  // A mute daemon is there but does not answer, unlike a daemon that was never started. The test
  // needs the real clock because it measures elapsed time with steady_clock.
  AppWithDaemon env({.fakeClock = false, .scenario = R"({"mute": true})"});
  const auto t0 = std::chrono::steady_clock::now();
  const base::Error err = AppTestPeer::ensureBackgroundService(env.app(), base::Background());
  const auto t1 = std::chrono::steady_clock::now();
  // Falls back to an empty string when the error is no AppError, so the check fails with a message
  // instead of reading through a null pointer.
  EXPECT_EQ(AsAppError(wrapError(err)) ? AsAppError(wrapError(err))->Code : "", "LOCAL_SERVICE_UNAVAILABLE")
      << err.Text();
  EXPECT_LT(t1 - t0, 3s) << "one 750 ms try, not the 20-second budget";
  env.app().DetachServiceOwner();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 4s);
}

TEST(DaemonPresence, ARepairThatBringsTheDaemonUpSucceedsAndADismissedOneIsUnavailable) {
  struct Case {
    const char* name;
    bool dismiss;
  } cases[] = {{"installed", false}, {"dismissed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppWithDaemon env({.fakeClock = false, .startDaemon = false});
    // Declared outside the launcher, because the daemon it creates must go on running after the
    // launcher returns: the repair then waits for it to answer.
    std::unique_ptr<standin::Daemon> daemon;
    AppTestPeer::setRepairLauncher(env.app(), [&](const base::Context&) {
      if (c.dismiss) return RepairCancelledError(base::Error::New("exit status 126"));
      standin::DaemonOptions d;
      // The new daemon has to listen on the environment's socket, since that is where the App
      // looks for it.
      d.socket_path = env.socket();
      d.run_socks = false;
      daemon = std::make_unique<standin::Daemon>(std::move(d));
      return daemon->Start();
    });
    const base::Error err = env.app().RepairBackgroundService(base::Background());
    if (c.dismiss) {
      const AppError* e = AsAppError(err);
      ASSERT_TRUE(e) << err.Text();
      EXPECT_EQ(e->Kind, "service_unavailable");
      EXPECT_EQ(e->Code, "LOCAL_SERVICE_UNAVAILABLE");
    } else {
      EXPECT_FALSE(err) << err.Text();
      ASSERT_TRUE(daemon);
      EXPECT_GE(daemon->Requests().size(), 1u) << "the wait asked the new daemon";
    }
    // Null in the dismissed case, where the launcher returns before it creates a daemon.
    if (daemon) daemon->Stop();
  }
}

}  // namespace
}  // namespace tavro::desktop
