// The pending-disconnect queue against the stand-in service's report desk:
// one report in flight at a time, oldest first, with the limits of the file.
#include <future>

#include "desktop/records_fixture.h"
#include "desktop/stop/tunnel_stop.h"

namespace tavro::desktop::testing {
namespace {

using standin::ReportAnswer;
using standin::ReportDesk;

// Runs the queue inside a started app, reached through AppTestPeer, while desk_ plays the service:
// a test scripts its answers, then checks the request bodies it got, the queue entries, the data
// file and the logs.
class DisconnectQueueTest : public RecordsFixture {
 protected:
  // Builds the request through the app's own tunnel stop code, so it has the fields a real stop
  // sends. A test that needs the same event ID twice must keep the returned report rather than
  // call this again.
  apirecords::DisconnectRequest Report(const std::string& conn, const std::string& reason = "user") {
    return AppTestPeer::tunnelStop(*app_).Report(Record("node-de-1", conn), 10, 20, reason);
  }
  static ReportAnswer Status(int status, std::string body = "") {
    ReportAnswer a;
    a.status = status;
    // A failure without a body gets a JSON error, while an empty 200 stays empty: Status(503)
    // answers {"error":"failed"} and Status(200) answers nothing.
    a.body = body.empty() && status != 200 ? R"({"error":"failed"})" : std::move(body);
    return a;
  }
  // Stands for a transport failure: the request gets no HTTP status at all.
  static ReportAnswer Dropped() {
    ReportAnswer a;
    a.drop = true;
    return a;
  }
  std::vector<std::string> SentConnections() {
    std::vector<std::string> out;
    // A body without the field shows up as an empty string, so a missing ID fails the comparison
    // instead of throwing.
    for (const auto& b : desk_->Bodies(ReportDesk::kDisconnect)) out.push_back(b.value("connection_id", ""));
    return out;
  }
};

TEST_F(DisconnectQueueTest, SameReportTwiceKeepsOneEntryAndTheCapKeepsTheNewest) {
  StartApp();
  const auto first = Report("conn-0");
  AppTestPeer::disconnectQueue(*app_).Enqueue(first);
  AppTestPeer::disconnectQueue(*app_).Enqueue(first);
  ASSERT_EQ(Queue().size(), 1u);
  // Together with conn-0 this makes 51 different reports for a queue of 50, so conn-0, the oldest,
  // must be the one that goes.
  for (int i = 1; i <= 50; i++) AppTestPeer::disconnectQueue(*app_).Enqueue(Report("conn-" + std::to_string(i)));
  auto q = Queue();
  ASSERT_EQ(q.size(), 50u);
  EXPECT_EQ(q.front().Request.ConnectionID, "conn-1");
  EXPECT_EQ(q.back().Request.ConnectionID, "conn-50");
  // An entry starts at one attempt, not zero, which the limit of twenty counts on.
  EXPECT_EQ(q.back().Attempts, 1);
  EXPECT_FALSE(q.back().CreatedAt.IsZero());
  const std::string text = ReadData("pending-disconnects.json");
  // rfind from position 0 can match only at the very start, so this is a prefix check: an indented
  // array whose entries open with the request.
  EXPECT_EQ(text.rfind("[\n  {\n    \"request\": {", 0), 0u) << text.substr(0, 40);

  for (const auto& e : q) AppTestPeer::disconnectQueue(*app_).Remove(e.Request.DisconnectEventID);
  EXPECT_FALSE(Exists("pending-disconnects.json")) << "an empty queue has no file";
}

TEST_F(DisconnectQueueTest, ReplayOrderErrorsAndTrafficStateCarryOver) {
  StartApp();
  SignIn();
  for (const char* c : {"conn-a", "conn-b", "conn-c"}) AppTestPeer::disconnectQueue(*app_).Enqueue(Report(c));
  // The answers are used in order, one per send: conn-a gets the 503, conn-b the traffic state and
  // conn-c a plain message. The failure of conn-a must not stop the other two.
  desk_->Queue(ReportDesk::kDisconnect, Status(503));
  desk_->Queue(ReportDesk::kDisconnect, Status(200, R"({"traffic_state":{"state_version":7},"message":"b"})"));
  desk_->Queue(ReportDesk::kDisconnect, Status(200, R"({"message":"c"})"));

  DisconnectReplay r = AppTestPeer::disconnectQueue(*app_).Replay(ctx_);
  EXPECT_EQ(SentConnections(), (std::vector<std::string>{"conn-a", "conn-b", "conn-c"}));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("503"), std::string::npos);
  // The message is that of the last success, conn-c. Its answer has no traffic state, so the one
  // from conn-b must survive being overwritten.
  EXPECT_EQ(r.answer.Message, "c");
  ASSERT_TRUE(r.answer.TrafficState) << "the earlier answer's traffic state is kept";
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Request.ConnectionID, "conn-a");
  // Enqueue counted one attempt and the failed replay adds the second.
  EXPECT_EQ(q[0].Attempts, 2);
  EXPECT_NE(q[0].LastError.find("503"), std::string::npos);
  EXPECT_EQ(desk_->MaxInFlight(ReportDesk::kDisconnect), 1);
}

