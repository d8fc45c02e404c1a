// The two funnels alone: their files (fresh and upgraded installations, the
// byte-order mark, broken and foreign files, the 7-day expiry, failed saves),
// the 200-event limit, the retry timer, the sending order and the single
// resend after a tunnel removal, and the result tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/network_gate.h"
#include "apirecords/errors.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "desktop/app_error.h"
#include "desktop/engagement/funnels.h"
#include "sandbox/sandbox.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// Collects log lines for exact counting. The mutex is needed because the tasks of FunnelsRig log
// from threads of their own while a test reads.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so a LogLines must outlive the funnel
  // that logs into it. The tests declare it before the funnel, which is then destroyed first.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  // Compares whole lines, not parts of them, so a test has to give the full text, such as "paywall
  // dropped expired old".
  size_t count(const std::string& line) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  // A failed read becomes empty text, so a missing file shows up as a failed comparison and the
  // error is not dereferenced.
  return r ? *r : "";
}

// Gives a time in the funnels' own text format, counted back from the fake clock: with seven days
// and one second it yields a stamp one second past the expiry limit.
std::string at(const base::FakeClock& clock, base::Duration ago) {
  return FunnelTime(clock.Now() - ago);
}

TEST(FirstConnectFunnel, FreshUnlessAnyLegacyFileExists) {
  base::FakeClock clock;
  {
    tavro::test::TempDir dir;
    auto f = FirstConnectFunnel::Load(dir.path(), &clock, nullptr);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ((*f)->state().Install, "fresh");
    // The file is written at once, compact, with the keys in order.
    EXPECT_EQ(readText(dir.File(kFirstConnectFunnelFile)),
              R"({"version":1,"install":"fresh","first_open_done":false,"connect_done":false,"outbox":[]})");
    // The return value tells whether an event was queued. The second call answers false and the
    // outbox stays at one event, so a repeated start is not reported twice.
    EXPECT_TRUE((*f)->recordFirstOpen());
    EXPECT_FALSE((*f)->recordFirstOpen());
    ASSERT_EQ((*f)->state().Outbox.size(), 1u);
    EXPECT_EQ((*f)->state().Outbox[0].Event, "first_open");
  }
  for (const char* legacy : kLegacyUserDataFiles) {
    SCOPED_TRACE(legacy);
    tavro::test::TempDir dir;
    // This entry is made as a folder and the others as plain files, so the check for legacy data
    // has to accept both kinds.
    if (std::string(legacy) == "recent-servers") {
      std::filesystem::create_directory(dir.File(legacy));
    } else {
      // WriteFileInPlace returns an error that tests false on success, hence ASSERT_FALSE around
      // the writes in these tests.
      ASSERT_FALSE(base::WriteFileInPlace(dir.File(legacy), "x"));
    }
    auto f = FirstConnectFunnel::Load(dir.path(), &clock, nullptr);
    ASSERT_TRUE(f);
    // The whole state is compared with the closed one, which refuses first-open, permission and
    // connect events alike. An upgraded installation therefore reports nothing as if it were new.
    EXPECT_EQ((*f)->state(), closedFunnelState());
    EXPECT_FALSE((*f)->recordFirstOpen());
    EXPECT_FALSE((*f)->recordPermission("vpn_permission_prompt_shown", ""));
    EXPECT_FALSE((*f)->beginConnect().counted);
    // A later run reads the upgrade back and still queues nothing, even
    // when the legacy file is gone.
    std::filesystem::remove_all(dir.File(legacy));
    // With the legacy entry gone, a new decision would come out as "fresh". The answer "upgrade"
    // can come only from the saved file.
    auto again = FirstConnectFunnel::Load(dir.path(), &clock, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->state().Install, "upgrade");
  }
}

