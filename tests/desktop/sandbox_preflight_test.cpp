/*
 * Exercises what can stop a connect before it starts: a sandbox probe that denies a permission,
 * and another VPN on the machine. SandboxPreflight works through callbacks, so the tests pass
 * lambdas in its options and in TakeoverSettlement, while a Recorder collects log lines and
 * progress calls. A probe verdict comes back from Check() on the calling thread. A takeover is
 * settled in the background instead, so its test holds it in the middle with promises and calls
 * WaitTakeovers() before reading the results.
 */
#include "desktop/sandbox_preflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/connect_failure.h"

namespace tavro::desktop {
namespace {

using base::Error;

// The lines are locked because a takeover logs from another thread while the test goes on. The two
// counters have no lock, so read them only after the work that changes them has ended, as the
// takeover test does after WaitTakeovers().
struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  int idle = 0;
  int failed = 0;
  void add(const std::string& l) {
    std::lock_guard g(mu);
    lines.push_back(l);
  }
  std::vector<std::string> all() {
    std::lock_guard g(mu);
    return lines;
  }
};

// Gives a baseline outside any sandbox; tests override single fields afterwards. The lambdas hold
// rec by reference, so it must outlive every SandboxPreflight built from these options.
SandboxPreflightOptions optionsWith(Recorder& rec, std::function<Error(const base::Context&)> check) {
  SandboxPreflightOptions o;
  o.preflight = std::move(check);
  o.kind = [] { return sandbox::SandboxKind::kNone; };
  o.log = [&rec](const std::string& l) { rec.add(l); };
  o.progressIdle = [&rec] { ++rec.idle; };
  o.progressFailed = [&rec] { ++rec.failed; };
  return o;
}

TEST(SandboxPreflight, VerdictsDecideWhetherTheConnectGoesOn) {
  struct Case {
    const char* name;
    Error verdict;
    bool refused;
    std::vector<std::string> lines;
    int idle;
  };
  // Only a permission error refuses the connect, and it also sets progress back to idle once. An
  // error of another sort, such as the deadline, proves nothing about the sandbox: it is logged as
  // inconclusive and the connect goes on. An empty error passes without a log line.
  const std::vector<Case> cases = {
      {"outside any sandbox", Error(), false, {}, 0},
      {"snap without network-control", sandbox::NewPermissionError("network-control", "plug not connected"), true,
       {"sandbox preflight denied permission=network-control"}, 1},
      {"probe ran out of time", base::Wrap(base::ErrDeadlineExceeded, "tun probe: "), false,
       {"sandbox preflight inconclusive: tun probe: context deadline exceeded"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    SandboxPreflight p(optionsWith(rec, [v = c.verdict](const base::Context&) { return v; }));
    Error got = p.Check(base::Background());
    // An Error converts to true when it holds something, so true here means the connect was
    // refused.
    EXPECT_EQ(bool(got), c.refused);
    EXPECT_EQ(rec.all(), c.lines);
    EXPECT_EQ(rec.idle, c.idle);
    if (c.refused) {
      EXPECT_TRUE(IsSandboxPermission(got));
      EXPECT_EQ(base::As<sandbox::PermissionError>(got)->Permission, "network-control");
    }
  }
}

// The package's own prober inside a snap, with snapctl answering as told
// (exit code, or never: it waits for the bound).
TEST(SandboxPreflight, SnapProberVerdictsReachTheConnect) {
  struct Case {
    const char* name;
    int snapctlExit;  // -1: never answers
    bool refused;
    std::string line;
  };
  const Case cases[] = {
      {"plug connected", 0, false, ""},
      {"plug not connected", 1, true, "sandbox preflight denied permission=network-control"},
      {"snapctl hangs past the bound", -1, false,
       "sandbox preflight inconclusive: sandbox preflight: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::System sys = sandbox::System::Real();
    // No file is ever found and only the two SNAP variables are set, so the machine that runs the
    // test cannot change which sandbox is detected.
    sys.stat = [](const std::string&) { return ENOENT; };
    sys.getenv = [](const std::string& n) { return n == "SNAP" || n == "SNAP_INSTANCE_NAME" ? std::string("zelmar") : ""; };
    sys.runSnapctl = [code = c.snapctlExit](const base::Context& ctx, const std::vector<std::string>&) {
      if (code < 0) {
        // Blocks until the context ends. Check() gets a background context without a deadline, so
        // the end comes from the 200 ms given to the prober, which is real time here.
        ctx.Wait();
        return base::Result<int>(base::Fail(ctx.Err()));
      }
      return base::Result<int>(code);
    };
    // Shared, because the preflight and kind callbacks both keep the same prober.
    auto prober = std::make_shared<sandbox::Prober>(sys, std::chrono::milliseconds(200));
    Recorder rec;
    SandboxPreflightOptions o = optionsWith(rec, [prober](const base::Context& ctx) { return prober->Preflight(ctx); });
    o.kind = [prober] { return prober->Kind(); };
    SandboxPreflight p(o);
    Error got = p.Check(base::Background());
    EXPECT_EQ(bool(got), c.refused) << got.Text();
    EXPECT_EQ(rec.all(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(base::ToWire(p.Kind()), "snap");
    // Follows from the kind of sandbox and not from the verdict: it names the permission even in
    // the row where the plug is connected.
    EXPECT_EQ(p.ServiceDenied()->Permission, "network-control");
  }
}

TEST(SandboxPreflight, SandboxPermissionIsRecognisedInEveryForm) {
  Error raw = sandbox::NewPermissionError("CAP_NET_ADMIN", "");
  EXPECT_TRUE(IsSandboxPermission(raw));
  EXPECT_TRUE(IsSandboxPermission(base::Wrap(raw, "connect: ")));
  Error appError = Error::New("{\"kind\":\"sandbox_permission\"}");
  // Stands in for a caller's way of reading the kind of an error whose type does not tell it.
  // appError is recognised through this callback alone, and an error it answers with "" is not.
  auto kindOf = [&](const Error& e) { return e.SameAs(appError) ? std::string("sandbox_permission") : std::string(); };
  EXPECT_TRUE(IsSandboxPermission(appError, kindOf));
  EXPECT_FALSE(IsSandboxPermission(Error::New("other"), kindOf));
  EXPECT_FALSE(IsSandboxPermission(Error()));
}

TEST(SandboxPreflight, ServiceDeniedNamesThePermissionOfTheSandbox) {
  auto snap = SandboxServiceDenied(sandbox::SandboxKind::kSnap);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Permission, "network-control");
  EXPECT_EQ(snap->Detail, "snap sandbox: background service unreachable");
  auto flatpak = SandboxServiceDenied(sandbox::SandboxKind::kFlatpak);
  ASSERT_TRUE(flatpak);
  EXPECT_EQ(flatpak->Permission, "CAP_NET_ADMIN");
  EXPECT_EQ(flatpak->Detail, "flatpak sandbox: background service unreachable");
  // Outside a sandbox there is no permission to name, so one form returns no value and the other
  // an empty error.
  EXPECT_FALSE(SandboxServiceDenied(sandbox::SandboxKind::kNone));
  EXPECT_FALSE(SandboxServiceDeniedError(sandbox::SandboxKind::kNone));
}

TEST(OtherVPN, LinuxNeverReportsOneAndTheNoticeStaysOff) {
  Recorder rec;
  TakeoverSettlement s;
  // A connection is reported as active, so the false answers below come from the detection.
  // detectOtherVPN is left unset, which leaves the built-in detector in charge.
  s.hasActiveConnection = [] { return true; };
  SandboxPreflight p(optionsWith(rec, [](const base::Context&) { return Error(); }), s);
  EXPECT_FALSE(DetectOtherVPN(base::Background()));
  EXPECT_FALSE(p.DetectOtherVPN(base::Background()));
  EXPECT_FALSE(p.CheckOtherVPNTakeover(base::Background()));
  EXPECT_FALSE(p.OtherVPNTakeoverNoticeVisible());
}

TEST(OtherVPN, ConflictFailsTheConnectWithItsRecord) {
  Recorder rec;
  SandboxPreflight p(optionsWith(rec, [](const base::Context&) { return Error(); }));
  // The call does more than build the error: it also marks progress as failed and writes the log
  // line.
  Error e = p.OtherVPNConflict();
  const UserError* u = base::As<UserError>(e);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Kind, "probe_failed");
  EXPECT_EQ(u->Message, "检测到其他 VPN 正在运行，请先断开后重试");
  EXPECT_TRUE(u->Retryable);
  EXPECT_TRUE(u->OtherVPN);
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(rec.all(), std::vector<std::string>{"connect blocked: other_vpn_default_route"});
}

// The first check starts the settlement and returns true while it still runs. stopTunnel then
// blocks until the test lets it go, which guarantees that the second check arrives in the middle
// of it.
TEST(OtherVPN, DetectedTakeoverSettlesOnceInOrder) {
  Recorder rec;
  std::promise<void> stopEntered;
  std::promise<void> letStopFinish;
  auto finish = letStopFinish.get_future().share();
  TakeoverSettlement s;
  std::atomic<bool> active{true};
  s.hasActiveConnection = [&] { return active.load(); };
  s.transitionRunning = [] { return false; };
  s.ladderEndIntent = [&](const std::string& r) { rec.add("ladder " + r); };
  s.cancelConnectionRuns = [&] { rec.add("cancel runs"); };
  s.killSwitchEnabled = [] { return base::Result<bool>(false); };
  s.stopTunnel = [&](const base::Context&, const std::string& stop, DisconnectReason end) {
    rec.add("stop " + stop + " " + std::string(base::ToWire(end)));
    // A promise can be set only once, so a second stop would throw here besides showing up in the
    // recorded lines.
    stopEntered.set_value();
    finish.wait();
    // A failed stop must not end the settlement: the error is logged and the network block is
    // released all the same.
    return Error::New("daemon busy");
  };
  s.releaseNetworkBlock = [&](const base::Context&) {
    rec.add("release");
    return Error();
  };
  SandboxPreflightOptions o = optionsWith(rec, [](const base::Context&) { return Error(); });
  o.detectOtherVPN = [](const base::Context&) { return true; };
  SandboxPreflight p(o, s);

  EXPECT_TRUE(p.CheckOtherVPNTakeover(base::Background()));
  // Returns once the settlement has reached the stop, so the next check cannot come too early or
  // too late.
  stopEntered.get_future().wait();
  EXPECT_TRUE(p.CheckOtherVPNTakeover(base::Background()));  // one runs already: no second one
  EXPECT_TRUE(p.OtherVPNTakeoverNoticeVisible());
  letStopFinish.set_value();
  // The log line about the failed stop and the release come after letStopFinish, on the other
  // thread; reading rec without this wait could miss them.
  p.WaitTakeovers();
  EXPECT_EQ(rec.all(), (std::vector<std::string>{"session takeover: other_vpn_default_route", "ladder system_revoked",
                                                 "cancel runs", "stop other_vpn_takeover system_revoked",
                                                 "other vpn takeover stop_tunnel_error=daemon busy", "release"}));
  EXPECT_EQ(rec.idle, 1);
}

}  // namespace
}  // namespace tavro::desktop
