// Probe-failure diagnostics: the labels of real probe failures (a refused
// connection, a silent path, a certificate out of date, a connection closed
// in the handshake, a SOCKS5 refusal, a cancelled probe), the fixed label
// table, and the support-log lines of a capture with the daemon's answer.
#include "desktop/health/probe_diagnostics.h"
#include "desktop/health/probe_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/files.h"
#include "netintel/test_tls.h"
#include "reachability/fake_socks.h"
#include "reachability/prober.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// An HTTPS server on loopback whose certificate lies outside its validity.
class ExpiredServer {
 public:
  // Both offsets are negative, so the certificate's validity has ended before the server starts.
  // The port is bound before the thread begins, so URL() is right at once, and the constructor
  // returns only when the server is running.
  ExpiredServer() {
    certs_ = test::MakeTestCertificates(dir_.path(), -7200, -3600);
    ca_ = *base::ReadFile(certs_.ca_file);
    srv_ = std::make_unique<httplib::SSLServer>(certs_.cert_file.c_str(), certs_.key_file.c_str());
    srv_->Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::yield();
  }
  // stop() makes listen_after_bind return; without it the join would wait forever.
  ~ExpiredServer() {
    srv_->stop();
    thread_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Lets a probe trust the issuer, so that the certificate's dates are the only thing left to
  // fail. Without it the same server serves as the unknown-authority case.
  const std::string& CA() const { return ca_; }

 private:
  // Declared first and so destroyed last: the certificate files stay until the server that uses
  // them is gone.
  test::TempDir dir_;
  test::TestCertificates certs_;
  std::string ca_;
  std::unique_ptr<httplib::SSLServer> srv_;
  int port_ = 0;
  std::thread thread_;
};

// A TCP listener that reads the client's first bytes (its TLS hello) and
// then closes the connection without a word: an end of stream, not a reset.
class Closer {
 public:
  Closer() {
    fd_ = test::BindLoopback(&port_, true);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        // Blocks until a client comes or the destructor shuts the listener down, which makes
        // accept fail and ends the thread.
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[65536];
        (void)::recv(c, buf, sizeof buf, 0);
        ::shutdown(c, SHUT_WR);
        // Drain until the client gives up, so that nothing unread turns the
        // close into a reset.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  // The order matters. A stop request alone does not wake a blocked accept, so the listener is
  // shut down as well; the descriptor is closed only after the join, so that the thread cannot
  // touch a number already given to something else.
  ~Closer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Runs a single probe as round 1 and returns just its error text, which is what the label function
// takes. An empty dialer connects directly, and the default timeout of two seconds bounds a probe
// that gets no answer.
std::string probeError(const base::Context& ctx, const std::string& target, reachability::Dialer dial = {},
                       std::string ca = "", base::Duration timeout = 2s) {
  reachability::ProberOptions o;
  o.Dial = std::move(dial);
  o.caPEM = std::move(ca);
  return reachability::ProbeOne(ctx, o, 1, target, timeout).error;
}

TEST(ProbeDiagnosticLabels, RealFailures) {
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/";
  ExpiredServer expired;
  Closer closer;
  test::FakeSOCKS5::Script silentScript;
  // The proxy accepts the connection but never answers the greeting, so the probe can end only by
  // its timeout, set to 300 ms below to keep the test short.
  silentScript.answer_greeting = false;
  test::FakeSOCKS5 silent(silentScript);
  test::FakeSOCKS5::Script refusing;
  // The length is given because the reply contains zero bytes; without it the string would end at
  // the first one.
  refusing.connect_reply = std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  test::FakeSOCKS5 socksRefusal(refusing);
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  // Cancelled before the table is built, so the probe that gets this context starts with it
  // already ended.
  cancel();

  // The probes run while the table is filled, one after the other, so the servers above have to be
  // up by then and stay up until it is complete.
  struct Case {
    const char* name;
    std::string error;
    const char* label;
  } cases[] = {
      {"refused", probeError(base::Background(), closed), "refused"},
      {"timed out", probeError(base::Background(), closed, reachability::SOCKS5Dialer(silent.address()), "", 300ms),
       "timeout"},
      {"certificate out of date", probeError(base::Background(), expired.URL(), {}, expired.CA()), "tls"},
      {"unknown authority", probeError(base::Background(), expired.URL()), "tls"},
      {"closed in the handshake", probeError(base::Background(), closer.URL()), "eof"},
      {"SOCKS5 refusal", probeError(base::Background(), closed, reachability::SOCKS5Dialer(socksRefusal.address())),
       "proxy_handshake"},
      {"cancelled", probeError(cancelled, closed), "cancelled"},
      {"answered", "", "none"},
  };
  for (const auto& c : cases) {
    // The raw error is printed on a mismatch, since its wording comes from the network and TLS
    // layers and is what the label depends on.
    EXPECT_EQ(diagnosticProbeError(c.error), c.label) << c.name << ": " << c.error;
  }
}

// Uses fixed texts, so the order of the rows can be tested without a network. A text that fits no
// row, such as a connection reset, gets "unknown" rather than a near match.
TEST(ProbeDiagnosticLabels, TableOrderAndTargets) {
  struct Case {
    const char* text;
    const char* label;
  } cases[] = {
      {"", "none"},
      {"TLS handshake timeout", "timeout"},  // the timeout row comes first
      {"context deadline exceeded", "timeout"},
      {"read: i/o timeout", "timeout"},
      {"operation timed out", "timeout"},
      {"dial tcp 127.0.0.1:10808: connect: connection refused", "refused"},
      {"connect: network is unreachable", "unreachable"},
      {"connect: no route to host", "unreachable"},
      {"open: permission denied", "denied"},
      {"context canceled", "cancelled"},
      {"Get \"https://a/\": socks5: connect failed (code 5)", "proxy_handshake"},
      {"remote error: tls: bad certificate", "tls"},
      {"unexpected EOF", "eof"},
      {"read: connection reset by peer", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosticProbeError(c.text), c.label) << c.text;

  // Known targets are matched as whole addresses and shown by host name. Anything else becomes
  // "configured", so an address that someone set up does not get into the support log.
  EXPECT_EQ(diagnosticProbeTarget("https://www.google.com/"), "www.google.com");
  EXPECT_EQ(diagnosticProbeTarget("https://www.cloudflare.com/"), "www.cloudflare.com");
  EXPECT_EQ(diagnosticProbeTarget("https://connectivitycheck.gstatic.com/generate_204"),
            "connectivitycheck.gstatic.com");
  EXPECT_EQ(diagnosticProbeTarget("https://www.google.com"), "configured") << "one character off";
  // One slash too many is enough to miss the match, just as one too few is above.
  EXPECT_EQ(diagnosticProbeTarget("https://connectivitycheck.gstatic.com/generate_204/"), "configured");
  EXPECT_EQ(diagnosticProbeTarget("https://probe.example/"), "configured");
}

// Holds the inputs of one capture and what came out of it. The callbacks read these fields when
// they are called, so a test changes them before Run().
struct Capture {
  // These values appear in the first log line as kill_switch_requested=true and
  // allow_lan_requested=false.
  ProbeDiagnosticSettings settings{true, true, false};
  base::Result<ipc::StatusResult> status = ipc::StatusResult{};
  int statusCalls = 0;
  std::vector<std::string> lines;

  void Run(const base::Context& ctx, const reachability::Result& r) {
    ProbeDiagnosticsOptions o;
    o.settings = [this]() -> base::Result<ProbeDiagnosticSettings> { return settings; };
    o.status = [this](const base::Context& c) -> base::Result<ipc::StatusResult> {
      ++statusCalls;
      // The contexts passed to Run() have no deadline of their own, so the capture itself has to
      // set one; otherwise a daemon that hangs would hold it up.
      EXPECT_TRUE(c.Deadline().has_value()) << "the daemon is asked under a deadline";
      return status;
    };
    o.write = [this](const std::string& line) { lines.push_back(line); };
    // The capture is finished when this returns, so tests read lines and statusCalls straight
    // away.
    ProbeFailureDiagnostics(std::move(o)).Capture(ctx, r);
  }
};

// Three rounds of five targets, each failing in its own way.
reachability::Result failedResult() {
  // In each round target 0 is a known address that is refused, target 1 succeeds, target 2 answers
  // with 503, and targets 3 and 4 are refused as well.
  reachability::Result r;
  r.total_duration = 16'250ms;
  r.distinct_success = 1;
  for (int round = 1; round <= 3; ++round) {
    reachability::RoundResult rr;
    rr.round = round;
    for (int i = 0; i < 5; ++i) {
      reachability::TargetResult t;
      t.target = i == 0 ? "https://www.google.com/" : "https://probe-" + std::to_string(i) + ".example/";
      t.round = round;
      // The extra 999 microseconds show that durations are cut, not rounded: 100.999 ms has to be
      // logged as 100.
      t.duration = std::chrono::milliseconds(100 * (i + 1)) + 999us;
      if (i == 1) {
        t.ok = true;
        t.status = 204;
      } else if (i == 2) {
        // No error text is set: an HTTP answer with a bad status is logged with ok=false and yet
        // error=none.
        t.status = 503;
      } else {
        // The address in this text is there to be looked for afterwards: the log may contain the
        // label but not the error itself.
        t.error = "Get \"" + t.target + "\": dial tcp 10.1.2.3:443: connect: connection refused";
      }
      rr.results.push_back(t);
    }
    r.rounds.push_back(rr);
  }
  return r;
}

TEST(ProbeDiagnosticsCapture, LinesOfAFailedProbe) {
  Capture c;
  ipc::StatusResult s;
  s.status = ipc::Status::kConnected;
  s.recovering = true;
  s.error = "engine: i/o timeout";
  c.status = s;
  c.Run(base::Background(), failedResult());
  // Of the 15 results just six are written, the first three targets of the first two rounds. With
  // the opening line and the daemon's line that makes eight.
  EXPECT_THAT(
      c.lines,
      ElementsAre(
          "connect capture=before_probe_stop proxy=127.0.0.1:10808 kill_switch_requested=true "
          "allow_lan_requested=false passed=false successes=1 duration_ms=16250",
          "connect probe round=1 target_index=0 target=www.google.com ok=false http_status=0 duration_ms=100 "
          "error=refused",
          "connect probe round=1 target_index=1 target=configured ok=true http_status=204 duration_ms=200 error=none",
          "connect probe round=1 target_index=2 target=configured ok=false http_status=503 duration_ms=300 error=none",
          "connect probe round=2 target_index=0 target=www.google.com ok=false http_status=0 duration_ms=100 "
          "error=refused",
          "connect probe round=2 target_index=1 target=configured ok=true http_status=204 duration_ms=200 error=none",
          "connect probe round=2 target_index=2 target=configured ok=false http_status=503 duration_ms=300 error=none",
          "connect before_probe_stop service_status=connected recovering=true service_error=timeout"));
  for (const auto& line : c.lines) EXPECT_EQ(line.find("10.1.2.3"), std::string::npos) << "no addresses: " << line;
}

TEST(ProbeDiagnosticsCapture, DaemonAnswers) {
  struct Case {
    const char* name;
    base::Result<ipc::StatusResult> status;
    const char* line;
  };
  ipc::StatusResult odd;
  // A status word outside the known set is logged as "unknown" and not word for word.
  odd.status = ipc::StatusValue::FromText("rebooting");
  ipc::StatusResult failed;
  failed.status = ipc::Status::kFailed;
  failed.error = "TLS handshake failed";
  const Case cases[] = {
      {"unknown status", odd, "connect before_probe_stop service_status=unknown recovering=false service_error=none"},
      {"failed", failed, "connect before_probe_stop service_status=failed recovering=false service_error=tls"},
      {"unreachable", base::Fail(base::Error::New("dial unix /run/rodudu.sock: connect: no such file or directory")),
       "connect before_probe_stop service_status=unavailable error=unknown"},
  };
  for (const auto& cs : cases) {
    Capture c;
    c.status = cs.status;
    // A result without rounds gives no probe lines, which leaves the opening line and, as the
    // second, the daemon's answer that is checked here.
    c.Run(base::Background(), reachability::Result{});
    ASSERT_EQ(c.lines.size(), 2u) << cs.name;
    EXPECT_EQ(c.lines[1], cs.line) << cs.name;
  }
}

TEST(ProbeDiagnosticsCapture, EndedContextAndLogsOff) {
  Capture ended;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The opening line is still written when the context has ended, but the daemon is not asked; the
  // cancellation itself becomes the error label.
  ended.Run(ctx, reachability::Result{});
  ASSERT_EQ(ended.lines.size(), 2u);
  EXPECT_EQ(ended.lines[1], "connect before_probe_stop service_status=unavailable error=cancelled");
  EXPECT_EQ(ended.statusCalls, 0);

  Capture off;
  // The switch covers the whole capture: even a result full of failures writes nothing.
  off.settings.diagnosticLogs = false;
  off.Run(base::Background(), failedResult());
  EXPECT_TRUE(off.lines.empty());
  EXPECT_EQ(off.statusCalls, 0) << "the daemon is not asked";
}

}  // namespace
}  // namespace tavro::desktop

namespace tavro::desktop {
namespace {

// The first part fixes the key order and the time format of a record, the second the journal's
// limit.
TEST(ProbeJournalRecords, KeysInOrderAndTheNewestTwenty) {
  ProbeRecord r;
  r.at = base::Time::FromUnix(1767225600);
  r.nodeId = "de-1";
  r.nodeName = "Frankfurt";
  r.result = json::Value{{"passed", false}};
  r.verdict = "fail";
  EXPECT_EQ(json::Dump(r.ToJson()),
            R"({"at":"2026-01-01T00:00:00Z","nodeId":"de-1","nodeName":"Frankfurt","result":{"passed":false},)"
            R"("verdict":"fail"})")
      << "no network type when it is empty";
  // The key appears only once there is a value for it.
  r.networkType = "wifi";
  EXPECT_EQ(r.ToJson()["networkType"], "wifi");

  ProbeJournal journal;
  // 21 records go into 20 places, so "n-0" drops out and "n-1" is the oldest left. The same record
  // is changed and added again each time, so the journal has to hold copies.
  for (int i = 0; i < 21; ++i) {
    r.nodeId = "n-" + std::to_string(i);
    journal.Add(r);
  }
  const auto records = journal.Records();
  ASSERT_EQ(records.size(), 20u);
  EXPECT_EQ(records.front().nodeId, "n-1");
  EXPECT_EQ(records.back().nodeId, "n-20");
}

}  // namespace
}  // namespace tavro::desktop
