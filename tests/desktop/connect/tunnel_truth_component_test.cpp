// The tunnel truth alone, on a fake clock: the removal hook fires only when a
// present tunnel vanishes outside a transition, the orphan check's throttle,
// the clean-up mark and the confirmation guard, and the orphan check and the
// path confirmation over hooks that stand in for the daemon and the App.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "desktop/connect/tunnel_truth.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

ipc::StatusResult statusOf(ipc::Status s) {
  ipc::StatusResult r;
  r.status = s;
  return r;
}

// A truth whose hooks read plain members, so a test changes the world by assigning held or
// transition. The hooks capture this, so the object must stay where it was built; truth comes last
// so that it is destroyed first.
struct Truth {
  base::FakeClock clock;
  bool held = false;
  bool transition = false;
  int removals = 0;
  TunnelTruth truth{TunnelTruthOptions{
      .clock = &clock,
      .activeConnectionHeld = [this] { return held; },
      .transitionRunning = [this] { return transition; },
      .tunnelRemoved = [this] { ++removals; },
  }};
};

TEST(TunnelTruthComponent, RemovalOnlyOutsideATransition) {
  struct Case {
    const char* name;
    ipc::Status before;
    ipc::Status after;
    bool transition;
    int removals;
  } cases[] = {
      {"present to absent", ipc::Status::kConnected, ipc::Status::kDisconnected, false, 1},
      {"present to absent during a transition", ipc::Status::kConnected, ipc::Status::kDisconnected, true, 0},
      {"present to present", ipc::Status::kConnected, ipc::Status::kConnecting, false, 0},
      {"absent to absent", ipc::Status::kDisconnected, ipc::Status::kFailed, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Truth t;
    // The first observation only sets the starting point. A removal takes two observations,
    // present and then absent.
    t.truth.Observe(statusOf(c.before));
    // Set between the two observations, because it is the state when the tunnel vanishes that
    // counts.
    t.transition = c.transition;
    t.truth.Observe(statusOf(c.after));
    EXPECT_EQ(t.removals, c.removals);
  }
}

TEST(TunnelTruthComponent, FreshnessAndTheRecord) {
  Truth t;
  EXPECT_EQ(base::ToWire(t.truth.SystemState()), "unknown");
  EXPECT_EQ(base::ToWire(t.truth.AppState()), "disconnected");
  t.held = true;
  EXPECT_EQ(base::ToWire(t.truth.AppState()), "connected") << "without an observation the record decides";
  t.truth.Observe(statusOf(ipc::Status::kDisconnecting));
  // An observation exactly kFresh old still counts; one millisecond more makes it stale. A
  // disconnecting tunnel is still present to the system, while the App already shows it as
  // disconnecting.
  t.clock.Advance(TunnelTruth::kFresh);
  EXPECT_EQ(base::ToWire(t.truth.SystemState()), "present");
  EXPECT_EQ(base::ToWire(t.truth.AppState()), "disconnecting");
  t.clock.Advance(1ms);
  EXPECT_EQ(base::ToWire(t.truth.SystemState()), "unknown");
  // With the observation stale the held record decides again, as it did before the first one.
  EXPECT_EQ(base::ToWire(t.truth.AppState()), "connected");
}

TEST(TunnelTruthComponent, OrphanCheckThrottleAndMark) {
  Truth t;
  // Nothing was checked before, so the first check is free to run.
  EXPECT_TRUE(t.truth.TakeOrphanCheck(false));
  t.clock.Advance(TunnelTruth::kOrphanThrottle - 1ms);
  EXPECT_FALSE(t.truth.TakeOrphanCheck(false));
  EXPECT_TRUE(t.truth.TakeOrphanCheck(true)) << "an explicit trigger always runs";
  t.clock.Advance(TunnelTruth::kOrphanThrottle - 1ms);
  EXPECT_FALSE(t.truth.TakeOrphanCheck(false)) << "the explicit check restarted the throttle";
  // The window counts from the last check that ran, whatever its trigger. One millisecond short of
  // it the check is refused, and at exactly kOrphanThrottle it runs.
  t.clock.Advance(1ms);
  EXPECT_TRUE(t.truth.TakeOrphanCheck(false));

  EXPECT_FALSE(t.truth.OrphanCleanupFailed());
  t.truth.SetOrphanCleanupFailed(true);
  EXPECT_TRUE(t.truth.OrphanCleanupFailed());
  t.truth.SetOrphanCleanupFailed(false);
  EXPECT_FALSE(t.truth.OrphanCleanupFailed());
}

TEST(TunnelTruthComponent, OneConfirmationAtATime) {
  Truth t;
  auto first = t.truth.TryConfirm();
  ASSERT_TRUE(first.owns_lock());
  std::atomic<bool> second{true};
  // The second try comes from another thread, because a standard mutex must not be tried again by
  // the thread that already holds it. The flag starts as true, so the false has to come from the
  // try.
  std::thread([&] { second = t.truth.TryConfirm().owns_lock(); }).join();
  EXPECT_FALSE(second);
  first.unlock();
  // The lock this thread gets is a temporary, released again at the end of the statement.
  std::thread([&] { second = t.truth.TryConfirm().owns_lock(); }).join();
  EXPECT_TRUE(second);
}

// The checks' peers: a daemon whose status and probe the test sets, a
// connect-run lock that is free unless taken, and records of what the checks
// did.
struct Checked {
  base::FakeClock clock;
  ipc::StatusResult status = statusOf(ipc::Status::kConnected);
  ipc::ProbeTunnelResult probe;
  std::optional<ActiveConnection> active;
  std::optional<OrphanCandidate> candidate;
  bool runLockTaken = false;
  std::string stopStatus = "disconnected";
  std::vector<std::string> events;
  std::vector<ActiveConnection> settled;
  int replays = 0;
  int stalls = 0;
  int written = 0;

  // The hooks read the fields at the time of the call, so a test can change the status, candidate
  // or lock between two checks of the same truth. They capture this, so the Checked must outlive
  // what Make returns.
  std::unique_ptr<TunnelTruth> Make() {
    TunnelTruthOptions o;
    o.clock = &clock;
    o.activeConnectionHeld = [this] { return active.has_value(); };
    o.daemonStatus = [this](const base::Context&) -> base::Result<ipc::StatusResult> { return status; };
    o.probeTunnel = [this](const base::Context&) -> base::Result<ipc::ProbeTunnelResult> { return probe; };
    o.connectInProgress = [] { return false; };
    o.activeConnection = [this] { return active; };
    o.loadOrphanCandidate = [this] { return candidate; };
    o.writeOrphanCandidate = [this](const OrphanCandidate&) { ++written; };
    o.clearOrphanCandidate = [this] { candidate.reset(); };
    o.tryRunLock = [this]() -> std::optional<RunLockGuard> {
      // An empty optional means that a connect run holds the lock; the guard returned otherwise
      // stands for the lock taken.
      if (runLockTaken) return std::nullopt;
      return RunLockGuard{};
    };
    o.stopTunnel = [this](const base::Context&, StopTrigger trigger, DisconnectReason reason) {
      // Stops and journal entries go into one list, so a test can check their order against each
      // other.
      events.push_back("stop:" + std::string(base::ToWire(trigger)) + ":" + std::string(base::ToWire(reason)));
      StopTunnelOutcome out;
      // The hook returns an outcome in either case; a stop that failed shows only in its status
      // text.
      out.out.Status = stopStatus;
      return out;
    };
    o.sessionUserID = [] { return std::string("user-1"); };
    o.settleConnection = [this](const base::Context&, const ActiveConnection& r) { settled.push_back(r); };
    o.replayReports = [this](const base::Context&) { ++replays; };
    o.stallSuspected = [this] { ++stalls; };
    o.journal = [this](const logging::Record& r) {
      std::string e = r.Event;
      // Fields may be unset and need not contain a result, so both are tested before the value is
      // read. An event with a result becomes "name=result", one without stays the bare name.
      if (r.Fields && r.Fields->contains("result")) e += "=" + (*r.Fields)["result"].get<std::string>();
      events.push_back(e);
    };
    return std::make_unique<TunnelTruth>(std::move(o));
  }
};

TEST(TunnelTruthComponent, AnOrphanIsStoppedUnderTheRunLockAndItsConnectionSettledForItsUser) {
  Checked c;
  // The candidate's user is the one sessionUserID returns, which is what allows its connection to
  // be reported.
  c.candidate = OrphanCandidate{"conn-9", "req-9", "node-9", "dev-9", "user-1", base::Time::FromUnix(1767225000)};
  auto truth = c.Make();
  EXPECT_EQ(truth->CheckOrphan(base::Background(), "cold_start").State, OrphanAnswer::kCleaned);
  // The order matters: the tunnel is stopped before its connection is reported as ended, and the
  // clean-up's result is journalled last.
  EXPECT_EQ(c.events,
            (std::vector<std::string>{"orphan_tunnel_detected", "stop:orphan_tunnel_cleanup:other",
                                      "orphan_disconnect_report=submitted", "orphan_tunnel_cleanup=cleaned"}));
  ASSERT_EQ(c.settled.size(), 1u);
  EXPECT_EQ(c.settled[0].ConnectionID, "conn-9");
  // The status hook still says connected and no absent status was observed, so this answer can
  // only come from the stop itself.
  EXPECT_EQ(truth->SystemState(), SystemTunnel::kAbsent) << "the stop is taken as the truth";

  // Another user's candidate is not reported; the queue is replayed alone.
  c.events.clear();
  c.settled.clear();
  c.candidate->UserID = "user-2";
  // The clock has not moved since the first check, so "retry" also shows a trigger that the
  // throttle does not hold back.
  EXPECT_EQ(truth->CheckOrphan(base::Background(), "retry").State, OrphanAnswer::kCleaned);
  EXPECT_TRUE(c.settled.empty());
  EXPECT_EQ(c.replays, 1);
}

TEST(TunnelTruthComponent, AFailedOrphanStopIsRememberedAndABusyOrConnectedClientIsLeftAlone) {
  Checked c;
  c.candidate = OrphanCandidate{"conn-9", "req-9", "node-9", "dev-9", "user-1", {}};
  // The stop returns normally but with the status "failed", which has to count as a failed
  // clean-up just as an error would.
  c.stopStatus = "failed";
  auto truth = c.Make();
  EXPECT_EQ(truth->CheckOrphan(base::Background(), "retry").State, OrphanAnswer::kFailed);
  EXPECT_TRUE(truth->OrphanCleanupFailed());
  EXPECT_EQ(c.written, 1) << "the candidate is kept for the next try";
  // A failed daemon status after a failed clean-up answers at once (no stop).
  c.status = statusOf(ipc::Status::kFailed);
  c.events.clear();
  EXPECT_EQ(truth->CheckOrphan(base::Background(), "cold_start").State, OrphanAnswer::kFailed);
  // The list holds no "stop:" entry, so the answer came from the mark and the daemon's status
  // alone.
  EXPECT_EQ(c.events, (std::vector<std::string>{"orphan_tunnel_cleanup=failed"}));

  // With the run lock taken the check gives way at once instead of waiting for the connect to
  // finish.
  Checked busy;
  busy.runLockTaken = true;
  EXPECT_EQ(busy.Make()->CheckOrphan(base::Background(), "retry").State, OrphanAnswer::kSkipped);
  Checked connected;
  // A default record is enough, since its presence alone makes the client count as connected.
  connected.active = ActiveConnection{};
  auto t = connected.Make();
  EXPECT_EQ(t->CheckOrphan(base::Background(), "retry").State, OrphanAnswer::kNone);
  EXPECT_EQ(connected.events, (std::vector<std::string>{"orphan_tunnel_check=app_connected"}));
  // A check nobody asked for runs once per throttle window.
  EXPECT_EQ(t->CheckOrphan(base::Background(), "timer").State, OrphanAnswer::kSkipped);
}

// The limit for a fresh probe is 30 s, inclusive: at 30 s no new probe is made, at 31 s one is.
// The fresh case sets the probe to fail, so an answer of kFresh also shows that its result was not
// used.
TEST(TunnelTruthComponent, ThePathConfirmationTrustsAFreshProbeAndSuspectsAStallOnAFailedOne) {
  struct Case {
    const char* name;
    ipc::Status status;
    bool active;
    base::Duration probeAge;  // zero: no probe time in the status
    bool checked;
    bool passed;
    ConfirmAnswer want;
  };
  const Case cases[] = {
      {"not connected", ipc::Status::kConnecting, true, {}, true, true, ConfirmAnswer::kSkipped},
      {"no connection", ipc::Status::kConnected, false, {}, true, true, ConfirmAnswer::kSkipped},
      {"fresh probe", ipc::Status::kConnected, true, 30s, true, false, ConfirmAnswer::kFresh},
      {"passed", ipc::Status::kConnected, true, 31s, true, true, ConfirmAnswer::kConfirmed},
      {"unchecked", ipc::Status::kConnected, true, {}, false, false, ConfirmAnswer::kSkipped},
      {"failed", ipc::Status::kConnected, true, {}, true, false, ConfirmAnswer::kFailed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Checked c;
    c.status = statusOf(k.status);
    // A zero age leaves the time in the status empty, so the confirmation cannot rely on an
    // earlier probe. Otherwise the time is the fake clock's now minus the age.
    if (k.probeAge != base::Duration::zero()) {
      c.status.last_probe_ok_at = base::FormatRFC3339(base::Time::FromSys(c.clock.Now() - k.probeAge));
    }
    if (k.active) c.active = ActiveConnection{};
    c.probe.checked = k.checked;
    c.probe.passed = k.passed;
    auto truth = c.Make();
    EXPECT_EQ(truth->ConfirmPath(base::Background(), "foreground").State, k.want);
    const bool failed = k.want == ConfirmAnswer::kFailed;
    // Only a probe that was really made and did not pass suspects a stall. A skipped, fresh or
    // confirmed path reports no stall and leaves the journal empty.
    EXPECT_EQ(c.stalls, failed ? 1 : 0);
    EXPECT_EQ(c.events, failed ? std::vector<std::string>{"foreground_confirm_failed"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tavro::desktop