// One queued event in each funnel's file, with and without a byte-order mark.
TEST(Funnels, ByteOrderMarkIsSkippedOnlyByTheFirstConnectFunnel) {
  base::FakeClock clock;
  // The event is stamped with the current time so that expiry cannot remove it. A count of zero
  // below is then due to the byte-order mark alone.
  const std::string event = R"({"event":"e1","result":"","event_id":"id-1","occurred_at":")" +
                            FunnelTime(clock.Now()) + R"("})";
  const std::string firstConnect =
      R"({"version":1,"install":"fresh","first_open_done":true,"connect_done":false,"outbox":[)" + event + "]}";
  const std::string paywall = R"({"version":1,"outbox":[)" + event + "]}";
  struct Case {
    FunnelKind kind;
    bool bom;
    // Events expected in the outbox after loading. The mark costs the paywall funnel its event
    // (0), while the first-connect funnel still reads it (1).
    size_t want;
  } cases[] = {
      {FunnelKind::kFirstConnect, false, 1},
      {FunnelKind::kFirstConnect, true, 1},
      {FunnelKind::kPaywall, false, 1},
      {FunnelKind::kPaywall, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind == FunnelKind::kPaywall ? "paywall" : "first-connect") + (c.bom ? " bom" : ""));
    tavro::test::TempDir dir;
    const bool pw = c.kind == FunnelKind::kPaywall;
    const std::string path = dir.File(pw ? kPaywallFunnelFile : kFirstConnectFunnelFile);
    const std::string bytes = (c.bom ? "\xEF\xBB\xBF" : "") + (pw ? paywall : firstConnect);
    ASSERT_FALSE(base::WriteFileInPlace(path, bytes));
    std::vector<FunnelEvent> outbox;
    if (pw) {
      auto f = PaywallFunnel::Load(dir.path(), &clock, nullptr);
      ASSERT_TRUE(f);
      outbox = (*f)->state().Outbox;
      // Nothing is written at load: the broken file stays as it was.
      EXPECT_EQ(readText(path), bytes);
    } else {
      auto f = FirstConnectFunnel::Load(dir.path(), &clock, nullptr);
      ASSERT_TRUE(f);
      outbox = (*f)->state().Outbox;
      EXPECT_EQ((*f)->state().Install, "fresh");
    }
    ASSERT_EQ(outbox.size(), c.want);
    if (c.want) {
      EXPECT_EQ(outbox[0].EventID, "id-1");
    }
  }
}

TEST(Funnels, BrokenOrForeignFilesLoseTheirEvents) {
  base::FakeClock clock;
  // A complete outbox array with one unexpired event, so an empty outbox after loading means that
  // the file was rejected, not that the event was too old.
  const std::string ev = R"([{"event":"e1","result":"","event_id":"id-1","occurred_at":")" + FunnelTime(clock.Now()) +
                         R"("}])";
  const std::vector<std::pair<std::string, std::string>> firstConnect = {
      {"not json", "{version"},
      {"version 2", R"({"version":2,"install":"fresh","first_open_done":false,"connect_done":false,"outbox":)" + ev +
                        "}"},
      {"unknown install", R"({"version":1,"install":"beta","first_open_done":false,"connect_done":false,"outbox":)" +
                              ev + "}"},
      {"wrong type", R"({"version":"1","install":"fresh","outbox":)" + ev + "}"},
  };
  for (const auto& [name, text] : firstConnect) {
    SCOPED_TRACE("first-connect " + name);
    tavro::test::TempDir dir;
    ASSERT_FALSE(base::WriteFileInPlace(dir.File(kFirstConnectFunnelFile), text));
    auto f = FirstConnectFunnel::Load(dir.path(), &clock, nullptr);
    ASSERT_TRUE(f);
    // A rejected first-connect file yields the closed state, not a fresh one. Otherwise a damaged
    // file would restart the funnel and count an old installation as new.
    EXPECT_EQ((*f)->state(), closedFunnelState());
    // The closed state is saved over the broken file.
    auto back = DecodeFunnelState(FunnelKind::kFirstConnect, readText(dir.File(kFirstConnectFunnelFile)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, closedFunnelState());
  }
  // The last case is valid JSON, but an array where an object is expected, so parsing alone is not
  // enough to accept a file.
  const std::vector<std::pair<std::string, std::string>> paywall = {
      {"not json", "[1,"}, {"version 2", R"({"version":2,"outbox":)" + ev + "}"}, {"array", "[]"}};
  for (const auto& [name, text] : paywall) {
    SCOPED_TRACE("paywall " + name);
    tavro::test::TempDir dir;
    ASSERT_FALSE(base::WriteFileInPlace(dir.File(kPaywallFunnelFile), text));
    auto f = PaywallFunnel::Load(dir.path(), &clock, nullptr);
    ASSERT_TRUE(f);
    EXPECT_TRUE((*f)->state().Outbox.empty());
    // Unlike the first-connect funnel, which saves its closed state at once, the paywall funnel
    // leaves a rejected file untouched and simply starts with an empty outbox.
    EXPECT_EQ(readText(dir.File(kPaywallFunnelFile)), text);
  }
}

