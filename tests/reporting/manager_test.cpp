/*
 * Drives a real Manager over a stored file in a temporary folder and against a loopback relay, so
 * that tests can check both what it writes and what it sends. The usual path is make() to open the
 * folder, activate() to give configuration and consent, Track() to fill the queue and flush() to
 * send it. Time comes from a fake clock, so waiting periods pass by Advance(). A restart is played
 * by releasing the manager and calling make() again on the same folder; the old one goes first, so
 * that two managers never share one file.
 */
#include "reporting/manager.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "ids/ids.h"
#include "reporting/relay.h"
#include "test_support/temp_dir.h"

namespace tavro::reporting {
namespace {

using test::Relay;
using test::RelayReply;

class ManagerTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture itself, so a manager built from these options must not
  // outlive the test object.
  Options options() {
    Options o;
    o.Directory = dir_.File("reporting");
    o.Version = "2.0.0";
    o.Build = "200";
    o.Channel = "release";
    o.BaseURL = [this] { return relay_.BaseURL(); };
    o.APIIndex = [] { return 1; };
    o.ConnectionState = [] { return std::string("connected"); };
    o.clock = &clock_;
    // A constant in place of a random draw keeps every run the same.
    o.uniform = [] { return std::optional<double>(0.0); };
    o.supportLog = [this](const std::string& line) {
      std::lock_guard lock(logMu_);
      supportLines_.push_back(line);
    };
    // With no background flushing the test decides when a request goes out and can expect exact
    // counts.
    o.startLoop = false;
    return o;
  }
  // A failed start is recorded as a test failure with its error text and comes back as null.
  std::shared_ptr<Manager> make() {
    auto m = Manager::New(options());
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    return m ? *m : nullptr;
  }
  // Nothing is sent until all three are in place: a known configuration that allows it, the user's
  // choice and the acknowledged consent. A failed ASSERT here leaves only this helper, not the
  // calling test.
  static void activate(Manager& m) {
    Config c;
    c.Known = true;
    c.AnalyticsEnabled = true;
    c.CrashEnabled = true;
    m.ApplyConfig(c);
    ASSERT_FALSE(m.SetPreferences(true, true));
    ASSERT_FALSE(m.AcknowledgeConsent());
  }
  // An unreadable file gives a JSON null rather than an exception; malformed text makes parse
  // throw.
  json::Value fileJSON() {
    auto t = base::ReadFile(dir_.File("reporting/reporting.json"));
    if (!t) return {};
    return json::Value::parse(*t);
  }
  // The batch sizes the relay received, in order.
  std::vector<size_t> batchSizes() {
    std::vector<size_t> out;
    for (const auto& r : relay_.Requests()) out.push_back(json::Value::parse(r.body)["batch"].size());
    return out;
  }
  // The deadline bounds an exchange that gets stuck. The error is returned unchecked because
  // several tests expect a particular one.
  base::Error flush() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
    base::ScopedCancel done(cancel);
    return mgr_->Flush(ctx);
  }

  // Folder, clock and relay are declared before mgr_ and so are destroyed after it, as the manager
  // uses all three.
  tavro::test::TempDir dir_;
  base::FakeClock clock_;
  Relay relay_;
  std::shared_ptr<Manager> mgr_;
  // Held around supportLines_, since the log callback may run on a thread other than the test's.
  std::mutex logMu_;
  std::vector<std::string> supportLines_;
};

