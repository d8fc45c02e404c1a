/*
 * Exercises the config manager from construction through refresh, cache file and restart, with a
 * scripted fetcher, a recording merger and a fake clock in place of the real services. Env owns
 * these along with a temporary directory, and each manager it makes shares them, so a second
 * manager on the same Env plays the part of a restarted program. A refresh passes from the fetcher
 * into the current snapshot, the merger and the cache file, and the tests look at all three. The
 * concurrency tests hold the fetcher inside a call to fix the order in which threads arrive.
 */
#include "appconfig/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "answer.h"
#include "base/files.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"
#include "test_support/thread_state.h"

namespace tavro::appconfig {
namespace {

using testing::answer;

// Answers with scripted bodies (or errors); a call can be held until released.
class FakeFetcher : public Fetcher {
 public:
  // A held call gives up with its context's error when the context ends.
  base::Result<apirecords::AppConfigResponse> FetchAppConfig(const base::Context& ctx, const std::string& build) override {
    // Registered before mu_ is taken, so a callback that runs at once on this thread does not lock
    // mu_ twice. The callback takes mu_ before notifying; otherwise the context could end between
    // the waiter's test of ctx.Done() and its sleep, and the wake-up would be lost.
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(mu_);
      released_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    builds_.push_back(build);
    // Counted before the wait, so AwaitCalls can see a call that is still being held.
    ++calls_;
    released_.wait(lk, [&] { return !hold_ || ctx.Done(); });
    // Still held after the wait means that the context ended it. When a release and a cancellation
    // both came, the release wins and the scripted answer is given.
    if (hold_) return base::Fail(ctx.Err());
    if (fail_) return base::Fail(fail_);
    // The body is read after the wait, so a held call returns whatever is scripted at the moment
    // of its release.
    return answer(body_);
  }
  void Answer(std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    body_ = std::move(body);
    // Clears an earlier scripted failure, which would otherwise take precedence over the new body.
    fail_ = base::Error();
  }
  void Fail(base::Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_ = std::move(e);
  }
  // Must be set before the refresh starts; a call that has already passed its wait is not
  // affected.
  void Hold() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = false;
    released_.notify_all();
  }
  void AwaitCalls(int n) {
    // Polls through Calls(), which takes the lock anew each time. A timeout is a fatal failure in
    // this helper, yet it returns to the test body, which carries on.
    ASSERT_TRUE(::tavro::test::Eventually([&] { return Calls() >= n; }));
  }
  int Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  std::vector<std::string> Builds() {
    std::lock_guard<std::mutex> lk(mu_);
    return builds_;
  }

 private:
  // Guards the members below, since refreshes run on other threads while the test scripts and
  // reads this object.
  std::mutex mu_;
  std::condition_variable released_;
  // An empty object is a valid answer, so a test that scripts nothing still gets a successful
  // fetch.
  std::string body_ = "{}";
  base::Error fail_;
  bool hold_ = false;
  int calls_ = 0;
  std::vector<std::string> builds_;
};

// Keeps the domain list of every call in order, so tests can check both how often a merge happened
// and what it was given.
class FakeMerger : public DomainMerger {
 public:
  void MergeDomains(const std::vector<apirecords::APIDomain>& domains) override {
    std::lock_guard<std::mutex> lk(mu_);
    merges.push_back(domains);
  }
  std::mutex mu_;
  std::vector<std::vector<apirecords::APIDomain>> merges;
};

// Offers version 1.2.0 to a program that runs 1.0.0 by default, and sets flags that can be told
// from the defaults. It also carries values that must not reach the cache file: the analytics uid,
// the diagnostics request and the verbose deadline.
const char* kAnswer = R"({
  "app_version": {"latest_version": "1.2.0", "update_url": "https://u.example",
                  "direct_download": {"version": "1.2.0", "url": "https://dl.example/a.deb", "sha256": "ab", "size_bytes": 9}},
  "feature_flags": {"routing_enabled": true, "wake_refresh_enabled": false},
  "client_reporting": {"analytics_uid": "secret-uid", "policy_version": 3},
  "diagnostics_request": {"id": "dr-1", "status": "pending", "expires_at": "2027-01-02T00:00:00Z"},
  "diagnostics_verbose_until": "2027-01-01T00:00:00Z",
  "api_domains": [{"url": "https://api2.example", "name": "b", "priority": 2}],
  "probe_targets": {"https": ["https://p.example/"]}
})";

// dir comes first because cache is computed from it. Managers receive the address of clock, so an
// Env must outlive the managers it makes.
struct Env {
  test::TempDir dir;
  // The "data" directory does not exist yet; a refresh has to create it before it can write the
  // file.
  std::string cache = dir.File("data/app-config.json");
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  std::shared_ptr<FakeMerger> merger = std::make_shared<FakeMerger>();
  base::FakeClock clock;