TEST(Funnels, SevenDayBoundaryAndUnreadableTimes) {
  base::FakeClock clock;
  for (FunnelKind kind : {FunnelKind::kFirstConnect, FunnelKind::kPaywall}) {
    const bool pw = kind == FunnelKind::kPaywall;
    SCOPED_TRACE(pw ? "paywall" : "first-connect");
    tavro::test::TempDir dir;
    FunnelState s;
    // The install value has to be a known one: the first-connect loader answers an unknown value
    // with the closed state, and the events under test would be lost before their age mattered.
    s.Install = "fresh";
    s.FirstOpenDone = true;
    // The ages surround the limit: "old" is seven days and one second and goes, "edge" is exactly
    // seven days and stays, "new" is zero. "garbage" has a time that cannot be parsed and is
    // treated as expired.
    s.Outbox = {{"old", "", "", "", "", "id-old", at(clock, kFunnelEventLifetime + std::chrono::seconds(1))},
                {"edge", "", "", "", "", "id-edge", at(clock, kFunnelEventLifetime)},
                {"garbage", "", "", "", "", "id-garbage", "yesterday"},
                {"new", "", "", "", "", "id-new", at(clock, std::chrono::seconds(0))}};
    const std::string path = dir.File(pw ? kPaywallFunnelFile : kFirstConnectFunnelFile);
    ASSERT_FALSE(base::WriteFileInPlace(path, EncodeFunnelState(kind, s)));
    LogLines log;
    // Both funnels are used through their common outbox type, so one set of checks covers the two.
    std::shared_ptr<FunnelOutbox> f;
    if (pw) {
      f = *PaywallFunnel::Load(dir.path(), &clock, log.sink());
    } else {
      f = *FirstConnectFunnel::Load(dir.path(), &clock, log.sink());
    }
    const std::string prefix = pw ? "paywall" : "funnel";
    std::vector<std::string> kept;
    for (const auto& e : f->state().Outbox) kept.push_back(e.Event);
    EXPECT_EQ(kept, (std::vector<std::string>{"edge", "new"}));
    EXPECT_EQ(log.count(prefix + " dropped expired old"), 1u);
    EXPECT_EQ(log.count(prefix + " dropped expired garbage"), 1u);
    // The drop was saved.
    auto back = DecodeFunnelState(kind, readText(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Outbox.size(), 2u);
    // One second later the edge event has expired too: the head drops it.
    clock.Advance(std::chrono::seconds(1));
    // Expiry is checked here as well as at load, so a long-running process does not send an event
    // that aged in memory. The call returns the oldest event that is still valid.
    auto head = f->head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Event, "new");
    EXPECT_EQ(log.count(prefix + " dropped expired edge"), 1u);
  }
}

// A save that cannot replace the file (a folder stands where it goes).
TEST(Funnels, FailedSaveLeavesMemoryUnchanged) {
  base::FakeClock clock;
  tavro::test::TempDir dir;
  LogLines log;
  auto f = *FirstConnectFunnel::Load(dir.path(), &clock, log.sink());
  ASSERT_TRUE(f->recordFirstOpen());
  const FunnelState before = f->state();
  // Loading a fresh installation has already written this file, so it must go before a folder of
  // the same name can be created.
  std::filesystem::remove(dir.File(kFirstConnectFunnelFile));
  std::filesystem::create_directory(dir.File(kFirstConnectFunnelFile));
  // The file inside matters: an empty folder could be deleted by an ordinary remove call, while
  // one with content stays and keeps blocking the save.
  ASSERT_FALSE(base::WriteFileInPlace(dir.File(std::string(kFirstConnectFunnelFile) + "/keep"), "x"));
  EXPECT_FALSE(f->recordPermission("vpn_permission_prompt_shown", ""));
  EXPECT_FALSE(f->finishConnect(clock.Now(), "success"));
  EXPECT_EQ(f->state(), before);
  // One line for each of the two refused records above. The count is taken before remove() is
  // called, so that call has no part in it.
  EXPECT_EQ(log.count("funnel state save failed"), 2u);
  EXPECT_TRUE(f->remove(before.Outbox[0].EventID));
  // The event is still queued after remove() because the shorter outbox could not be saved. Memory
  // must not run ahead of the file, or a restart would bring back an event that memory had already
  // dropped.
  EXPECT_EQ(f->state(), before);

  auto p = *PaywallFunnel::Load(dir.path(), &clock, log.sink());
  // Nothing has to be deleted first here, since loading the paywall funnel from an empty folder
  // creates no file.
  std::filesystem::create_directory(dir.File(kPaywallFunnelFile));
  ASSERT_FALSE(base::WriteFileInPlace(dir.File(std::string(kPaywallFunnelFile) + "/keep"), "x"));
  EXPECT_FALSE(p->enqueue({"paywall_shown", "", "", "", "", "id", FunnelTime(clock.Now())}));
  EXPECT_TRUE(p->state().Outbox.empty());
  EXPECT_EQ(log.count("paywall state save failed"), 1u);
}