TEST_F(DisconnectQueueTest, TwentiethAttemptDropsTheEntry) {
  StartApp();
  SignIn();
  AppTestPeer::disconnectQueue(*app_).Enqueue(Report("conn-a"));
  // The test needs the same refusal for every send, so it sets the default answer instead of
  // queueing nineteen. The lambda is called on the spot to build that value.
  desk_->SetDefault(ReportDesk::kDisconnect, [] {
    ReportAnswer a = Status(503);
    a.hold = std::chrono::milliseconds(0);
    return a;
  }());
  // Replay i leaves i + 1 attempts: 2 after the first and 19 after the eighteenth, one short of
  // the limit, so the entry must still be there.
  for (int i = 1; i <= 18; i++) {
    (void)AppTestPeer::disconnectQueue(*app_).Replay(ctx_);
    auto q = Queue();
    ASSERT_EQ(q.size(), 1u) << "after replay " << i;
    EXPECT_EQ(q[0].Attempts, i + 1);
  }
  EXPECT_EQ(SupportLog().find("queued disconnect report dropped: "), std::string::npos);
  (void)AppTestPeer::disconnectQueue(*app_).Replay(ctx_);
  // This nineteenth replay brings the count to twenty, and the entry is dropped together with the
  // file.
  EXPECT_TRUE(Queue().empty());
  EXPECT_FALSE(Exists("pending-disconnects.json"));
  EXPECT_NE(SupportLog().find("queued disconnect report dropped: "), std::string::npos);
  // Nineteen sends for twenty attempts, because the first attempt was counted by Enqueue without
  // reaching the desk here.
  EXPECT_EQ(desk_->Calls(ReportDesk::kDisconnect), 19);
}

TEST_F(DisconnectQueueTest, SingleReportsQueueOnlyWhatIsWorthRetrying) {
  StartApp();
  SignIn();
  struct Row {
    const char* name;
    ReportAnswer answer;
    bool queued;
  } rows[] = {
      {"400", Status(400), false},
      {"401 invalid token", Status(401, R"({"error":"invalid or expired token"})"), false},
      {"404", Status(404), false},
      {"429", Status(429), true},
      {"500", Status(500), true},
      {"transport", Dropped(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    desk_->Queue(ReportDesk::kDisconnect, row.answer);
    const auto report = Report(std::string("conn-") + row.name);
    DisconnectReplay r = AppTestPeer::disconnectQueue(*app_).ReportWithQueue(ctx_, report);
    // The caller gets an error whether the report was queued or dropped, so only the queue itself
    // shows which of the two happened.
    EXPECT_TRUE(r.err);
    auto q = Queue();
    // The event ID identifies a report, so the search does not depend on its place in the queue.
    const bool found = std::any_of(q.begin(), q.end(), [&](const PendingDisconnect& e) {
      return e.Request.DisconnectEventID == report.DisconnectEventID;
    });
    EXPECT_EQ(found, row.queued);
    if (found) {
      EXPECT_FALSE(q.back().LastError.empty());
    }
    // Empties the queue between rows, so q.back() above is the entry of the current row.
    for (const auto& e : q) AppTestPeer::disconnectQueue(*app_).Remove(e.Request.DisconnectEventID);
  }
  EXPECT_NE(SupportLog().find("disconnect report dropped (permanent error): "), std::string::npos);

  // A success answers with the report's own answer.
  desk_->Queue(ReportDesk::kDisconnect, Status(200, R"({"message":"done","traffic_exceeded":true})"));
  DisconnectReplay ok = AppTestPeer::disconnectQueue(*app_).ReportWithQueue(ctx_, Report("conn-ok"));
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.answer.Message, "done");
}

TEST_F(DisconnectQueueTest, BestEffortReportOfAConnectionThatNeverBecameActive) {
  StartApp();
  SignIn();
  apirecords::ConnectRequest connect;
  connect.NodeID = "node-fs-1";
  connect.DeviceID = "device-9";
  // This value must not reach the service: the request ID passed to ReportBestEffort, "req-7", is
  // the one expected in the body.
  connect.RequestID = "req-ignored";
  desk_->Queue(ReportDesk::kDisconnect, Status(500));
  // The reason is given in mixed case and expected as "probe_failed". The connection never carried
  // traffic, so bytes and duration go out as zero.
  AppTestPeer::tunnelStop(*app_).ReportBestEffort(ctx_, "conn-7", "req-7", "Probe_Failed", connect);
  auto bodies = desk_->Bodies(ReportDesk::kDisconnect);
  ASSERT_EQ(bodies.size(), 1u);
  // The event ID is generated, so it is copied from the received body; everything else is compared
  // as a whole object, which also catches extra fields.
  EXPECT_EQ(bodies[0], json::Value::parse(R"({"node_id":"node-fs-1","connection_id":"conn-7","device_id":"device-9",
      "request_id":"req-7","bytes_sent":0,"bytes_recv":0,"duration":0,"disconnect_event_id":")" +
                                          bodies[0].value("disconnect_event_id", "") +
                                          R"(","disconnect_reason":"probe_failed","network_type":"unknown"})"));
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u) << "a 500 keeps it for the next replay";
  EXPECT_NE(SupportLog().find("best-effort disconnect report failed: "), std::string::npos);
}