  // Each call builds a new manager on the same cache path, fetcher and merger. The version
  // argument lets a test restart as a newer or older program.
  std::unique_ptr<Manager> Make(std::string version = "1.0.0") {
    return std::make_unique<Manager>(ManagerOptions{.fetcher = fetcher,
                                                    .merger = merger,
                                                    .cachePath = cache,
                                                    .product = "tavro",
                                                    .platform = "linux",
                                                    .currentVersion = version,
                                                    .build = "117.abc",
                                                    .clock = &clock});
  }
};

// Construction alone must supply usable defaults, without calling the merger or creating the cache
// file.
TEST(ConfigManager, DefaultsWithoutCache) {
  Env env;
  auto m = env.Make();
  Snapshot s = m->Current();
  EXPECT_FALSE(s.FromCache);
  EXPECT_TRUE(s.FetchedAt.IsZero());
  EXPECT_EQ(s.Flags, DefaultFeatureFlags());
  EXPECT_EQ(s.Update.Kind, "none");
  EXPECT_EQ(s.Update.CurrentVersion, "1.0.0");
  EXPECT_EQ(s.ProbeTargets, DefaultProbeTargets());
  EXPECT_TRUE(env.merger->merges.empty());
  EXPECT_FALSE(base::FileExists(env.cache));
}