TEST_F(ManagerTest, FirstStartWritesTwoIdentifiersConsentPendingAndTheInstallEvent) {
  mgr_ = make();
  json::Value f = fileJSON();
  ASSERT_TRUE(f.is_object());
  std::vector<std::string> keys;
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  // The names are compared in file order, which is not alphabetical, so adding, renaming or moving
  // a stored member fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "sentry_install_id", "installed_at", "preferences", "config",
                                            "queue", "sequence", "first_connect", "limit_day", "FailedCount",
                                            "OpenCount", "last_open"}));
  EXPECT_TRUE(ids::IsUUID(f["install_id"].get<std::string>()));
  EXPECT_TRUE(ids::IsUUID(f["sentry_install_id"].get<std::string>()));
  // Two equal identifiers would make the file count as damaged on the next start; see the second
  // text in ADamagedFileIsMovedAsideAndConsentStartsOver.
  EXPECT_NE(f["install_id"], f["sentry_install_id"]);
  EXPECT_EQ(f["preferences"], json::Value::parse(
                                  R"({"usage_analytics":false,"crash_reports":false,"consent_version":0,"needs_consent":true})"));
  EXPECT_EQ(f["sequence"], 1);
  ASSERT_EQ(f["queue"].size(), 1u);
  EXPECT_EQ(f["queue"][0]["event"], "app_install");
  EXPECT_EQ(f["queue"][0]["properties"]["src"], "direct");
  EXPECT_EQ(f["queue"][0]["properties"]["distinct_id"], f["install_id"]);
  EXPECT_EQ(f["last_open"], "0001-01-01T00:00:00Z");
  // The mask drops the set-id and sticky bits; what is left has to be exactly 0600.
  EXPECT_EQ(std::filesystem::status(dir_.File("reporting/reporting.json")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A restart keeps the same identities.
  const std::string id = mgr_->InstallID();
  // In a plain assignment make() would run before the old manager is released, and both would have
  // the file open for use at once.
  mgr_.reset();
  mgr_ = make();
  EXPECT_EQ(mgr_->InstallID(), id);
}

TEST_F(ManagerTest, NothingIsSentBeforeConsentThenTheQueueGoes) {
  mgr_ = make();
  Config c;
  c.Known = true;
  c.AnalyticsEnabled = true;
  mgr_->ApplyConfig(c);
  // Tracked while consent is pending, this event is discarded rather than queued, so the queue
  // below still holds one entry.
  mgr_->Track("feature_use", json::Value{{"key", "boost"}});
  // Having no consent is not an error: the flush succeeds and sends nothing.
  EXPECT_FALSE(flush());
  EXPECT_EQ(relay_.Count(), 0u);
  EXPECT_EQ(mgr_->Queue().size(), 1u);  // only the install event, kept for later

  ASSERT_FALSE(mgr_->SetPreferences(true, false));
  EXPECT_FALSE(flush());
  EXPECT_EQ(relay_.Count(), 0u);  // the choice alone is not consent
  ASSERT_FALSE(mgr_->AcknowledgeConsent());
  EXPECT_FALSE(flush());
  ASSERT_EQ(relay_.Count(), 1u);
  auto req = relay_.Requests()[0];
  // The base URL ends in /api/v1/, but the batch goes to a path directly under /api/.
  EXPECT_EQ(req.path, "/api/r/a/batch/");
  EXPECT_EQ(req.headers.find("Content-Type")->second, "application/json");
  json::Value body = json::Value::parse(req.body);
  EXPECT_EQ(body["api_key"], "jm_q_sorbu_fenlatc");
  ASSERT_EQ(body["batch"].size(), 1u);
  EXPECT_EQ(body["batch"][0]["event"], "app_install");
  EXPECT_EQ(body["batch"][0]["properties"]["consent_v"], 1);
  // True here goes with the "connected" state in options(), as api_idx 1 below goes with its
  // APIIndex.
  EXPECT_EQ(body["batch"][0]["properties"]["via_vpn"], true);
  EXPECT_EQ(body["batch"][0]["properties"]["api_idx"], 1);
  EXPECT_TRUE(mgr_->Queue().empty());
  // Consent was given without crash reports.
  EXPECT_TRUE(mgr_->CurrentState().AnalyticsEnabled);
  EXPECT_FALSE(mgr_->CurrentState().CrashEnabled);
  EXPECT_EQ(mgr_->CurrentState().Environment, "production");
  // The options say "release", yet the state reports "direct", the same word the install event
  // carries as src.
  EXPECT_EQ(mgr_->CurrentState().Channel, "direct");
}

TEST_F(ManagerTest, TwoHundredFiftyEventsGoAsThreeBatches) {
  mgr_ = make();
  activate(*mgr_);
  for (int i = 0; i < 249; ++i) mgr_->Track("feature_use", json::Value{{"key", "share"}});
  // 249 tracked events and the install event from the first start; repeats of one event are not
  // merged.
  ASSERT_EQ(mgr_->Queue().size(), 250u);
  EXPECT_FALSE(flush());
  // A batch takes at most 100 events, so 250 go as 100, 100 and the remaining 50, all within one
  // flush.
  EXPECT_EQ(batchSizes(), (std::vector<size_t>{100, 100, 50}));
  EXPECT_TRUE(mgr_->Queue().empty());
  // An empty queue is stored as null, not as an empty list.
  EXPECT_TRUE(fileJSON()["queue"].is_null());
}

TEST_F(ManagerTest, AServerFailureBacksOffThirtySeconds) {
  mgr_ = make();
  activate(*mgr_);
  // One scripted reply: the first request gets 503 and later ones the relay's default 200.
  relay_.Script({{503}});
  base::Error err = flush();
  EXPECT_EQ(err.Text(), "analytics HTTP 503");
  EXPECT_EQ(mgr_->Queue().size(), 1u);
  clock_.Advance(std::chrono::seconds(29));
  // At 29 of 30 seconds the flush is refused locally, which the unchanged request count confirms.
  EXPECT_TRUE(base::Is(flush(), ErrRetryBackoff));
  EXPECT_EQ(relay_.Count(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(flush());
  EXPECT_EQ(relay_.Count(), 2u);
  EXPECT_TRUE(mgr_->Queue().empty());
}

// Formats a UTC time by the given strftime pattern. The longest form used, with a full weekday
// name, needs under 40 characters, so 64 bytes leave room; day and month names follow the process
// locale.
std::string httpDate(time_t t, const char* format) {
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[64];
  strftime(buf, sizeof buf, format, &parts);
  return buf;
}

TEST_F(ManagerTest, RateLimitFollowsRetryAfter) {
  mgr_ = make();
  activate(*mgr_);
  struct Case {
    std::string name;
    // Built from the current time because each case moves the clock on, which would make a fixed
    // date stale.
    std::function<std::string(time_t now)> header;
    int64_t waitSeconds;
  };
  // Plain seconds and the three HTTP date forms are honoured, up to 86400 seconds: 999999 becomes
  // one day. A past date, a negative number or unreadable text gives 60 seconds instead.
  const std::vector<Case> cases = {
      {"seconds", [](time_t) { return std::string("120"); }, 120},
      {"capped at a day", [](time_t) { return std::string("999999"); }, 86400},
      {"IMF date", [](time_t n) { return httpDate(n + 300, "%a, %d %b %Y %H:%M:%S GMT"); }, 300},
      {"RFC 850 date", [](time_t n) { return httpDate(n + 400, "%A, %d-%b-%y %H:%M:%S GMT"); }, 400},
      {"asctime date", [](time_t n) { return httpDate(n + 500, "%a %b %e %H:%M:%S %Y"); }, 500},
      {"past date", [](time_t n) { return httpDate(n - 3600, "%a, %d %b %Y %H:%M:%S GMT"); }, 60},
      {"negative", [](time_t) { return std::string("-5"); }, 60},
      {"garbage", [](time_t) { return std::string("soon"); }, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const time_t now = std::chrono::system_clock::to_time_t(clock_.Now());
    relay_.Script({{429, {{"Retry-After", c.header(now)}}}});
    const size_t before = relay_.Count();
    EXPECT_TRUE(base::Is(flush(), ErrRateLimited));
    EXPECT_EQ(relay_.Count(), before + 1);
    EXPECT_EQ(mgr_->RetryAfter().Sub(base::Time::FromSys(clock_.Now())), std::chrono::seconds(c.waitSeconds));
    clock_.Advance(std::chrono::seconds(c.waitSeconds - 1));
    EXPECT_TRUE(base::Is(flush(), ErrRetryBackoff));
    EXPECT_EQ(relay_.Count(), before + 1);
    // The last second ends the wait, so the next case starts with sending allowed again.
    clock_.Advance(std::chrono::seconds(1));
  }
  // The install event was kept through all eight refusals and goes out now.
  EXPECT_FALSE(flush());
  EXPECT_TRUE(mgr_->Queue().empty());
}

TEST_F(ManagerTest, ALostIdentityOrConsentDuringAnExchangeAcknowledgesNothing) {
  struct Case {
    std::string name;
    std::function<void(Manager&)> change;
    // Clearing the identity keeps the install event and the two tracked ones; opting out or a
    // remote switch-off empties the queue.
    size_t queuedAfter;
  };
  const std::vector<Case> cases = {
      {"identity cleared", [](Manager& m) { m.ClearIdentity(); }, 3},
      {"opted out", [](Manager& m) { (void)m.SetPreferences(false, true); }, 0},
      {"disabled remotely", [](Manager& m) {
         Config c;
         c.Known = true;
         m.ApplyConfig(c);
       }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder makes each case a first start, with its own install event in the queue. The
    // previous manager was already released at the end of the loop body.
    std::filesystem::remove_all(dir_.File("reporting"));
    mgr_ = make();
    activate(*mgr_);
    mgr_->Track("feature_use", json::Value{{"key", "share"}});
    mgr_->Track("feature_use", json::Value{{"key", "boost"}});
    Manager* m = mgr_.get();
    // The hook runs on the relay's thread while flush() waits for the reply, so the change lands
    // in the middle of the exchange. A manager that held the lock these calls need during the
    // exchange would block here.
    relay_.OnRequest([&](const test::RelayRequest&) { c.change(*m); });
    EXPECT_FALSE(flush());
    // The hook refers to this pass's case and manager, so it has to go before either does.
    relay_.OnRequest(nullptr);
    EXPECT_EQ(mgr_->Queue().size(), c.queuedAfter);
    // The dropped acknowledgement is not treated as a failure and starts no waiting period.
    EXPECT_TRUE(mgr_->RetryAfter().IsZero());
    mgr_.reset();
  }
}

TEST_F(ManagerTest, AnOversizeBatchIsHalvedAndAnEventTooLargeAloneIsDropped) {
  // A stored queue of 100 events of 3,000 bytes each (the file is the only
  // way to get events that large), the fifth one of 300,000 bytes.
  mgr_ = make();
  // The file of a real first start supplies valid identifiers and every other member; only what
  // the test needs is replaced. The manager is released before the rewrite so that it cannot save
  // over it.
  json::Value f = fileJSON();
  mgr_.reset();
  f["preferences"] = json::Value::parse(
      R"({"usage_analytics":true,"crash_reports":false,"consent_version":1,"needs_consent":false})");
  f["config"]["Known"] = true;
  f["config"]["AnalyticsEnabled"] = true;
  json::Value q = json::Value::array();
  // Event 5 is over the limit by itself, so any batch that holds it is too, at whatever size.
  // Halving goes on until it stands alone and is dropped, and the other 99 go out.
  for (int i = 1; i <= 100; ++i) {
    json::Value e = {{"event", "feature_use"},
                     {"properties", {{"key", "share"}, {"q", i}, {"pad", std::string(i == 5 ? 300000 : 3000, 'x')}}},
                     {"timestamp", "2026-01-01T00:00:00Z"}};
    q.push_back(e);
  }
  f["queue"] = q;
  f["sequence"] = 100;
  ASSERT_FALSE(base::WriteFileInPlace(dir_.File("reporting/reporting.json"), f.dump()));
  mgr_ = make();
  EXPECT_FALSE(flush());
  EXPECT_TRUE(mgr_->Queue().empty());
  size_t total = 0;
  for (const auto& r : relay_.Requests()) {
    EXPECT_LE(r.body.size(), kMaxBatchBytes);
    total += json::Value::parse(r.body)["batch"].size();
  }
  EXPECT_EQ(total, 99u);
  // Only a lower bound, as the exact number of requests depends on where the halves fall.
  EXPECT_GE(relay_.Count(), 3u);
  std::lock_guard lock(logMu_);
  ASSERT_EQ(supportLines_.size(), 1u);
  // One line for one lost event, giving its name but none of its properties.
  EXPECT_EQ(supportLines_[0], "analytics event dropped: feature_use is too large to send");
}

TEST_F(ManagerTest, ADamagedFileIsMovedAsideAndConsentStartsOver) {
  std::filesystem::create_directories(dir_.File("reporting"));
  // Not JSON; two equal identifiers; an identifier that is not a UUID. The second also holds a
  // full consent, which must not be carried over.
  const std::vector<std::string> damaged = {
      "{not json",
      R"({"install_id":"a0b1c2d3-0000-4000-8000-000000000001","sentry_install_id":"a0b1c2d3-0000-4000-8000-000000000001","preferences":{"usage_analytics":true,"crash_reports":true,"consent_version":1,"needs_consent":false}})",
      R"({"install_id":"nope","sentry_install_id":"a0b1c2d3-0000-4000-8000-000000000001"})",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(base::WriteFileInPlace(dir_.File("reporting/reporting.json"), text));
    mgr_ = make();
    ASSERT_TRUE(mgr_);
    // The damaged text is kept byte for byte, and each pass replaces the copy left by the one
    // before.
    EXPECT_EQ(*base::ReadFile(dir_.File("reporting/reporting.json.bad")), text);
    Preferences p = mgr_->GetPreferences();
    EXPECT_TRUE(p.needs_consent);
    EXPECT_FALSE(p.usage_analytics);
    EXPECT_FALSE(p.crash_reports);
    // The state that replaces the damaged one has to accept a new consent.
    activate(*mgr_);
    mgr_.reset();
  }
}

TEST_F(ManagerTest, TheFlushLoopRunsOnTheClockAndCloseStopsIt) {
  Options o = options();
  o.startLoop = true;
  mgr_ = *Manager::New(o);
  activate(*mgr_);
  // The loop has to be asleep on the fake clock before time moves; a sleep begun after Advance()
  // would wait for another period.
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  // Giving consent does not send at once; the queue waits for the loop.
  EXPECT_EQ(relay_.Count(), 0u);
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(relay_.WaitFor(1));
  // The relay counts a request before it answers, so the first exchange may still be open here.
  // This event must nevertheless survive for the second request.
  mgr_->Track("feature_use", json::Value{{"key", "boost"}});
  mgr_->Close();  // the last flush sends what is left
  EXPECT_EQ(relay_.Count(), 2u);
  EXPECT_TRUE(base::Is(mgr_->SetPreferences(true, true), ErrClosed));
  // A closed manager reports analytics as off although consent was given.
  EXPECT_FALSE(mgr_->CurrentState().AnalyticsEnabled);
}

TEST_F(ManagerTest, ListenersSeeEveryChangeOfTheActiveConditions) {
  mgr_ = make();
  std::vector<std::pair<bool, bool>> seen;
  // The list has no lock and is read right after the calls, so listeners must have run by the time
  // each call returns.
  auto unsubscribe = mgr_->SubscribeState([&](const State& s) { seen.emplace_back(s.AnalyticsEnabled, s.CrashEnabled); });
  activate(*mgr_);
  ASSERT_FALSE(mgr_->SetPreferences(true, false));
  unsubscribe();
  ASSERT_FALSE(mgr_->SetPreferences(false, false));
  // Five entries for four calls made while subscribed, which fits one being delivered at
  // subscription. The change after unsubscribe() leaves no entry.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{
                      {false, false}, {false, false}, {false, false}, {true, true}, {true, false}}));
}

TEST_F(ManagerTest, SettingsAreCheckedAndTheStoredQueueIsCut) {
  mgr_ = make();
  Config c;
  c.Known = true;
  c.AnalyticsEnabled = true;
  // Outside 0 to 1, so 0.25 is stored instead. In the map below the bad entry is left out and the
  // good one stays, 1.0 itself being allowed.
  c.ErrorSampleRate = 1.5;
  c.AnalyticsSample = std::map<std::string, double>{{"app_open", -0.1}, {"connect_success", 1.0}};
  c.Member = "vip";
  mgr_->ApplyConfig(c);
  json::Value cfg = fileJSON()["config"];
  EXPECT_EQ(cfg["ErrorSampleRate"], 0.25);
  EXPECT_EQ(cfg["AnalyticsSample"], json::Value({{"connect_success", 1.0}}));
  EXPECT_EQ(cfg["Member"], "vip");
  EXPECT_FALSE(cfg.contains("UID"));
  // An unknown level is stored as empty text, while ClearIdentity() sets "free".
  mgr_->UpdateMembership("gold");
  EXPECT_EQ(fileJSON()["config"]["Member"], "");
  mgr_->ClearIdentity();
  EXPECT_EQ(fileJSON()["config"]["Member"], "free");
  EXPECT_EQ(mgr_->Queue().size(), 1u);  // consent pending keeps the queue
  c.AnalyticsEnabled = false;
  mgr_->ApplyConfig(c);
  EXPECT_TRUE(mgr_->Queue().empty());  // a known configuration without analytics empties it

  // 600 stored events load as the newest 500, and the file is rewritten.
  json::Value f = fileJSON();
  mgr_.reset();
  json::Value q = json::Value::array();
  for (int i = 1; i <= 600; ++i) {
    q.push_back({{"event", "feature_use"}, {"properties", {{"key", "share"}, {"q", i}}}, {"timestamp", "2026-01-01T00:00:00Z"}});
  }
  f["queue"] = q;
  // The stored configuration is known and has analytics off, which would empty the queue. Marked
  // as unknown, it leaves the 600 events to the length limit alone.
  f["config"]["Known"] = false;
  ASSERT_FALSE(base::WriteFileInPlace(dir_.File("reporting/reporting.json"), f.dump()));
  mgr_ = make();
  auto loaded = mgr_->Queue();
  ASSERT_EQ(loaded.size(), 500u);
  // Events 1 to 100 are cut from the front, so the oldest one left is 101.
  EXPECT_EQ(loaded.front().properties["q"], 101);
  EXPECT_EQ(fileJSON()["queue"].size(), 500u);
  mgr_->Close();
  EXPECT_TRUE(base::Is(mgr_->AcknowledgeConsent(), ErrClosed));
  c.AnalyticsEnabled = true;
  mgr_->ApplyConfig(c);
  // ApplyConfig has no error to return, so the file is the evidence: the new configuration had
  // Known set, and the file still says false.
  EXPECT_FALSE(fileJSON()["config"]["Known"]);  // a closed manager changes nothing
}

}  // namespace
}  // namespace tavro::reporting