TEST_F(DisconnectQueueTest, ReportsNeverOverlapAtTheService) {
  StartApp();
  SignIn();
  for (int i = 0; i < 4; i++) AppTestPeer::disconnectQueue(*app_).Enqueue(Report("queued-" + std::to_string(i)));
  std::vector<std::future<void>> senders;
  for (int i = 0; i < 3; i++) {
    // The index is captured by value because the loop changes it while the task runs. The rest is
    // captured by reference, which holds because every future is waited for before the test ends.
    senders.push_back(std::async(std::launch::async, [&, i] {
      (void)AppTestPeer::disconnectQueue(*app_).ReportWithQueue(ctx_, Report("single-" + std::to_string(i)));
    }));
    senders.push_back(std::async(std::launch::async, [&] { (void)AppTestPeer::disconnectQueue(*app_).Replay(ctx_); }));
  }
  for (auto& s : senders) s.get();
  EXPECT_EQ(desk_->MaxInFlight(ReportDesk::kDisconnect), 1);
  // Four queued reports and three single ones each need at least one send, whichever task happens
  // to deliver them.
  EXPECT_GE(desk_->Calls(ReportDesk::kDisconnect), 7);
  EXPECT_TRUE(Queue().empty());
}

TEST_F(DisconnectQueueTest, SettleBacksOffWithoutHoldingTheReplayLock) {
  base::FakeClock clock;
  StartApp(clock);
  SignIn();
  // Three refusals and then the desk's default answer, so the settlement needs four sends with
  // three waits between them.
  desk_->Queue(ReportDesk::kDisconnect, Status(500), 3);
  const auto report = Report("conn-settle");
  AppTestPeer::disconnectQueue(*app_).Enqueue(report);
  // Settle blocks on the fake clock, so it runs on its own thread while this one moves the time.
  auto settled = std::async(std::launch::async, [&] { return AppTestPeer::disconnectQueue(*app_).Settle(ctx_, report); });
  for (auto [calls, wait] : {std::pair{1, 500}, {2, 1000}, {3, 2000}}) {
    // The clock may move only once Settle is asleep. An Advance made earlier would be lost on a
    // wait that has not begun, and the next check would hang on timing.
    ASSERT_TRUE(clock.AwaitSleepers(1));
    EXPECT_EQ(desk_->Calls(ReportDesk::kDisconnect), calls);
    // While it waits, a replay (as a connect runs it) is not held up.
    std::unique_lock replay(AppTestPeer::replayMu(*app_), std::try_to_lock);
    EXPECT_TRUE(replay.owns_lock());
    // Gives the lock back before time moves, so the test itself cannot hold up the send that
    // follows.
    replay = {};
    // Stops one millisecond short, at 499 ms of the first wait, to prove that the delay is not
    // shorter than stated; the last millisecond then ends it.
    clock.Advance(std::chrono::milliseconds(wait - 1));
    EXPECT_EQ(clock.Sleepers(), 1) << "still waiting before " << wait << " ms";
    clock.Advance(std::chrono::milliseconds(1));
    // The send happens on the other thread after it wakes, so its count has to be polled.
    ASSERT_TRUE(Eventually([&] { return desk_->Calls(ReportDesk::kDisconnect) == calls + 1; }));
  }
  EXPECT_FALSE(settled.get());
  EXPECT_EQ(desk_->Calls(ReportDesk::kDisconnect), 4);
  // The report was also in the queue; settling it removes that copy, so a later replay does not
  // send it again.
  EXPECT_TRUE(Queue().empty());

  // A refusal ends the settlement and drops any queued copy.
  desk_->Queue(ReportDesk::kDisconnect, Status(400));
  const auto refused = Report("conn-refused");
  AppTestPeer::disconnectQueue(*app_).Enqueue(refused);
  EXPECT_TRUE(AppTestPeer::disconnectQueue(*app_).Settle(ctx_, refused));
  EXPECT_TRUE(Queue().empty());

  // On this platform the device network state is never known: the
  // settlement keeps trying until its context ends.
  auto [c, cancel] = base::WithCancel(ctx_);
  desk_->SetDefault(ReportDesk::kDisconnect, Dropped());
  auto endless = std::async(std::launch::async, [&, c = c] { return AppTestPeer::disconnectQueue(*app_).Settle(c, Report("conn-x")); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // Cancelled while asleep and without moving the clock, so the result shows that the context
  // alone can end a wait.
  cancel();
  base::Error err = endless.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
}

TEST_F(DisconnectQueueTest, ReplacedGuestReportsAreDiscardedQuietly) {
  StartApp();
  SignIn();
  // A report of the old guest's connection waits in the queue.
  const ActiveConnection old = Record("node-de-1", "conn-guest", "req-guest");
  // The marking call below takes no connection. With this record active it must flag the report of
  // conn-guest and leave conn-other alone.
  AppTestPeer::setActiveConnection(*app_, old);
  const auto queued = AppTestPeer::tunnelStop(*app_).Report(old, 0, 0, "user");
  AppTestPeer::disconnectQueue(*app_).Enqueue(queued);
  AppTestPeer::disconnectQueue(*app_).Enqueue(Report("conn-other"));
  AppTestPeer::markGuestDisconnectsForReplacement(*app_);
  auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_TRUE(q[0].ReplacedGuest);
  EXPECT_FALSE(q[1].ReplacedGuest);

  desk_->Queue(ReportDesk::kDisconnect, Status(404));  // the old guest's report
  desk_->Queue(ReportDesk::kDisconnect, Status(404));  // an ordinary report
  // The oldest goes first, so the first 404 belongs to the guest's report. Both entries leave the
  // queue, but only the ordinary one gives an error.
  DisconnectReplay r = AppTestPeer::disconnectQueue(*app_).Replay(ctx_);
  EXPECT_TRUE(r.err) << "the ordinary 404 is a failure";
  EXPECT_TRUE(Queue().empty());
  auto discarded = JournalEvents("backend_disconnect_discarded");
  // Two reports were dropped and one event was written: the journal records only the guest's.
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0]["fields"]["status"], 404);
  EXPECT_EQ(discarded[0]["fields"]["disconnect_reason"], "user");
  EXPECT_NE(SupportLog().find("queued disconnect report dropped: "), std::string::npos);

  // A later send of the same report is skipped; a new report of the old
  // connection is known as the old guest's, and a 409 discards it too.
  const int calls = desk_->Calls(ReportDesk::kDisconnect);
  // The event is already discarded, so the call succeeds without a send, which the unchanged count
  // confirms.
  EXPECT_FALSE(AppTestPeer::disconnectQueue(*app_).ReportWithQueue(ctx_, queued).err);
  EXPECT_EQ(desk_->Calls(ReportDesk::kDisconnect), calls);
  desk_->Queue(ReportDesk::kDisconnect, Status(409));
  // The same connection gets a new report with its own event ID, so it does reach the desk. The
  // 409 is then swallowed and adds the second journal event.
  EXPECT_FALSE(AppTestPeer::disconnectQueue(*app_).ReportWithQueue(ctx_, AppTestPeer::tunnelStop(*app_).Report(old, 0, 0, "stalled")).err);
  EXPECT_EQ(JournalEvents("backend_disconnect_discarded").size(), 2u);
}