TEST(ConfigManager, RefreshInstallsAndCaches) {
  Env env;
  env.fetcher->Answer(kAnswer);
  auto m = env.Make();
  auto [snap, err] = m->Refresh(base::Background());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(env.fetcher->Builds(), std::vector<std::string>{"117.abc"});
  EXPECT_EQ(snap.Update.Kind, "optional");
  ASSERT_TRUE(snap.Update.DirectDownload);
  // The fake clock has not moved since the refresh, so the stamp can be compared for equality.
  EXPECT_EQ(snap.FetchedAt, base::Time::FromSys(env.clock.Now()));
  EXPECT_TRUE(m->Flags().RoutingEnabled);
  EXPECT_EQ(m->Current().ClientReporting->AnalyticsUID, "secret-uid");
  ASSERT_EQ(env.merger->merges.size(), 1u);
  EXPECT_EQ(env.merger->merges[0].at(0).URL, "https://api2.example");

  auto text = base::ReadFile(env.cache);
  ASSERT_TRUE(text);
  // The snapshot in memory keeps the uid, as checked above, while the file must hold neither it
  // nor the two diagnostics values.
  EXPECT_EQ(text->find("secret-uid"), std::string::npos);
  EXPECT_EQ(text->find("dr-1"), std::string::npos);
  EXPECT_EQ(text->find("2027-01-01"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
  // rfind with position 0 tests for a prefix. It fixes the two-space indent and the order of the
  // first members, and shows that the policy version stays in clientReporting when the uid is
  // taken out.
  EXPECT_EQ(text->rfind("{\n  \"clientReporting\": {\n    \"policy_version\": 3\n  },\n  \"fetchedAt\": ", 0), 0u)
      << *text;
  auto stored = json::Parse(*text);
  ASSERT_TRUE(stored);
  // The expected list is not alphabetical, so this checks the order in the document and also that
  // no diagnostics member was added.
  std::vector<std::string> keys;
  for (auto it = stored->begin(); it != stored->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"clientReporting", "fetchedAt", "fromCache", "flags", "policy", "update",
                                      "maintenanceMode", "geoAssetUrls", "probeTargets", "apiDomains", "rawFlags"}));
  // The mask 0777 strips the file type and leaves the permission bits. File and directory must
  // both be open to their owner alone, with 0600 and 0700.
  struct stat st;
  ASSERT_EQ(::stat(env.cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(env.dir.File("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One entry in the directory means that writing the cache left no temporary file behind.
  EXPECT_EQ(test::ListDir(env.dir.File("data")), std::vector<std::string>{"app-config.json"});
}

TEST(ConfigManager, CacheAcrossRestart) {
  Env env;
  env.fetcher->Answer(kAnswer);
  // This manager is gone at the end of the statement, so what the next one knows can come from
  // nothing but the cache file.
  ASSERT_FALSE(env.Make("1.0.0")->Refresh(base::Background()).err);
  // Forgets the merge made by the refresh, so the count below belongs to loading the cache.
  env.merger->merges.clear();

  // The update was installed meanwhile: the decision is taken afresh.
  auto m = env.Make("1.2.0");
  Snapshot s = m->Current();
  EXPECT_TRUE(s.FromCache);
  // The stored decision was "optional", made for 1.0.0. Judged again for 1.2.0, the same policy
  // gives "none", and the installer goes with it.
  EXPECT_EQ(s.Update.Kind, "none");
  EXPECT_EQ(s.Update.CurrentVersion, "1.2.0");
  EXPECT_FALSE(s.Update.DirectDownload);
  EXPECT_EQ(s.Policy.Source, "app_version");
  EXPECT_TRUE(s.Flags.RoutingEnabled);
  EXPECT_FALSE(s.Flags.WakeRefreshEnabled);
  EXPECT_TRUE(s.Flags.Present);  // parsed again from the stored raw flags
  EXPECT_EQ(s.ProbeTargets, std::vector<std::string>{"https://p.example/"});
  EXPECT_FALSE(s.DiagnosticsRequest);
  ASSERT_TRUE(s.ClientReporting);
  // The reporting block comes back because its policy version was stored, but with an empty uid,
  // which a new fetch has to supply.
  EXPECT_EQ(s.ClientReporting->AnalyticsUID, "");
  EXPECT_EQ(s.FetchedAt, base::Time::FromSys(env.clock.Now()));
  ASSERT_EQ(env.merger->merges.size(), 1u);
  EXPECT_EQ(env.merger->merges[0].at(0).URL, "https://api2.example");

  // An older running version still gets its optional update, with the installer.
  EXPECT_EQ(env.Make("1.1.0")->Current().Update.Kind, "optional");
  EXPECT_TRUE(env.Make("1.1.0")->Current().Update.DirectDownload);
}

// A cache file that cannot be read in full is dropped as a whole: a bad time or one member of the
// wrong type brings back the defaults, even when other members could be parsed.
TEST(ConfigManager, CacheShapes) {
  struct Case {
    const char* name;
    std::string content;
    bool loads;
    bool routing;
    bool present;
    std::vector<std::string> probes;
  } cases[] = {
      {"not JSON", "{\"flags\":", false, false, false, DefaultProbeTargets()},
      {"truncated", std::string(R"({"fetchedAt":"2026-01-01T00:00:00Z","flags":{"routing_enabled":tr)"), false, false,
       false, DefaultProbeTargets()},
      {"wrong member type", R"({"fetchedAt":"2026-01-01T00:00:00Z","maintenanceMode":"yes"})", false, false, false,
       DefaultProbeTargets()},
      {"bad time", R"({"fetchedAt":"yesterday"})", false, false, false, DefaultProbeTargets()},
      {"array", "[]", false, false, false, DefaultProbeTargets()},
      {"stored flags without raw flags",
       R"({"fetchedAt":"2026-01-01T00:00:00Z","flags":{"routing_enabled":true},"probeTargets":[]})", true, true, false,
       DefaultProbeTargets()},
      {"raw flags win over stored flags",
       R"({"fetchedAt":"2026-01-01T00:00:00Z","flags":{"routing_enabled":true},"rawFlags":{"speed_test_enabled":true},"probeTargets":["https://x.example/"]})",
       true,
       false,
       true,
       {"https://x.example/"}},
  };
  for (const auto& c : cases) {
    Env env;
    // The file is written before any manager exists, so the test has to make the directory itself.
    // Both helpers return an error that is false on success.
    ASSERT_FALSE(base::MakeDirs(env.dir.File("data")));
    ASSERT_FALSE(base::WriteFileAtomic(env.cache, c.content));
    Snapshot s = env.Make()->Current();
    EXPECT_EQ(s.FromCache, c.loads) << c.name;
    // In the last row the stored flags turn routing on, but the raw flags do not mention it, so
    // the result is false: the two sets are not combined.
    EXPECT_EQ(s.Flags.RoutingEnabled, c.routing) << c.name;
    EXPECT_EQ(s.Flags.Present, c.present) << c.name;
    // An empty stored list counts as no list, so the row with "probeTargets":[] ends up with the
    // default targets.
    EXPECT_EQ(s.ProbeTargets, c.probes) << c.name;
    // A loaded cache triggers one merge even though these rows name no domains, while a rejected
    // one triggers none.
    EXPECT_EQ(env.merger->merges.size(), c.loads ? 1u : 0u) << c.name;
  }
}

TEST(ConfigManager, FailedRefreshChangesNothing) {
  Env env;
  env.fetcher->Answer(kAnswer);
  auto m = env.Make();
  ASSERT_FALSE(m->Refresh(base::Background()).err);
  const std::string cached = *base::ReadFile(env.cache);

  const base::Error down = base::Error::New("service unreachable");
  env.fetcher->Fail(down);
  // Moving the clock gives any rewritten cache a different fetchedAt, which the byte comparison
  // below would notice.
  env.clock.Advance(std::chrono::minutes(5));
  auto [snap, err] = m->Refresh(base::Background());
  EXPECT_TRUE(base::Is(err, down));
  // The outcome carries the last good snapshot next to the error, so a caller can keep working
  // with it.
  EXPECT_TRUE(snap.Flags.RoutingEnabled);
  EXPECT_EQ(snap.FetchedAt, m->Current().FetchedAt);
  EXPECT_EQ(*base::ReadFile(env.cache), cached);
  EXPECT_EQ(env.merger->merges.size(), 1u);
}

// Leaves out the fetcher, merger, cache path and clock, which shows that the manager can be built
// without them. Refresh then reports ErrNoFetcher and still returns a snapshot with the running
// version.
TEST(ConfigManager, WithoutFetcher) {
  test::TempDir dir;
  Manager m({.product = "tavro", .platform = "linux", .currentVersion = "1.0.0", .build = "1"});
  auto [snap, err] = m.Refresh(base::Background());
  EXPECT_TRUE(base::Is(err, ErrNoFetcher));
  EXPECT_EQ(err.Text(), "config fetcher not configured");
  EXPECT_EQ(snap.Update.CurrentVersion, "1.0.0");
}

TEST(ConfigManager, ConcurrentRefreshesShareOneFetch) {
  Env env;
  env.fetcher->Answer(kAnswer);
  env.fetcher->Hold();
  auto m = env.Make();

  RefreshOutcome first, second;
  std::thread a([&] { first = m->Refresh(base::Background()); });
  // The first refresh must be inside the fetcher before the second thread starts; otherwise it
  // would not be settled which of them leads.
  env.fetcher->AwaitCalls(1);
  // Zero until the second thread publishes its own id, as its first step before it refreshes.
  std::atomic<pid_t> secondThread{0};
  std::thread b([&] {
    secondThread = test::CurrentThreadID();
    second = m->Refresh(base::Background());
  });
  // A caller that gives up waits no longer than its own context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Runs on the test's own thread while the fetch is still held. Were it to wait for that fetch,
  // it would never return and Release below would not be reached.
  auto [gaveUp, gaveUpErr] = m->Refresh(ctx);
  EXPECT_TRUE(base::Is(gaveUpErr, base::ErrCanceled)) << gaveUpErr.Text();
  EXPECT_FALSE(gaveUp.FromCache);

  // The fetch ends only once the second caller waits for it: with the
  // manager's locks free, its sleep is the wait for the running fetch.
  test::AwaitSleeping(secondThread);
  env.fetcher->Release();
  a.join();
  b.join();
  // One call in total means that neither the second caller nor the cancelled one started a fetch
  // of its own.
  EXPECT_EQ(env.fetcher->Calls(), 1);
  EXPECT_FALSE(first.err);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(first.snapshot.FetchedAt, second.snapshot.FetchedAt);
  EXPECT_EQ(second.snapshot.Update.Kind, "optional");

  // The next refresh fetches again, and its answer replaces the last one.
  env.fetcher->Answer(R"({"app_version":{"latest_version":"1.3.0"}})");
  env.clock.Advance(std::chrono::seconds(1));
  auto [third, err] = m->Refresh(base::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(env.fetcher->Calls(), 2);
  EXPECT_EQ(m->Current().Policy.LatestVersion, "1.3.0");
  // A new manager reads the file, so this shows that the second answer replaced the first in the
  // cache as well as in memory.
  EXPECT_EQ(env.Make()->Current().Policy.LatestVersion, "1.3.0");
}

TEST(ConfigManager, JoinerFetchesAgainWhenTheLeaderGivesUp) {
  Env env;
  env.fetcher->Answer(kAnswer);
  env.fetcher->Hold();
  auto m = env.Make();

  auto [leaderCtx, cancelLeader] = base::WithCancel(base::Background());
  RefreshOutcome led, joined;
  // The context is copied by an init-capture, which gives the thread its own handle. The outcomes
  // are captured by reference and are read after the join.
  std::thread a([&, ctx = leaderCtx] { led = m->Refresh(ctx); });
  env.fetcher->AwaitCalls(1);
  // Whether this thread arrives before or after the cancellation is left open: it either joins the
  // running fetch or starts its own, and the expectations below hold both ways.
  std::thread b([&] { joined = m->Refresh(base::Background()); });
  cancelLeader();
  // The fetcher is still held, so the leader can end through its cancelled context and in no other
  // way. Releasing earlier could let its fetch succeed.
  a.join();
  EXPECT_TRUE(base::Is(led.err, base::ErrCanceled)) << led.err.Text();

  // The joiner's own context never ended, so the leader's cancellation is not
  // its answer: it fetches for itself.
  env.fetcher->Release();
  b.join();
  EXPECT_FALSE(joined.err) << joined.err.Text();
  EXPECT_EQ(joined.snapshot.Update.Kind, "optional");
  // Two calls: the one the leader abandoned and the one the joiner made for itself.
  EXPECT_EQ(env.fetcher->Calls(), 2);
  EXPECT_EQ(m->Current().Update.Kind, "optional");
}

}  // namespace
}  // namespace tavro::appconfig
