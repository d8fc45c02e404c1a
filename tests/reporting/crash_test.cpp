/*
 * Follows crash reports from capture to the relay, with a test relay recording what arrives and a
 * fake clock standing in for time. The transport tests send hand-made envelopes and look at
 * retries, headers and refusals. The reporter tests put a Manager and a CrashReporter on a
 * temporary directory, so that consent, daily limits and crash files carry over from one instance
 * to the next, even from child processes that really crash. The remaining tests parse crash logs
 * and build release names without either fixture.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "reporting/crash_log.h"
#include "reporting/crash_reporter.h"
#include "reporting/crash_transport.h"
#include "reporting/relay.h"
#include "test_support/temp_dir.h"

namespace tavro::reporting {
namespace {

using test::Relay;
using test::RelayReply;

// The event of an envelope the relay received (its third line).
json::Value envelopeEvent(const std::string& body) {
  // Splitting stops after three lines, as nothing behind the event is needed. A body with fewer
  // lines gives a default value and is not parsed, which is what the two-line bodies made by
  // TransportTest would yield.
  std::vector<std::string> lines;
  size_t start = 0;
  while (lines.size() < 3 && start <= body.size()) {
    size_t nl = body.find('\n', start);
    lines.push_back(body.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.size() < 3) return {};
  return json::Value::parse(lines[2]);
}

// Wires a transport to the relay, the fake clock and the fixture's own state. The callbacks hold a
// pointer to the fixture, so a transport from make() must not outlive it. base_ and delivered_
// have no lock; tests that run RoundTrip on a thread join it before they look at delivered_.
class TransportTest : public ::testing::Test {
 protected:
  CrashRelayTransport make() {
    CrashTransportOptions o;
    o.state = [this] {
      State s;
      s.CrashEnabled = enabled_.load();
      s.BaseURL = base_;
      return s;
    };
    o.base = std::make_shared<httptransport::Transport>();
    o.clock = &clock_;
    o.delivered = [this](const EnvelopeRequest& r) { delivered_.push_back(r.body); };
    return CrashRelayTransport(std::move(o));
  }
  // The host ends in .invalid, a reserved name that does not resolve, so an envelope that arrives
  // shows that the transport put the relay's host in its place. User-Agent and X-Forwarded-For are
  // extras that must not get through. Equal sizes give equal envelopes, which lets a test compare
  // a received body with a fresh one.
  static EnvelopeRequest envelope(size_t size = 64) {
    EnvelopeRequest r;
    r.url = "https://dsn-host.invalid/api/r/e/api/31/envelope/?sentry_key=x";
    r.headers.Set("Content-Type", "application/x-sentry-envelope");
    r.headers.Set("X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=k");
    r.headers.Set("User-Agent", "sentry.native/0");
    r.headers.Set("X-Forwarded-For", "10.0.0.1");
    r.body = "{\"event_id\":\"abc\"}\n" + std::string(size, 'x');
    return r;
  }
  Relay relay_;
  base::FakeClock clock_;
  std::atomic<bool> enabled_{true};
  // Initialised from relay_, which therefore has to be declared before it.
  std::string base_ = relay_.BaseURL();
  std::vector<std::string> delivered_;
};

TEST_F(TransportTest, ServerFailuresAreRetriedTwiceWithTheirPauses) {
  relay_.Script({{502}, {502}, {200}});
  auto t = make();
  base::Result<httptransport::HTTPResponse> result = base::Fail(base::Error::New("not run"));
  const base::SteadyTime start = clock_.Steady();
  // RoundTrip sleeps on the fake clock between attempts. Called directly it would block this
  // thread, the one that moves the clock.
  std::thread run([&] { result = t.RoundTrip(envelope()); });
  const base::Duration pauses[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(200)};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(relay_.WaitFor(i + 1));
    // The sleeper has to be there before the clock moves. A move made before the pause begins
    // would not shorten it, and the transport would go on waiting.
    ASSERT_TRUE(clock_.AwaitSleepers(1));
    EXPECT_EQ(relay_.Count(), i + 1);  // nothing is sent before the pause ends
    clock_.Advance(pauses[i]);
  }
  run.join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(relay_.Count(), 3u);
  EXPECT_EQ(clock_.Steady() - start, std::chrono::milliseconds(300));
  // Three attempts but one delivery: the two 502 replies do not count.
  EXPECT_EQ(delivered_.size(), 1u);
}

TEST_F(TransportTest, OneAttemptBelowFiveHundredAndTheLastServerFailureReturned) {
  struct Case {
    std::vector<RelayReply> script;
    int status;
    size_t attempts;
  };
  // 429 is below 500 and so is final after one attempt. Three 503 replies use up the first attempt
  // and both retries, and the last one comes back as a response, not as an error.
  const std::vector<Case> cases = {{{{429}}, 429, 1}, {{{503}, {503}, {503}}, 503, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The relay keeps counting across rows: the second row begins at 1 and must end at 4.
    const size_t before = relay_.Count();
    relay_.Script(c.script);
    auto t = make();
    base::Result<httptransport::HTTPResponse> result = base::Fail(base::Error::New("not run"));
    std::atomic<bool> done{false};
    std::thread run([&] {
      result = t.RoundTrip(envelope());
      done = true;
    });
    // One move of the clock per pause: a pause begins after each reply.
    size_t movedAt = before;
    while (!done) {
      const size_t seen = relay_.Count();
      // Moves the clock when a request has come in since the last move and the transport is
      // asleep. In the 503 row the count goes 2, 3, 4: the first two are each followed by a 200 ms
      // move, long enough for either pause. After the third no sleeper appears, and the loop polls
      // until done.
      if (seen > movedAt && clock_.AwaitSleepers(1, std::chrono::milliseconds(5))) {
        movedAt = seen;
        clock_.Advance(std::chrono::milliseconds(200));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    run.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(relay_.Count() - before, c.attempts);
  }
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(TransportTest, OnlyTheTwoHeadersGoToTheRelayPathOfTheActiveHost) {
  auto t = make();
  ASSERT_TRUE(t.RoundTrip(envelope()));
  auto req = relay_.Requests().at(0);
  EXPECT_EQ(req.path, "/api/r/e/api/31/envelope/");
  EXPECT_EQ(req.headers.find("Content-Type")->second, "application/x-sentry-envelope");
  EXPECT_EQ(req.headers.find("X-Sentry-Auth")->second, "Sentry sentry_version=7, sentry_key=k");
  for (const auto& [name, value] : req.headers) {
    // What HTTP itself needs besides the two; nothing the caller added.
    const std::string n = base::ToLower(name);
    const bool protocol = n == "host" || n == "content-length" || n == "accept" || n == "accept-encoding" ||
                          n == "remote_addr" || n == "remote_port" || n == "local_addr" || n == "local_port";
    EXPECT_TRUE(protocol || n == "content-type" || n == "x-sentry-auth") << name << ": " << value;
  }
  EXPECT_EQ(req.body, envelope().body);
}

TEST_F(TransportTest, RefusalsWithoutConnecting) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    size_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"oversize", [] {}, 600000, "crash envelope too large"},
      {"disabled", [this] { enabled_ = false; }, 64, "crash reporting disabled"},
      {"plain HTTP elsewhere", [this] { base_ = "http://relay.example.com/api/v1/"; }, 64, "crash relay requires HTTPS"},
      {"user information", [this] { base_ = "https://u:p@relay.example.com/"; }, 64, "invalid crash relay base URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the setup of the row before. Without it the disabled row would leave enabled_ false,
    // and a later row could meet the wrong refusal.
    enabled_ = true;
    base_ = relay_.BaseURL();
    c.setup();
    auto t = make();
    auto r = t.RoundTrip(envelope(c.size));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(relay_.Count(), 0u);
}

TEST_F(TransportTest, RedirectsAreRejected) {
  // The target is not the relay, so following it would not raise the count. The error text is what
  // shows the refusal, and the count of one shows that the 302 was not tried again.
  relay_.Script({{302, {{"Location", "http://127.0.0.1:1/elsewhere"}}}});
  auto t = make();
  auto r = t.Send(envelope());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "crash relay redirects rejected");
  EXPECT_EQ(relay_.Count(), 1u);
  EXPECT_TRUE(delivered_.empty());
}

// The managers built here share one reporting directory, so a later one finds what an earlier one
// left behind. That is how the tests play a restart or an upgrade.
class ReporterTest : public ::testing::Test {
 protected:
  Options options(const std::string& version) {
    Options o;
    o.Directory = dir_.File("reporting");
    o.Version = version;
    o.Build = version == "1.0.0" ? "100" : "200";
    o.Channel = "release";
    o.BaseURL = [url = relay_.BaseURL()] { return url; };
    o.clock = &clock_;
    // A draw of zero lies below any positive rate, so sampling drops nothing unless a test sets
    // the rate itself to zero.
    o.uniform = [] { return std::optional<double>(0.0); };
    o.startLoop = false;
    return o;
  }
  // Brings a manager to the state in which crash reports may go out: known config, preference and
  // consent. The analytics argument sets the config half alone; the preference stays off, and a
  // test that wants analytics events has to turn it on.
  std::shared_ptr<Manager> activeManager(const std::string& version, double errorRate = 1.0, bool analytics = false) {
    auto m = *Manager::New(options(version));
    Config c;
    c.Known = true;
    c.CrashEnabled = true;
    c.AnalyticsEnabled = analytics;
    c.ErrorSampleRate = errorRate;
    m->ApplyConfig(c);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_FALSE(m->SetPreferences(false, true));
    EXPECT_FALSE(m->AcknowledgeConsent());
    return m;
  }
  std::vector<json::Value> events() {
    std::vector<json::Value> out;
    for (const auto& r : relay_.Requests()) out.push_back(envelopeEvent(r.body));
    return out;
  }

  tavro::test::TempDir dir_;
  base::FakeClock clock_;
  Relay relay_;
};

TEST_F(ReporterTest, NoClientBeforeConsentAndOneWhileActive) {
  auto m = *Manager::New(options("2.0.0"));
  auto r = CrashReporter::New(m);
  // Without consent there is no client and a capture is refused, yet Flush succeeds because
  // nothing is waiting.
  EXPECT_FALSE(r->HasClient());
  EXPECT_FALSE(r->CaptureNonFatal("decode_error", base::Error::New("bad reply")));
  EXPECT_TRUE(r->Flush(std::chrono::seconds(1)));
  Config c;
  c.Known = true;
  c.CrashEnabled = true;
  m->ApplyConfig(c);
  ASSERT_FALSE(m->SetPreferences(false, true));
  ASSERT_FALSE(m->AcknowledgeConsent());
  // The same reporter gains its client when the manager's state changes; it does not have to be
  // built again after consent.
  EXPECT_TRUE(r->HasClient());
  // The path is kept because the marker has to be looked up again once the client is gone. Turning
  // reports off must remove both the marker and the crash directory.
  const std::string marker = r->UIRunMarker();
  EXPECT_TRUE(base::FileExists(marker));
  ASSERT_FALSE(m->SetPreferences(false, false));  // crash reports off
  EXPECT_FALSE(r->HasClient());
  EXPECT_FALSE(base::FileExists(marker));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("reporting/ui-crashes")));
  ASSERT_FALSE(m->SetPreferences(false, true));
  EXPECT_TRUE(r->HasClient());
  EXPECT_TRUE(base::FileExists(r->UIRunMarker()));
  r->Close();
  m->Close();
}

TEST_F(ReporterTest, AScrubbedEventShowsNoHomePathURLOrContextLine) {
  auto m = activeManager("2.0.0");
  auto r = CrashReporter::New(m);
  // Of three observed requests one is kept: the second has no UUID as its id, and the third
  // carries a query string in its path. Hence the single entry in recent_requests and the first id
  // as last_rid further down.
  r->ObserveRequest("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "/api/v1/client/connect", 502,
                    base::Time::FromSys(clock_.Now()));
  r->ObserveRequest("not-a-uuid", "/api/v1/x", 200, base::Time::FromSys(clock_.Now()));
  r->ObserveRequest("1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "/api/v1/x?token=1", 200,
                    base::Time::FromSys(clock_.Now()));
  // The event is filled with private data in several places: message, breadcrumbs, extra, user,
  // server name, stack frame and attachments.
  CrashEvent e = NewCrashEvent("fatal", base::Time::FromSys(clock_.Now()));
  e.body["message"] = {{"formatted", "failed at https://api.example.com/v1?q=1 reading /home/alice/.config/x"}};
  e.body["breadcrumbs"] = {{"values", {{{"message", "GET http://10.0.0.1/x"}, {"data", {{"p", "/tmp/sock"}}}}}}};
  e.body["extra"] = {{"where", "/root/file"}};
  e.body["user"] = {{"email", "alice@example.com"}};
  e.body["server_name"] = "alice-laptop";
  e.body["exception"] = {
      {"values",
       {{{"type", "panic"},
         {"value", "see https://x.example"},
         {"stacktrace",
          {{"frames",
            {{{"function", "main"},
              {"filename", "C:\\Users\\alice\\src\\main.cpp"},
              {"abs_path", "C:\\Users\\alice\\src\\main.cpp"},
              {"context_line", "int main() {"},
              {"pre_context", {"a"}},
              {"vars", {{"x", "1"}}}}}}}}}}}};
  e.attachments.push_back({"app_tail.log", "text/plain", "log /home/alice/secret https://h.example/p"});
  // Dropped as a whole, while app_tail.log goes out with its text scrubbed.
  e.attachments.push_back({"core.dump", "application/octet-stream", "raw"});
  ASSERT_TRUE(r->capture(e));
  ASSERT_TRUE(r->Flush(std::chrono::seconds(5)));
  ASSERT_EQ(relay_.Count(), 1u);
  const std::string body = relay_.Requests()[0].body;
  // The search covers the whole envelope, attachments too. JSON doubles each backslash, so the
  // Windows path is looked for with two of them, which takes four in this literal.
  for (const char* leak : {"/home/", "https://api", "http://10", "/tmp/sock", "/root/", "context_line", "pre_context",
                           "alice@example.com", "alice-laptop", "C:\\\\Users", "core.dump"}) {
    EXPECT_EQ(body.find(leak), std::string::npos) << leak;
  }
  json::Value ev = envelopeEvent(body);
  // The whole address, query included, collapses into one marker, and so does the path.
  EXPECT_EQ(ev["message"]["formatted"], "failed at [url] reading [path]");
  // Cut to the bare file name even though the separators are backslashes.
  EXPECT_EQ(ev["exception"]["values"][0]["stacktrace"]["frames"][0]["filename"], "main.cpp");
  // Replaced, not merged: the email is gone and the install id is the one member left.
  EXPECT_EQ(ev["user"], json::Value({{"id", m->SentryInstallID()}}));
  EXPECT_EQ(ev["release"], "tavro-linux@2.0.0+200");
  EXPECT_EQ(ev["tags"]["proc"], "ui");
  EXPECT_EQ(ev["tags"]["consent_v"], "1");
  EXPECT_EQ(ev["tags"]["last_rid"], "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(ev["contexts"]["recent_requests"]["requests"].size(), 1u);
  EXPECT_NE(body.find("app_tail.log"), std::string::npos);
  EXPECT_NE(body.find("log [path] [url]"), std::string::npos);
  r->Close();
  m->Close();
}

TEST_F(ReporterTest, TheFingerprintAllowanceRollsOverAtSixteenUTC) {
  auto m = activeManager("2.0.0");
  auto r = CrashReporter::New(m);
  // The same failure twice on one day goes once.
  EXPECT_TRUE(r->CaptureNonFatal("decode_error", base::Error::New("bad reply")));
  // The text differs from the first call but the category does not, and the new text alone does
  // not make a new fingerprint.
  EXPECT_FALSE(r->CaptureNonFatal("decode_error", base::Error::New("bad reply again")));
  // decode_error took the first of ten places and these nine take the rest, so an eleventh
  // fingerprint is refused.
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(r->allowFingerprint("fp" + std::to_string(i)));
  EXPECT_FALSE(r->allowFingerprint("fp-eleventh"));
  clock_.Advance(std::chrono::hours(15) + std::chrono::minutes(59));  // 15:59 UTC
  EXPECT_FALSE(r->allowFingerprint("fp-eleventh"));
  clock_.Advance(std::chrono::minutes(1));  // 16:00 UTC: a new day at UTC+8
  EXPECT_TRUE(r->allowFingerprint("fp-eleventh"));
  // The limits are also on disk. 16:00 UTC is already midnight of the next day at UTC+8, hence the
  // later date, and the count has restarted with the one fingerprint just allowed.
  auto limits = json::DecodeText<CrashLimits>(*base::ReadFile(dir_.File("reporting/crash-limits.json")));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->day, "2026-01-02");
  EXPECT_EQ(limits->count, 1);
  r->Close();
  m->Close();
}

TEST_F(ReporterTest, ErrorSampleRateZeroSendsNoNonFatal) {
  auto m = activeManager("2.0.0", 0.0);
  auto r = CrashReporter::New(m);
  // Draw and rate are both zero here, so a draw equal to the rate must not pass.
  EXPECT_FALSE(r->CaptureNonFatal("decode_error", base::Error::New("bad reply")));
  EXPECT_FALSE(r->CaptureNonFatal("not_a_category", base::Error::New("x")));
  r->Close();
  m->Close();
}

TEST_F(ReporterTest, DaemonExitsAreClaimedOnlyWhileReportingIsActive) {
  const std::string daemonDir = dir_.File("daemon-crash");
  std::filesystem::create_directories(daemonDir);
  for (int i = 0; i < 2; ++i) {
    // The pid is far above the highest that Linux hands out, so no running process can have it.
    // The leading number, 1000 or 1001, keeps the two exits apart.
    const std::string stem = daemonDir + "/" + std::to_string(1000 + i) + "-2000000000";
    ASSERT_FALSE(base::WriteFileInPlace(stem + ".run.json", R"({"pid":2000000000,"started":"2026-01-01T00:00:00Z"})"));
    ASSERT_FALSE(base::WriteFileInPlace(stem + ".crash.log", "fatal error: daemon fault\n"));
  }
  auto m = *Manager::New(options("2.0.0"));
  auto r = CrashReporter::New(m);
  EXPECT_FALSE(r->ConsumeServiceExit(daemonDir));  // consent pending: nothing claimed
  // A claim made now would use the exits up, and the active reporter below could no longer report
  // them.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("reporting/service-exit-claims")));
  r->Close();
  // Assignment evaluates its right side first. Without the reset this handle would still hold the
  // old manager while the new one opens the same directory.
  m.reset();
  m = activeManager("2.0.0", 1.0, true);
  // activeManager leaves the analytics preference off, and the exit events counted below need it
  // on.
  ASSERT_FALSE(m->SetPreferences(true, true));
  r = CrashReporter::New(m);
  EXPECT_FALSE(r->ConsumeServiceExit(daemonDir));
  ASSERT_TRUE(r->Flush(std::chrono::seconds(5)));
  size_t exits = 0;
  for (const auto& e : m->Queue()) exits += e.event == "tunnel_abnormal_exit";
  EXPECT_EQ(exits, 2u);  // both analytics events, one crash event (one fingerprint a day)
  ASSERT_EQ(relay_.Count(), 1u);
  json::Value ev = envelopeEvent(relay_.Requests()[0].body);
  EXPECT_EQ(ev["tags"]["category"], "tunnel_abnormal_exit");
  EXPECT_NE(relay_.Requests()[0].body.find("tunnel_tail.log"), std::string::npos);
  EXPECT_FALSE(r->ConsumeServiceExit(daemonDir));  // each exit once
  EXPECT_EQ(relay_.Count(), 1u);
  r->Close();
  m->Close();
}

// kSegfault writes to a page without access and ends in SIGSEGV; kTerminate calls std::terminate
// with no exception in flight and ends in SIGABRT.
enum class Death { kSegfault, kTerminate };

// A child of the real reporter that starts with crash reporting active,
// reports that it runs, waits for the word and then dies.
pid_t crashingChild(const Options& opts, Death death, int readyFd, int goFd, int goWriteFd) {
  // The parent gets the pid back at once; the rest runs in the child. The child leaves through
  // _exit, which skips the exit handlers and stream buffers copied from the test process, and the
  // codes 3 to 7 tell which step failed.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(goWriteFd);  // the word is the parent's closing of it
  auto m = Manager::New(opts);
  if (!m) ::_exit(3);
  auto r = CrashReporter::New(*m);
  if (!r->HasClient()) ::_exit(4);
  char b = 'r';
  if (::write(readyFd, &b, 1) != 1) ::_exit(5);
  // End-of-file gives 0 and is the word to go on; a negative result is a failed read.
  if (::read(goFd, &b, 1) < 0) ::_exit(6);
  if (death == Death::kTerminate) std::terminate();
  // Writing to a PROT_NONE page faults reliably, whereas a compiler may optimise on the assumption
  // that a null pointer is not dereferenced. The volatile access keeps the store from being
  // removed.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  ::_exit(7);
}

TEST_F(ReporterTest, FatalCrashesOfEarlierRunsAreReplayedOnceWithTheirRelease) {
  activeManager("1.0.0")->Close();  // consent and settings in the file
  int ready[2], go[2];
  // ready brings one byte from each child to the parent. go carries no data: its readers see
  // end-of-file once all copies of the write end are closed, so a child that kept its inherited
  // copy open would hold up both.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  Options old = options("1.0.0");
  // Both children start before either is released, so two runs share the directory at the same
  // time and must leave two separate crashes.
  std::vector<std::pair<pid_t, int>> children = {
      {crashingChild(old, Death::kSegfault, ready[1], go[0], go[1]), SIGSEGV},
      {crashingChild(old, Death::kTerminate, ready[1], go[0], go[1]), SIGABRT},
  };
  char b;
  // A child writes its byte after its reporter has a client, so neither is told to die before it
  // is ready to record the crash.
  for (size_t i = 0; i < children.size(); ++i) ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(go[1]);  // both read end-of-file and die
  for (auto [pid, sig] : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The process must still end by the signal itself, whatever the reporter does during the
    // crash. A child that gave up early would show its exit code in the status printed here.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
  ::close(go[0]);
  ::close(ready[0]);
  ::close(ready[1]);

  // A newer version does the replay, yet the events must name the release and build of the run
  // that died, 1.0.0 and 100.
  auto m = *Manager::New(options("2.0.0"));
  auto r = CrashReporter::New(m);
  ASSERT_TRUE(r->Flush(std::chrono::seconds(10)));
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  std::vector<std::string> headlines;
  for (const auto& ev : evs) {
    EXPECT_EQ(ev["level"], "fatal");
    EXPECT_EQ(ev["release"], "tavro-linux@1.0.0+100");
    EXPECT_EQ(ev["dist"], "100");
    EXPECT_EQ(ev["tags"]["proc"], "ui");
    const auto& exc = ev["exception"]["values"][0];
    EXPECT_EQ(exc["type"], "runtime_panic");
    headlines.push_back(exc["value"]);
    EXPECT_FALSE(exc["stacktrace"]["frames"].empty());
  }
  // Sorting makes the comparison independent of the order in which the two crashes are replayed.
  std::sort(headlines.begin(), headlines.end());
  EXPECT_EQ(headlines, (std::vector<std::string>{"fatal error: signal SIGSEGV",
                                                  "panic: terminate called without an active exception"}));
  r->Close();
  m->Close();

  // The next start finds nothing more to replay.
  m = *Manager::New(options("2.0.0"));
  r = CrashReporter::New(m);
  ASSERT_TRUE(r->Flush(std::chrono::seconds(10)));
  // The relay's count still includes the first two requests, so 2 means that nothing was added.
  EXPECT_EQ(relay_.Count(), 2u);
  r->Close();
  m->Close();
}

TEST(CrashLog, TheFirstSectionWithFramesGivesTheStackCrashingFrameLast) {
  // Two styles of frame are mixed: a function line followed by a tabbed file and line number, and
  // a single line with module, symbol and offset. The "created by" pair gives no frame, nor does
  // the tabbed line that has no function waiting for it. Thread 2 is left out because thread 1 has
  // already given frames.
  const std::string log =
      "some output before\n"
      "fatal error: concurrent map writes\n"
      "\n"
      "thread 1 [crashed]:\n"
      "tavro::desktop::App::connect(int, int)\n"
      "\t/home/dev/src/desktop/connect.cpp:42 +0x1f\n"
      "created by tavro::base::TaskGroup::Go(x)\n"
      "\t/home/dev/src/base/task_group.cpp:10 +0x2\n"
      "/usr/bin/zelmar-vpn(_ZN5tavro4mainEv+0x12)[0x55d0c0de]\n"
      "/lib/x86_64-linux-gnu/libc.so.6(+0x271ca) [0x7f00]\n"
      "\t/no/pending/function.cpp:7\n"
      "thread 2 [waiting]:\n"
      "other()\n"
      "\tother.cpp:1\n";
  ParsedCrashLog p = ParseCrashLog(log);
  EXPECT_EQ(p.headline, "fatal error: concurrent map writes");
  // The log names the crashing frame first and the result turns that round: connect, main, libc
  // becomes libc, main, connect.
  ASSERT_EQ(p.frames.size(), 3u);
  // Only an offset stands in the parentheses of this line, so the function is a question mark.
  EXPECT_EQ(p.frames[0].function, "?");
  EXPECT_EQ(p.frames[0].filename, "libc.so.6");
  // Demangled from _ZN5tavro4mainEv. The parentheses stay here, while connect(int, int) in the
  // other style loses its argument list.
  EXPECT_EQ(p.frames[1].function, "tavro::main()");
  EXPECT_EQ(p.frames[1].filename, "zelmar-vpn");
  EXPECT_EQ(p.frames[2].function, "tavro::desktop::App::connect");
  EXPECT_EQ(p.frames[2].filename, "connect.cpp");
  // Comes from "connect.cpp:42"; the +0x1f behind it is ignored.
  EXPECT_EQ(p.frames[2].lineno, 42);

  // With no headline before the section the fallback text is used, and the frame is still read.
  ParsedCrashLog none = ParseCrashLog("thread 1 [crashed]:\nf()\n\tf.cpp:3\n");
  EXPECT_EQ(none.headline, kUnknownFatalHeadline);
  EXPECT_EQ(none.frames.size(), 1u);
}

}  // namespace
}  // namespace tavro::reporting

namespace tavro::reporting {
namespace {

TEST(ReleaseName, NamesThePlatformAndTheBuildWhenThereIsOne) {
  // The build follows a plus sign; when it is empty the plus goes too.
  EXPECT_EQ(ReleaseName("1.1.7", "117.d2c3a2be"), "tavro-linux@1.1.7+117.d2c3a2be");
  EXPECT_EQ(ReleaseName("1.1.7", ""), "tavro-linux@1.1.7");
}

}  // namespace
}  // namespace tavro::reporting