TEST(PaywallFunnel, FullOutboxKeepsTheNewest199AndLogsOnce) {
  base::FakeClock clock;
  tavro::test::TempDir dir;
  LogLines log;
  auto p = *PaywallFunnel::Load(dir.path(), &clock, log.sink());
  // Fills the outbox exactly to its limit. Identifiers run from id-0 to id-199, and the equal,
  // current times keep expiry out of the test.
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(p->enqueue({"e", "", "", "", "", "id-" + std::to_string(i), FunnelTime(clock.Now())}));
  }
  EXPECT_EQ(log.count("paywall funnel dropped overflow"), 0u);
  // The 201st event still succeeds: id-0 is dropped, the 199 events id-1 to id-199 stay, and
  // id-200 goes to the end, which makes 200 again.
  ASSERT_TRUE(p->enqueue({"e", "", "", "", "", "id-200", FunnelTime(clock.Now())}));
  const auto outbox = p->state().Outbox;
  ASSERT_EQ(outbox.size(), 200u);
  EXPECT_EQ(outbox.front().EventID, "id-1");
  EXPECT_EQ(outbox.back().EventID, "id-200");
  EXPECT_EQ(log.count("paywall funnel dropped overflow"), 1u);
  // The file holds what memory holds.
  EXPECT_EQ(DecodeFunnelState(FunnelKind::kPaywall, readText(dir.File(kPaywallFunnelFile)))->Outbox, outbox);
}

