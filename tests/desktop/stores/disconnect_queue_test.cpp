// The disconnect queue alone: a scripted sender, a real file and a fake clock.
#include "desktop/stores/disconnect_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "apirecords/errors.h"
#include "base/files.h"
#include "desktop/app_test_peer.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {

namespace {

// What one send answers: a status of 200 succeeds, 0 is a transport failure.
struct Answer {
  // The default makes an unscripted send succeed, so a test scripts only the answers it cares
  // about.
  int status = 200;
  bool withTraffic = false;
};

// Plays the service for the queue: each call records the report, takes the next scripted answer
// and turns it into a result. It also measures how many calls overlap. Tests call it from several
// threads, so the lists are guarded by the mutex and the counters are atomic.
class Sender {
 public:
  // Appends to what is left, so answers an earlier step did not use are handed out first.
  void Script(std::initializer_list<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_.insert(answers_.end(), answers);
  }
  base::Result<apirecords::DisconnectResponse> operator()(const base::Context&, const apirecords::DisconnectRequest& report) {
    const int now = ++inFlight_;
    int seen = maxInFlight_.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: if now is 2 and another
    // thread has just stored 3, seen becomes 3 and the loop ends without lowering it.
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    Answer a;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is known, so refused and failed sends count as sent too.
      sent_.push_back(report.ConnectionID);
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
    }
    // Comes before all the returns, so a failed send leaves the count as well.
    --inFlight_;
    // A plain error without an HTTP status, unlike the decoded one below; this is how the queue
    // meets a transport failure as opposed to a refusal.
    if (a.status == 0) return base::Fail(base::Error::New("connection refused"));
    if (a.status != 200) return base::Fail(apirecords::decodeAPIError(a.status, nullptr, R"({"error":"failed"})"));
    apirecords::DisconnectResponse r;
    // Names the connection, so a test can tell whose answer the queue handed back.
    r.Message = "ok-" + report.ConnectionID;
    if (a.withTraffic) r.TrafficState = apirecords::TrafficState{};
    return r;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int MaxInFlight() const { return maxInFlight_.load(); }

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<std::string> sent_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

class DisconnectQueueUnitTest : public ::testing::Test {
 protected:
  DisconnectQueueUnitTest() {
    DisconnectQueueOptions o;
    o.clock = &clock_;
    o.path = dir_.File("pending-disconnects.json");
    o.send = [this](const base::Context& ctx, const apirecords::DisconnectRequest& r) { return sender_(ctx, r); };
    // The three outputs share one list, and the prefix lets a test check which of them a line went
    // to.
    o.supportLog = [this](const std::string& line) { log("support: " + line); };
    o.diagnosticLog = [this](const std::string& line) { log("diagnostic: " + line); };
    // The fields are optional, so they are checked before they are dumped.
    o.journal = [this](const logging::Record& rec) { log("journal: " + rec.Event + " " + (rec.Fields ? rec.Fields->dump() : "")); };
    queue_ = std::make_unique<DisconnectQueue>(std::move(o));
  }
  static apirecords::DisconnectRequest Report(const std::string& conn) {
    apirecords::DisconnectRequest r;
    r.NodeID = "node-1";
    r.ConnectionID = conn;
    r.RequestID = "req-" + conn;
    // Derived from the connection, so two calls with the same name give the same event, and a test
    // can remove an entry by "event-" plus its connection.
    r.DisconnectEventID = "event-" + conn;
    r.DisconnectReason = "user";
    return r;
  }
  std::vector<std::string> Queued() {
    auto q = queue_->Reports();
    // A read error fails the test here, yet an empty list is returned so that the caller can go
    // on.
    EXPECT_TRUE(q) << q.error().Text();
    std::vector<std::string> out;
    if (q) for (const auto& r : *q) out.push_back(r.ConnectionID);
    return out;
  }
  // Waits (at most five seconds) until the sender has seen n reports.
  bool SentReaches(size_t n) {
    // Uses real time, because the fake clock stands still unless the test moves it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sender_.Sent().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::vector<PendingDisconnect> Entries() {
    auto q = queue_->Entries();
    // Unlike Queued, a read error just gives an empty list, so a caller should know the queue is
    // filled before it takes front().
    return q ? *q : std::vector<PendingDisconnect>{};
  }
  void log(const std::string& line) {
    // The queue may log from any thread that sends, so the list needs its own lock.
    std::lock_guard lock(logMu_);
    logs_.push_back(line);
  }
  bool Logged(const std::string& part) {
    std::lock_guard lock(logMu_);
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  test::TempDir dir_;
  base::FakeClock clock_;
  Sender sender_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
  // Declared after the folder, clock, sender and log members it uses, so it is destroyed before
  // them and its callbacks never reach a dead member.
  std::unique_ptr<DisconnectQueue> queue_;
  base::Context ctx_ = base::Background();
};

TEST_F(DisconnectQueueUnitTest, OneEntryPerEventAndTheNewestFifty) {
  queue_->Enqueue(Report("c0"));
  queue_->Enqueue(Report("c0"));
  EXPECT_EQ(Queued(), std::vector<std::string>{"c0"});
  // With c0 that makes 51 events for 50 places, so c0 is pushed out and c1 becomes the oldest.
  for (int i = 1; i <= 50; i++) queue_->Enqueue(Report("c" + std::to_string(i)));
  auto q = Queued();
  ASSERT_EQ(q.size(), DisconnectQueue::kMaxEntries);
  EXPECT_EQ(q.front(), "c1");
  EXPECT_EQ(q.back(), "c50");
  const auto e = Entries();
  EXPECT_EQ(e.front().Attempts, 1);
  EXPECT_TRUE(e.front().LastError.empty());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("pending-disconnects.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const auto& id : q) queue_->Remove("event-" + id);
  EXPECT_FALSE(base::FileExists(dir_.File("pending-disconnects.json"))) << "an empty queue has no file";
}

TEST_F(DisconnectQueueUnitTest, ACorruptFileIsMovedAsideAndTheQueueStartsEmpty) {
  const std::string path = dir_.File("pending-disconnects.json");
  ASSERT_FALSE(base::WriteFileAtomic(path, "{torn", {0600, false}));
  // The queue was built before the damaged file was written, so it is this read that finds the
  // damage and moves the file; the checks below depend on it having run.
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(base::FileExists(path + ".corrupt"));
  EXPECT_TRUE(Logged("support: pending disconnect queue unreadable, moved to pending-disconnects.json.corrupt"));
  queue_->Enqueue(Report("after"));
  EXPECT_EQ(Queued(), std::vector<std::string>{"after"});
}

TEST_F(DisconnectQueueUnitTest, ReplayKeepsRetryableFailuresAndDropsTheRest) {
  for (const char* c : {"a", "b", "c", "d"}) queue_->Enqueue(Report(c));
  // a: 500 stays, b: sent, c: 400 is final, d: a transport failure stays.
  sender_.Script({{500}, {200, true}, {400}, {0}});
  DisconnectReplay r = queue_->Replay(ctx_);
  EXPECT_EQ(sender_.Sent(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(r.answered);
  // Of the four sends only b succeeded, so the answer is b's even though two failures came after
  // it.
  EXPECT_EQ(r.answer.Message, "ok-b");
  EXPECT_TRUE(r.answer.TrafficState);
  EXPECT_TRUE(r.err);
  // Both survivors keep their order, so the next replay starts with a again.
  EXPECT_EQ(Queued(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(Entries().front().Attempts, 2);
  EXPECT_FALSE(Entries().front().LastError.empty());
  EXPECT_TRUE(Logged("diagnostic: queued disconnect report dropped: "));

  // Every send succeeds: the answer keeps the traffic state of an earlier one.
  sender_.Script({{200, true}, {200}});
  auto ok = queue_->Retry(ctx_);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Message, "ok-d");
  EXPECT_TRUE(ok->TrafficState);
  EXPECT_TRUE(Queued().empty());
}

TEST_F(DisconnectQueueUnitTest, AReportStopsBeingRetriedAfterTwentyAttempts) {
  queue_->Enqueue(Report("stuck"));
  // Enqueue counts as attempt one, so round i makes attempt i + 1. Rounds 1 to 18 must leave the
  // entry; round 19 makes the twentieth attempt and removes it.
  for (int i = 1; i < DisconnectQueue::kMaxAttempts; i++) {
    sender_.Script({{503}});
    (void)queue_->Replay(ctx_);
    ASSERT_EQ(Queued().size(), i + 1 < DisconnectQueue::kMaxAttempts ? 1u : 0u) << "after attempt " << i + 1;
  }
}

TEST_F(DisconnectQueueUnitTest, ReportWithQueueQueuesOnlyWhatMayBeRetried) {
  struct Case {
    Answer answer;
    bool queued;
  } cases[] = {{{200}, false}, {{500}, true}, {{429}, true}, {{0}, true}, {{400}, false}, {{401}, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string conn = "r" + std::to_string(n++);
    sender_.Script({c.answer});
    DisconnectReplay r = queue_->ReportWithQueue(ctx_, Report(conn));
    // In a single report an answer and an error exclude each other: only a 200 counts as answered,
    // and every other status here gives an error.
    EXPECT_EQ(r.answered, c.answer.status == 200) << c.answer.status;
    EXPECT_EQ(static_cast<bool>(r.err), c.answer.status != 200) << c.answer.status;
    auto q = Queued();
    EXPECT_EQ(std::find(q.begin(), q.end(), conn) != q.end(), c.queued) << c.answer.status;
    // Clears the queue so that each case is judged on its own report.
    for (const auto& id : q) queue_->Remove("event-" + id);
  }
  EXPECT_TRUE(Logged("diagnostic: disconnect report dropped (permanent error): "));
}

TEST_F(DisconnectQueueUnitTest, AReplacedGuestsRefusedReportsAreDroppedQuietly) {
  // Node, connection and request ID match what Report("g1") builds, which is what ties the queued
  // entry to this guest.
  const GuestDisconnectConnection guest{"node-1", "g1", "req-g1", 7};
  queue_->Enqueue(Report("g1"));
  queue_->Enqueue(Report("other"));
  queue_->MarkGuestConnections({guest});
  auto e = Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].ReplacedGuest);
  EXPECT_FALSE(e[1].ReplacedGuest);

  // The guest's report is refused with 404 and dropped; the other one's 404 is
  // an ordinary final refusal.
  sender_.Script({{404}, {404}});
  DisconnectReplay r = queue_->Replay(ctx_);
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(queue_->GuestEventDiscarded("event-g1"));
  // Both reports were refused and dropped, but only the guest's event is remembered as discarded.
  EXPECT_FALSE(queue_->GuestEventDiscarded("event-other"));
  EXPECT_TRUE(Logged(R"(journal: backend_disconnect_discarded {"disconnect_reason":"user","status":404})"));

  // A later report of the same connection is remembered and, once refused
  // with 409, never sent again.
  apirecords::DisconnectRequest later = Report("g1");
  // Report("g1") gives "event-g1" again, which is already discarded and would be skipped, so a new
  // event ID is needed to reach the sender.
  later.DisconnectEventID = "event-g1-later";
  // Links the new event to the guest before it is sent; the 409 below then counts as a quiet
  // discard and gives no error.
  queue_->MarkGuestEvent(guest, later.DisconnectEventID);
  sender_.Script({{409}});
  EXPECT_FALSE(queue_->ReportWithQueue(ctx_, later).err);
  const size_t sends = sender_.Sent().size();
  // Settling a discarded event succeeds at once: the number of sends stays the same, and no clock
  // has to move.
  EXPECT_FALSE(queue_->Settle(ctx_, later));
  EXPECT_EQ(sender_.Sent().size(), sends);
}

TEST_F(DisconnectQueueUnitTest, SettleBacksOffOnTheClockWithoutHoldingTheReplayLock) {
  // The first send happens at once and each 500 is followed by a longer wait, so four answers mean
  // three waits: 500, 1000 and 2000 ms.
  sender_.Script({{500}, {500}, {500}, {200}});
  const auto report = Report("settle");
  queue_->Enqueue(report);
  auto settled = std::async(std::launch::async, [&] { return queue_->Settle(ctx_, report); });
  int calls = 1;
  for (int wait : {500, 1000, 2000}) {
    // Waits until Settle sleeps on the fake clock; only then does an Advance count towards its
    // delay.
    ASSERT_TRUE(clock_.AwaitSleepers(1));
    EXPECT_EQ(sender_.Sent().size(), static_cast<size_t>(calls));
    // Trying the lock from this thread shows that a replay could run during the wait. It is
    // released again before the clock moves, so the next send is not blocked.
    std::unique_lock replay(DisconnectQueueTestPeer::replayMu(*queue_), std::try_to_lock);
    EXPECT_TRUE(replay.owns_lock());
    replay = {};
    clock_.Advance(std::chrono::milliseconds(wait - 1));
    EXPECT_EQ(clock_.Sleepers(), 1) << "still waiting before " << wait << " ms";
    clock_.Advance(std::chrono::milliseconds(1));
    calls++;
    // The woken thread sends in its own time, so the test waits for the report to arrive before it
    // looks for the next sleeper.
    ASSERT_TRUE(SentReaches(static_cast<size_t>(calls)));
  }
  EXPECT_FALSE(settled.get());
  EXPECT_EQ(sender_.Sent().size(), 4u);
  EXPECT_TRUE(Queued().empty());
}

TEST_F(DisconnectQueueUnitTest, SendsNeverOverlap) {
  for (int i = 0; i < 4; i++) queue_->Enqueue(Report("q" + std::to_string(i)));
  std::vector<std::future<void>> senders;
  for (int i = 0; i < 3; i++) {
    // Single reports and replays compete on six threads. The sender answers 200 throughout, so
    // nothing may stay queued at the end.
    senders.push_back(std::async(std::launch::async, [&, i] {
      (void)queue_->ReportWithQueue(ctx_, Report("s" + std::to_string(i)));
    }));
    senders.push_back(std::async(std::launch::async, [&] { (void)queue_->Replay(ctx_); }));
  }
  for (auto& s : senders) s.get();
  // Exactly one: sends took place, and no two of them were ever inside the sender together.
  EXPECT_EQ(sender_.MaxInFlight(), 1);
  EXPECT_TRUE(Queued().empty());
}

}  // namespace
}  // namespace tavro::desktop