TEST_F(DisconnectQueueTest, UndecodableFileIsMovedAsideAndReportsStillQueue) {
  ASSERT_FALSE(base::MakeDirs(DataFile(""), 0700));
  // Written before the app starts, so the queue meets a file cut off in the middle of an entry, as
  // left by an earlier run.
  ASSERT_FALSE(base::WriteFileInPlace(DataFile("pending-disconnects.json"), "[{\"request\": {\"node_id\""));
  StartApp();
  AppTestPeer::disconnectQueue(*app_).Enqueue(Report("conn-after"));
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Request.ConnectionID, "conn-after");
  // The damaged text is kept unchanged under the new name, while the queue goes on with a fresh
  // file.
  EXPECT_EQ(ReadData("pending-disconnects.json.corrupt"), "[{\"request\": {\"node_id\"");
  EXPECT_NE(SupportLog().find("pending disconnect queue unreadable"), std::string::npos);

  // A byte-order mark is no corruption.
  app_.reset();
  // The old content is read as an argument, before the write replaces it, and comes back with the
  // three UTF-8 mark bytes in front. The entry must still load.
  ASSERT_FALSE(base::WriteFileInPlace(DataFile("pending-disconnects.json"), "\xEF\xBB\xBF" + ReadData("pending-disconnects.json")));
  StartApp();
  EXPECT_EQ(Queue().size(), 1u);
}

}  // namespace
}  // namespace tavro::desktop::testing