TEST(Funnels, RetryTimerIsArmedAtMostOnceAndNeverAfterStop) {
  base::FakeClock clock;
  tavro::test::TempDir dir;
  auto p = *PaywallFunnel::Load(dir.path(), &clock, nullptr);
  int fired = 0;
  p->setRetry(std::chrono::seconds(60));
  p->scheduleRetry([&] { fired++; });
  EXPECT_EQ(clock.PendingTimers(), 0) << "an empty outbox arms nothing";
  ASSERT_TRUE(p->enqueue({"e", "", "", "", "", "id", FunnelTime(clock.Now())}));
  // Two requests in a row must share one timer, or each failed flush would add another wake-up.
  p->scheduleRetry([&] { fired++; });
  p->scheduleRetry([&] { fired++; });
  EXPECT_EQ(clock.PendingTimers(), 1);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(fired, 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(fired, 1);
  // Firing clears the armed mark. Without that, the next scheduleRetry would take the spent timer
  // for a waiting one and retries would end.
  EXPECT_FALSE(p->timerArmed());
  // Armed again, then stopped: the timer goes and nothing arms it after.
  p->scheduleRetry([&] { fired++; });
  EXPECT_TRUE(p->timerArmed());
  p->stop();
  EXPECT_EQ(clock.PendingTimers(), 0);
  // Stopping is final: this request comes after stop() with an event still queued, yet five
  // minutes later the count is still 1.
  p->scheduleRetry([&] { fired++; });
  clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(p->timerArmed());
}

// The App side over a recording send and a control-task runner that runs
// tasks on a thread of their own.
struct FunnelsRig {
  base::FakeClock clock;
  tavro::test::TempDir dir;
  LogLines log;
  // Guards sent, answers, signedIn and tasks, which the test thread and the task threads share.
  std::mutex mu;
  std::vector<apirecords::ActivityRequest> sent;
  std::vector<base::Error> answers;  // consumed in order; then success
  bool signedIn = true;
  std::vector<std::thread> tasks;
  // Declared last and so destroyed first, because its callbacks use the members above.
  std::unique_ptr<Funnels> funnels;

  FunnelsRig() {
    FunnelsOptions o;
    o.dataDir = dir.path();
    o.clock = &clock;
    o.log = log.sink();
    // The task gets its own thread because it calls signedIn and post, which lock mu. Run inline
    // under this lock, it would deadlock, as std::mutex cannot be locked twice by one thread.
    o.runControlTask = [this](std::function<void(const base::Context&)> task) {
      std::lock_guard lock(mu);
      tasks.emplace_back([task = std::move(task)] { task(base::Background()); });
    };
    o.signedIn = [this] {
      std::lock_guard lock(mu);
      return signedIn;
    };
    // Records the request before choosing the answer, so failed sends count too. With no answers
    // left it returns an empty error, which means success.
    o.post = [this](const base::Context&, const apirecords::ActivityRequest& r) {
      std::lock_guard lock(mu);
      sent.push_back(r);
      if (answers.empty()) return base::Error();
      base::Error e = answers.front();
      answers.erase(answers.begin());
      return e;
    };
    o.paywallVariant = [] { return std::string("b"); };
    funnels = std::make_unique<Funnels>(std::move(o));
  }
  // Stop comes first so that no new retry is armed, then the remaining threads are joined.
  // Destroying a std::thread that is still joinable would end the process.
  ~FunnelsRig() {
    funnels->Stop();
    join();
  }
  // Takes the current threads out under the lock but joins them without it, since they need mu to
  // finish. A task may start another meanwhile, so the loop runs until a pass finds none.
  void join() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(tasks);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }
  std::vector<std::string> sentEvents() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.Event);
    return out;
  }
};

TEST(Funnels, SendsOldestFirstWithTheAttemptBeforeItsResult) {
  FunnelsRig rig;
  rig.funnels->StartFirstConnect(nullptr, std::chrono::seconds(60));
  rig.join();
  // Permission prompts may repeat, unlike the first open: both calls appear in the expected list
  // below.
  rig.funnels->PermissionPrompt();
  rig.funnels->PermissionPrompt();
  rig.funnels->PermissionResult("granted");
  auto done = rig.funnels->ConnectBegin();
  // A second connect while the first runs is not counted.
  auto second = rig.funnels->ConnectBegin();
  second(base::Background(), base::Error());
  rig.clock.Advance(std::chrono::seconds(5));
  done(base::Background(), base::Error());
  rig.join();
  EXPECT_EQ(rig.sentEvents(), (std::vector<std::string>{"first_open", "vpn_permission_prompt_shown",
                                                        "vpn_permission_prompt_shown", "vpn_permission_result",
                                                        "first_connect_attempt", "first_connect_result"}));
  // Taken after sentEvents(), which locks the same mutex. It is released before the rig's
  // destructor runs, because it was declared later, and join() there needs it.
  std::lock_guard lock(rig.mu);
  const auto& attempt = rig.sent[4];
  const auto& result = rig.sent[5];
  EXPECT_EQ(result.Result, "success");
  // The attempt carries its start, the result its end.
  EXPECT_EQ(base::ParseRFC3339(result.OccurredAt)->Sub(*base::ParseRFC3339(attempt.OccurredAt)),
            std::chrono::seconds(5));
  // The attempt has no result, so that member is left out of the body, while analytics_consent is
  // written even though it is false.
  EXPECT_EQ(json::EncodeText(attempt),
            R"({"analytics_consent":false,"event":"first_connect_attempt","event_id":")" + attempt.EventID +
                R"(","occurred_at":")" + attempt.OccurredAt + R"("})");
  EXPECT_EQ(rig.log.count("funnel sent first_connect_result"), 1u);
}

TEST(Funnels, UncountedAttemptsLeaveTheWindowOpen) {
  FunnelsRig rig;
  rig.signedIn = false;
  rig.funnels->StartFirstConnect(nullptr, std::chrono::seconds(60));
  auto sandboxDenied = sandbox::NewPermissionError("snap", "interface not connected");
  AppError localService;
  localService.Kind = "service_unavailable";
  localService.Code = "LOCAL_SERVICE_UNAVAILABLE";
  // Neither a sandbox refusal nor an unavailable local service counts as a connect attempt, so
  // both leave the first-connect window open for a later one.
  for (const base::Error& err : {sandboxDenied, localService.AsError()}) {
    auto done = rig.funnels->ConnectBegin();
    done(base::Background(), err);
  }
  EXPECT_EQ(rig.funnels->firstConnect()->state().ConnectDone, false);
  auto counted = rig.funnels->ConnectBegin();
  counted(base::Background(), networkAppError("N4").AsError());
  const auto s = rig.funnels->firstConnect()->state();
  EXPECT_TRUE(s.ConnectDone);
  // The three are first_open, the attempt and its result. The two uncounted tries left no event,
  // not even an attempt.
  ASSERT_EQ(s.Outbox.size(), 3u);
  EXPECT_EQ(s.Outbox[2].Result, "timeout");
  rig.join();
  // Signed out: nothing is sent, and one retry waits.
  EXPECT_TRUE(rig.sentEvents().empty());
  EXPECT_EQ(rig.clock.PendingTimers(), 1);
}

TEST(Funnels, OneResendAfterTheTunnelRemovalClosedTheConnection) {
  // Only a closed connection earns a resend, and only one. Closed once: the second post succeeds,
  // giving 2 posts and 0 left. Closed twice: 2 posts and 1 left. Any other failure: 1 post and 1
  // left for the retry timer.
  struct Case {
    const char* name;
    std::vector<base::Error> answers;
    size_t wantPosts;
    size_t wantLeft;
  } cases[] = {
      {"closed once", {api::ErrControlPlaneConnectionClosed}, 2, 0},
      {"closed twice", {api::ErrControlPlaneConnectionClosed, api::ErrControlPlaneConnectionClosed}, 2, 1},
      {"other failure", {base::Error::New("connection refused")}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FunnelsRig rig;
    rig.funnels->StartPaywall(nullptr, std::chrono::seconds(60));
    rig.join();
    // Set after join(), when no task is running, so the lock is not needed and the flush at start
    // cannot use up an answer.
    rig.answers = c.answers;
    rig.funnels->RecordPaywallEvent("purchase_started", "plans_tab", "", "card_lifetime");
    rig.join();
    EXPECT_EQ(rig.sentEvents().size(), c.wantPosts);
    EXPECT_EQ(rig.funnels->paywall()->state().Outbox.size(), c.wantLeft);
    // The same event identifier both times.
    std::lock_guard lock(rig.mu);
    for (const auto& r : rig.sent) EXPECT_EQ(r.EventID, rig.sent[0].EventID);
    EXPECT_EQ(rig.sent[0].PaywallID, "b");
    EXPECT_EQ(rig.sent[0].PlanID, "card_lifetime");
  }
}

TEST(Funnels, RetryFlushesWhatAFailureLeftAndStopEndsIt) {
  FunnelsRig rig;
  // Changes both values under one lock, so a running task cannot see the new sign-in state with
  // the old answers.
  auto signIn = [&](bool on, std::vector<base::Error> answers) {
    std::lock_guard lock(rig.mu);
    rig.signedIn = on;
    rig.answers = std::move(answers);
  };
  signIn(false, {});
  rig.funnels->StartPaywall(nullptr, std::chrono::seconds(60));
  rig.funnels->RecordPaywallEvent("paywall_shown", "", "", "");
  rig.funnels->RecordPaywallEvent("paywall_dismissed", "", "continue_free", "");
  rig.join();
  // Signed out: nothing sent, one timer for both flushes.
  EXPECT_TRUE(rig.sentEvents().empty());
  EXPECT_EQ(rig.clock.PendingTimers(), 1);
  signIn(true, {base::Error::New("service down")});
  rig.clock.Advance(std::chrono::seconds(60));
  rig.join();
  // The flush ends at the first failure and leaves paywall_dismissed unsent. Going on would break
  // the oldest-first order.
  EXPECT_EQ(rig.sentEvents(), (std::vector<std::string>{"paywall_shown"}));
  EXPECT_EQ(rig.funnels->paywall()->state().Outbox.size(), 2u);
  EXPECT_EQ(rig.clock.PendingTimers(), 1);
  rig.clock.Advance(std::chrono::seconds(60));
  rig.join();
  EXPECT_TRUE(rig.funnels->paywall()->state().Outbox.empty());
  EXPECT_EQ(rig.sentEvents(), (std::vector<std::string>{"paywall_shown", "paywall_shown", "paywall_dismissed"}));
  EXPECT_EQ(rig.clock.PendingTimers(), 0);
  // After stop nothing flushes or arms.
  rig.funnels->Stop();
  // Being signed out is what armed a timer earlier in this test, so zero timers here shows that
  // Stop has ended the arming.
  signIn(false, {});
  rig.funnels->RecordPaywallEvent("paywall_shown", "", "", "");
  rig.join();
  EXPECT_EQ(rig.clock.PendingTimers(), 0);
  EXPECT_EQ(rig.sentEvents().size(), 3u);
}

TEST(Funnels, InterfacePaywallReportsAreChecked) {
  FunnelsRig rig;
  rig.signedIn = false;
  rig.funnels->StartPaywall(nullptr, std::chrono::seconds(60));
  struct Case {
    // Event names must match exactly, and purchase_started is refused here although
    // RecordPaywallEvent takes it. Triggers and plans are trimmed or lower-cased, and an unfit one
    // is emptied without refusing the event: a trigger of 48 letters stays, one of 49 goes, as do
    // "a-b" and "card monthly".
    std::string event, trigger, plan;
    bool refused;
    std::string wantTrigger, wantPlan;
  } cases[] = {
      {"paywall_shown", "  Connect_Button ", "", false, "connect_button", ""},
      {"Paywall_Shown", "x", "", true, "", ""},
      {" paywall_shown", "x", "", true, "", ""},
      {"purchase_started", "x", "", true, "", ""},
      {"paywall_plan_tapped", std::string(49, 'a'), "Card_Lifetime", false, "", "card_lifetime"},
      {"paywall_plan_tapped", std::string(48, 'a'), std::string(65, 'p'), false, std::string(48, 'a'), ""},
      {"direct_checkout_auth_gate", "a-b", "card monthly", false, "", ""},
      {"direct_checkout_auth_completed", "a b", "", false, "", ""},
  };
  // Counts accepted reports, so a refused one can be shown to leave the outbox at its former size.
  size_t queued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + "/" + c.trigger);
    base::Error err = rig.funnels->ReportPaywallEvent(c.event, c.trigger, c.plan);
    if (c.refused) {
      ASSERT_TRUE(err);
      EXPECT_EQ(AsAppError(err)->Kind, "validation");
      EXPECT_EQ(AsAppError(err)->Message, "unsupported paywall event");
      EXPECT_EQ(rig.funnels->paywall()->state().Outbox.size(), queued);
      continue;
    }
    ASSERT_FALSE(err);
    const auto outbox = rig.funnels->paywall()->state().Outbox;
    ASSERT_EQ(outbox.size(), ++queued);
    EXPECT_EQ(outbox.back().Trigger, c.wantTrigger);
    EXPECT_EQ(outbox.back().PlanID, c.wantPlan);
    EXPECT_EQ(outbox.back().PaywallID, "b");
  }
  // Still the trigger of the first case. The later tap event with 48 letters was accepted too but
  // did not replace it.
  EXPECT_EQ(rig.funnels->PaywallTrigger(), "connect_button");
  // An invalid trigger on "paywall_shown" clears the remembered one.
  ASSERT_FALSE(rig.funnels->ReportPaywallEvent("paywall_shown", "bad-trigger", ""));
  EXPECT_EQ(rig.funnels->PaywallTrigger(), "");
  // A known result is trimmed and lower-cased. An unknown one such as "later" becomes empty, but
  // the dismissal is still queued.
  for (auto [given, want] : {std::pair{" CONTINUE_FREE ", "continue_free"}, std::pair{"later", ""}}) {
    ASSERT_FALSE(rig.funnels->ReportPaywallDismissed("Sheet", given));
    const auto last = rig.funnels->paywall()->state().Outbox.back();
    EXPECT_EQ(last.Event, "paywall_dismissed");
    EXPECT_EQ(last.Result, want);
    EXPECT_EQ(last.Trigger, "sheet");
  }
  // The body: every member but the empty ones.
  const auto last = rig.funnels->paywall()->state().Outbox.back();
  EXPECT_EQ(json::EncodeText(rig.funnels->paywallRequest(last)),
            R"({"analytics_consent":false,"event":"paywall_dismissed","trigger":"sheet","paywall_id":"b","event_id":")" +
                last.EventID + R"(","occurred_at":")" + last.OccurredAt + R"("})");
}

TEST(FunnelResults, CountsAsConnectAttemptAndFirstConnectResult) {
  AppError cancelledKind;
  cancelledKind.Kind = "cancelled";
  AppError local;
  local.Kind = "service_unavailable";
  local.Code = "LOCAL_SERVICE_UNAVAILABLE";
  AppError n3 = networkAppError("N3");
  // A context that is already cancelled, paired below with an unrelated error, to show that the
  // state of the run decides the result even when the error says nothing about it.
  auto [cancelledCtx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::FakeClock clock;
  auto [expiredCtx, stopExpired] = base::WithTimeout(base::Background(), std::chrono::seconds(1), clock);
  // Moves the fake clock one second past the one-second timeout, so the context has expired
  // without real waiting.
  clock.Advance(std::chrono::seconds(2));
  // Counting looks at the error alone, while the result also looks at the context. Uncounted
  // errors still map to "failed", so the two answers have to be used together. Among network
  // errors N4 gives "timeout" and N3 "failed".
  struct Case {
    const char* name;
    base::Context ctx;
    base::Error err;
    bool counts;
    const char* result;
  } cases[] = {
      {"no error", base::Background(), base::Error(), true, "success"},
      {"sandbox permission", base::Background(), sandbox::NewPermissionError("snap", "x"), false, "failed"},
      {"local service", base::Background(), local.AsError(), false, "failed"},
      {"cancellation", base::Background(), base::Wrap(base::ErrCanceled, "connect: "), true, "cancelled"},
      {"cancelled run", cancelledCtx, base::Error::New("probe failed"), true, "cancelled"},
      {"cancelled kind", base::Background(), cancelledKind.AsError(), true, "cancelled"},
      {"deadline", base::Background(), base::Wrap(base::ErrDeadlineExceeded, "probe: "), true, "timeout"},
      {"expired run", expiredCtx, base::Error::New("probe failed"), true, "timeout"},
      {"network N4", base::Background(), networkAppError("N4").AsError(), true, "timeout"},
      {"network N3", base::Background(), n3.AsError(), true, "failed"},
      {"other", base::Background(), base::Error::New("boom"), true, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countsAsConnectAttempt(c.err), c.counts);
    EXPECT_EQ(firstConnectResult(c.ctx, c.err), c.result);
  }
  stopExpired();
}

TEST(FunnelResults, PaywallPurchaseResult) {
  // Attaches the status and code to the error as an APIError, which sets an answer from the server
  // apart from a failure to reach it.
  auto apiErr = [](int64_t status, std::string code) {
    apirecords::APIError a;
    a.StatusCode = status;
    a.Code = std::move(code);
    return base::MakeError("api error", {}, a);
  };
  // The two conflict codes are recognised, one written in small letters and one in capitals. 500
  // and 503 are server errors but 501 is not, and a cancellation is "error" here, not "cancelled"
  // as for the first connect. A plain failure without a status means "network", but an undecodable
  // answer does not.
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  } cases[] = {
      {"overlap", apiErr(409, "stripe_payment_type_overlap"), "payment_overlap"},
      {"exists", apiErr(409, "STRIPE_SUBSCRIPTION_EXISTS"), "subscription_exists"},
      {"503", apiErr(503, ""), "server_error"},
      {"500 with code", apiErr(500, "X"), "server_error"},
      {"501", apiErr(501, ""), "error"},
      {"400", apiErr(400, "BAD"), "error"},
      {"cancelled", base::ErrCanceled, "error"},
      {"deadline", base::ErrDeadlineExceeded, "timeout"},
      {"transport failure", base::Error::New("connection refused"), "network"},
      {"undecodable answer", base::Wrap(json::ErrSyntax, "decode: "), "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paywallPurchaseResult(c.err), c.want);
  }
}

}  // namespace
}  // namespace tavro::desktop
