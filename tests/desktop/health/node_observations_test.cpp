// Node observations against the stand-in service's health desk through the
// real API client: the outcome of each answer, the per-node allowance on a
// fake clock, the queue file's rules, and a flush with observations queued
// while it is in flight (nothing lost, nothing sent twice).
#include "desktop/health/node_observations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "api/endpoints.h"
#include "apirecords/errors.h"
#include "base/files.h"
#include "health_desk.h"
#include "netintel/network_intel_gate.h"
#include "standin_service.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using standin::HealthAnswer;
using standin::HealthDesk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only the event and node identifiers vary, so a queued entry can be compared with one fixed JSON
// text. Tests pass the result straight to HandleObservationError, which does not apply the
// per-node allowance: QueueFileRules queues 21 events of "de-1" without moving the clock.
apirecords::NodeObservationRequest request(const std::string& id, const std::string& node = "de-1") {
  apirecords::NodeObservationRequest r;
  r.EventID = id;
  r.NodeID = node;
  r.DeviceID = "dev-1";
  r.FailureStage = "tcp_timeout";
  r.Phase = "initial_connect";
  r.OccurredAt = "2026-01-01T00:00:00Z";
  return r;
}

// A 503 of the service: a failure that is queued.
base::Error serviceUnavailable() {
  apirecords::APIError e;
  e.StatusCode = 503;
  return e.AsError();
}

class Observations : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVRO_API_BASE_URL");
    auto s = standin::Service::Start({});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use svc_, client_ and
    // obs_ without checking them.
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    desk_ = std::make_unique<HealthDesk>(*svc_);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    auto c = api::NewClient({
        netintel::WithNetworkIntelligence(),
        api::WithTokenProvider([](const base::Context&) -> base::Result<std::string> { return std::string("tok-1"); }),
        api::WithTransport(std::make_shared<httptransport::Transport>(cfg)),
        api::WithBuiltInBaseURLs({svc_->BaseURL()}),
    });
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    // Comes last because Build hands client_ to the send callback.
    Build();
  }

  void Build(std::string path = "") {
    // The old object goes before its successor is made, so that two of them never work on the same
    // queue file.
    obs_.reset();
    NodeObservationsOptions o;
    o.queuePath = path.empty() ? dir_.File(kPendingObservationsFile) : path;
    // The clock is borrowed and moves only on Advance(), so no test waits for real minutes or
    // hours to pass.
    o.clock = &clock_;
    api::ConnectionService service(client_);
    // The service is captured by value because the local one is gone when Build returns, while the
    // callback lives as long as obs_.
    o.send = [service](const base::Context& ctx, const apirecords::NodeObservationRequest& r) {
      return service.ReportNodeObservation(ctx, r);
    };
    // Lines can be written from the reporting thread while the test reads them, hence the lock
    // here and in Lines().
    o.diagnosticLog = [this](const std::string& line) {
      std::lock_guard l(mu_);
      lines_.push_back(line);
    };
    // The identifiers are longer than eight characters on purpose: "evt-1-abcdefgh" has to appear
    // in the log as "evt-1-ab", which shows that it was shortened.
    o.newEventID = [this] { return "evt-" + std::to_string(++ids_) + "-abcdefgh"; };
    obs_ = std::make_unique<NodeObservations>(std::move(o));
  }

  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Asks for the queue afresh on each call and keeps its order, oldest first, so tests can compare
  // whole lists.
  std::vector<std::string> QueuedIDs() {
    std::vector<std::string> out;
    for (const auto& e : obs_->Pending()) out.push_back(e.request.EventID);
    return out;
  }
  // An unreadable or missing file gives the same empty text as an empty one; a test that cares
  // about the difference has to use FileExists.
  std::string File() { return base::ReadFile(dir_.File(kPendingObservationsFile)).value_or(""); }

  tavro::test::TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<standin::Service> svc_;
  std::unique_ptr<HealthDesk> desk_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<NodeObservations> obs_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> ids_{0};
};

// A success and a 400 leave nothing queued, while a 5xx or a lost connection keeps the observation
// for later. Each case starts with no queue file and no log lines.
TEST_F(Observations, EachAnswerEndsAsItShould) {
  struct Case {
    const char* name;
    HealthAnswer answer;
    bool queued;
    const char* line;
  } cases[] = {
      {"200", {200, false}, false, "node observation sent phase=initial_connect stage=tcp_timeout event=evt-"},
      {"400", {400, false}, false, "node observation dropped event=evt-"},
      {"503", {503, false}, true, "node observation queued event=evt-"},
      {"500", {500, false}, true, "node observation queued event=evt-"},
      {"dropped connection", {200, true}, true, "node observation queued event=evt-"},
  };
  int node = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveFile(dir_.File(kPendingObservationsFile));
    lines_.clear();
    desk_->Queue(HealthDesk::kObservations, c.answer, 8);  // every try of the frame gets it
    const int before = desk_->Calls(HealthDesk::kObservations);
    // A new node for each case: the clock stands still here, so a second report of the same node
    // would fall under its allowance and never reach the desk.
    const std::string nodeID = "node-" + std::to_string(++node);
    obs_->ReportIndependentFailureAsync(ObservationPhase::kInitialConnect, nodeID, "", "dev-1", "tcp_timeout", {});
    obs_->Wait();
    // Compared with "greater than" because the client may try more than once; the number of tries
    // is not what is tested.
    EXPECT_GT(desk_->Calls(HealthDesk::kObservations), before);
    EXPECT_EQ(QueuedIDs().size(), c.queued ? 1u : 0u);
    // However many tries were made, one observation writes one line.
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_THAT(Lines()[0], HasSubstr(c.line));
    // The event identifier is the last field of each line, so the text after the last '=' is the
    // identifier, for example "evt-1-ab".
    EXPECT_EQ(Lines()[0].substr(Lines()[0].rfind('=') + 1).size(), 8u) << "the short event identifier";
    desk_ = std::make_unique<HealthDesk>(*svc_);  // drops the queued answers left
  }
}

TEST_F(Observations, TheRequestCarriesItsFields) {
  obs_->ReportIndependentFailureAsync(ObservationPhase::kInitialConnect, "de-1", "conn-9", "dev-1", "tcp_timeout",
                                      base::Time::FromUnix(1767225600));
  obs_->Wait();  // so that this one takes the first event identifier
  // The status carries no failure of its own here, which is why the stage expected below is the
  // general "https_probe_failed".
  obs_->ReportStallObservation({}, "independent", "nl-1", "conn-7", "dev-1", ipc::StatusResult{});
  obs_->ReportStallObservation({}, "free_shared", "fs-1", "conn-8", "dev-1", ipc::StatusResult{});
  obs_->Wait();
  ASSERT_TRUE(desk_->AwaitCalls(HealthDesk::kObservations, 2));
  // Keyed by node because the order in which background reports arrive is not fixed. A request for
  // "fs-1" would show up as a third key.
  std::map<std::string, json::Value> byNode;
  for (const auto& r : desk_->Requests(HealthDesk::kObservations)) {
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v);
    byNode[(*v)["node_id"].get<std::string>()] = *v;
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  }
  ASSERT_EQ(byNode.size(), 2u) << "no observation of a free shared connection";
  // Comparing the whole text fixes the key order too, and proves that "conn-9", though passed in,
  // is left out.
  EXPECT_EQ(json::Dump(byNode["de-1"]),
            R"({"event_id":"evt-1-abcdefgh","node_id":"de-1","failure_stage":"tcp_timeout","device_id":"dev-1",)"
            R"("phase":"initial_connect","occurred_at":"2026-01-01T00:00:00Z"})")
      << "no connection identifier outside a stall";
  EXPECT_EQ(byNode["nl-1"]["connection_id"], "conn-7");
  EXPECT_EQ(byNode["nl-1"]["failure_stage"], "https_probe_failed");
  EXPECT_EQ(byNode["nl-1"]["phase"], "in_session_stall");
}

TEST_F(Observations, OnePerNodeInTenMinutes) {
  auto report = [&](const std::string& node) {
    obs_->ReportIndependentFailureAsync(ObservationPhase::kInitialConnect, node, "", "dev-1", "tcp_timeout", {});
    obs_->Wait();
  };
  // Minute 0 sends de-1. At minute 9 de-1 is held back and nl-1 goes out, as each node has its own
  // allowance: two calls. At minute 11 de-1 is sent again: three.
  report("de-1");
  clock_.Advance(9min);
  report("de-1");
  report("nl-1");
  EXPECT_EQ(desk_->Calls(HealthDesk::kObservations), 2) << "the second of de-1 is within its 10 minutes";
  clock_.Advance(2min);
  // This also shows that the report held back at minute 9 did not restart the period; otherwise
  // de-1 would be blocked until minute 19.
  report("de-1");
  EXPECT_EQ(desk_->Calls(HealthDesk::kObservations), 3) << "11 minutes after the first";
}

TEST_F(Observations, NothingWhileOfflineAndTheAllowanceIsKept) {
  std::atomic<bool> offline{true};
  // Build() sets no network check, so the test puts together its own options, again after dropping
  // the old object.
  obs_.reset();
  NodeObservationsOptions o;
  o.queuePath = dir_.File(kPendingObservationsFile);
  o.clock = &clock_;
  api::ConnectionService service(client_);
  o.send = [service](const base::Context& ctx, const apirecords::NodeObservationRequest& r) {
    return service.ReportNodeObservation(ctx, r);
  };
  o.deviceNetworkUnavailable = [&] { return offline.load(); };
  obs_ = std::make_unique<NodeObservations>(std::move(o));
  obs_->ReportIndependentFailureAsync(ObservationPhase::kInitialConnect, "de-1", "", "dev-1", "tcp_timeout", {});
  obs_->Wait();
  EXPECT_EQ(desk_->Calls(HealthDesk::kObservations), 0);
  offline = false;
  // Same node and same clock time as the first report. It gets through only because a report
  // skipped while offline does not use up the allowance.
  obs_->ReportIndependentFailureAsync(ObservationPhase::kInitialConnect, "de-1", "", "dev-1", "tcp_timeout", {});
  obs_->Wait();
  EXPECT_EQ(desk_->Calls(HealthDesk::kObservations), 1);
}

TEST(ObservationRules, StagesAndQueueDecisions) {
  // The first argument is the failure named by the core, the second a count of answers. A known
  // core failure is returned as it is; without one, a count above zero gives "https_probe_failed"
  // and zero gives no stage, which is also the result for "dns_failed" with no answers.
  EXPECT_EQ(independentFailureStage("tcp_timeout", 2), "tcp_timeout") << "the core failure wins over answers";
  EXPECT_EQ(independentFailureStage("reality_handshake_failed", 0), "reality_handshake_failed");
  EXPECT_EQ(independentFailureStage("", 1), "https_probe_failed");
  EXPECT_EQ(independentFailureStage("dns_failed", 0), "");
  EXPECT_EQ(independentFailureStage("", 0), "");

  apirecords::APIError invalid;
  invalid.StatusCode = 401;
  invalid.ErrorText = "invalid or expired token";
  apirecords::APIError bad;
  bad.StatusCode = 400;
  // An empty error means success, so there is nothing to keep.
  EXPECT_FALSE(shouldQueueObservation({}));
  EXPECT_TRUE(shouldQueueObservation(serviceUnavailable()));
  EXPECT_FALSE(shouldQueueObservation(bad.AsError()));
  EXPECT_FALSE(shouldQueueObservation(invalid.AsError()));
  // An error without an HTTP status, such as a refused connection, counts as temporary and is
  // queued.
  EXPECT_TRUE(shouldQueueObservation(base::Error::New("dial tcp: connection refused")));
  EXPECT_EQ(shortID("0123456789"), "01234567");
  EXPECT_EQ(shortID("abc"), "abc");
}

TEST_F(Observations, QueueFileRules) {
  // The same event twice leaves one entry; a 21st pushes out the oldest.
  obs_->HandleObservationError(serviceUnavailable(), request("e-0"));
  obs_->HandleObservationError(serviceUnavailable(), request("e-0"));
  EXPECT_EQ(QueuedIDs(), std::vector<std::string>{"e-0"});
  // With "e-0" already there this makes 21 events for 20 places, so "e-0" is the one that goes and
  // "e-1" becomes the front.
  for (int i = 1; i <= 20; ++i) obs_->HandleObservationError(serviceUnavailable(), request("e-" + std::to_string(i)));
  auto ids = QueuedIDs();
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "e-1");
  EXPECT_EQ(ids.back(), "e-20");
  struct stat st{};
  ASSERT_EQ(::stat(dir_.File(kPendingObservationsFile).c_str(), &st), 0);
  // Only the owner may read or write the file, which holds device and node identifiers.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto file = json::Parse(File());
  ASSERT_TRUE(file && file->is_array());
  EXPECT_EQ(json::Dump((*file)[0]["request"]),
            R"({"event_id":"e-1","node_id":"de-1","failure_stage":"tcp_timeout","device_id":"dev-1",)"
            R"("phase":"initial_connect","occurred_at":"2026-01-01T00:00:00Z"})");
  // The fake clock has not moved since the entries were made, so its present time is also their
  // creation time.
  EXPECT_EQ((*file)[0]["createdAt"], base::FormatRFC3339Nano(base::Time::FromSys(clock_.Now())));

  // 25 hours later the file reads empty, and the next save replaces it.
  clock_.Advance(25h);
  EXPECT_TRUE(QueuedIDs().empty());
  obs_->HandleObservationError(serviceUnavailable(), request("late"));
  EXPECT_EQ(QueuedIDs(), std::vector<std::string>{"late"});

  // A byte-order mark is skipped; other content reads as an empty queue.
  const std::string text = File();
  // WriteFileAtomic returns an error that is false on success, hence ASSERT_FALSE. The file is
  // changed behind the object's back, and Pending() has to notice.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.File(kPendingObservationsFile), "\xEF\xBB\xBF" + text));
  EXPECT_EQ(QueuedIDs(), std::vector<std::string>{"late"});
  // In turn: an object instead of an array, no JSON at all, an entry whose request has the wrong
  // type, and an empty file.
  for (const char* junk : {"{}", "not json", R"([{"request":7}])", ""}) {
    ASSERT_FALSE(base::WriteFileAtomic(dir_.File(kPendingObservationsFile), junk));
    EXPECT_TRUE(QueuedIDs().empty()) << junk;
  }
}

TEST_F(Observations, AFlushStopsAtTheFirstFailureToKeep) {
  for (const char* id : {"a", "b", "c"}) obs_->HandleObservationError(serviceUnavailable(), request(id));
  desk_->Queue(HealthDesk::kObservations, {200, false});
  // One 200 is used up by "a"; the eight 502 answers cover the repeated tries for "b".
  desk_->Queue(HealthDesk::kObservations, {502, false}, 8);
  obs_->FlushPending(base::Background());
  // What was sent is gone, and the failed entry stays at the front with the rest behind it in
  // order.
  EXPECT_EQ(QueuedIDs(), (std::vector<std::string>{"b", "c"}));
  EXPECT_THAT(desk_->EventIDs(), ::testing::Not(::testing::Contains("c"))) << "the flush stopped at b";

  // A 400 drops its entry and the flush goes on; a sent queue removes the file.
  desk_ = std::make_unique<HealthDesk>(*svc_);
  // Just one answer is prepared: "b" takes the 400, and "c" gets the desk's ordinary answer.
  // EventIDs() lists "b" as well, since it records what arrived, not what was accepted.
  desk_->Queue(HealthDesk::kObservations, {400, false});
  obs_->FlushPending(base::Background());
  EXPECT_TRUE(QueuedIDs().empty());
  EXPECT_FALSE(base::FileExists(dir_.File(kPendingObservationsFile)));
  EXPECT_THAT(desk_->EventIDs(), ElementsAre("b", "c"));
}

TEST_F(Observations, EnqueuesDuringAFlushAreKeptAndNothingIsSentTwice) {
  for (const char* id : {"a", "b", "c"}) obs_->HandleObservationError(serviceUnavailable(), request(id));
  // The desk now withholds its answers until Release(), which keeps the first flush in the middle
  // of sending "a".
  desk_->Hold();
  std::thread first([&] { obs_->FlushPending(base::Background()); });
  ASSERT_TRUE(desk_->AwaitCalls(HealthDesk::kObservations, 1));
  // While "a" is at the desk: two new observations are queued, and a second
  // flush is asked for.
  obs_->HandleObservationError(serviceUnavailable(), request("d"));
  std::thread second([&] { obs_->FlushPending(base::Background()); });
  obs_->HandleObservationError(serviceUnavailable(), request("e"));
  // Joined before Release(): a flush asked for during another one has to return at once. If it
  // waited for the first, the test would hang here.
  second.join();
  desk_->Release();
  first.join();
  // The first flush sends the entries it started with and must not overwrite "d" and "e" when it
  // saves the queue.
  EXPECT_EQ(QueuedIDs(), (std::vector<std::string>{"d", "e"})) << "the observations queued meanwhile are kept";
  EXPECT_THAT(desk_->EventIDs(), ElementsAre("a", "b", "c"));

  obs_->FlushPending(base::Background());
  EXPECT_THAT(desk_->EventIDs(), ElementsAre("a", "b", "c", "d", "e")) << "each event once";
  EXPECT_TRUE(QueuedIDs().empty());
}

TEST_F(Observations, ConcurrentFlushesAndEnqueuesNeverLoseOrRepeat) {
  // 5 entries here and 4 threads with 3 each make 17, below the queue's limit of 20, so none can
  // be pushed out and a missing one is a real loss.
  for (int i = 0; i < 5; ++i) obs_->HandleObservationError(serviceUnavailable(), request("q-" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        obs_->HandleObservationError(serviceUnavailable(), request("t" + std::to_string(t) + "-" + std::to_string(i)));
        obs_->FlushPending(base::Background());
      }
    });
  }
  for (auto& th : threads) th.join();
  // A flush that finds another one running leaves its entries behind, so a last one is needed
  // after the threads have ended.
  obs_->FlushPending(base::Background());
  EXPECT_TRUE(QueuedIDs().empty());
  auto sent = desk_->EventIDs();
  // The order of arrival depends on the threads; sorting puts equal identifiers side by side for
  // adjacent_find.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end()) << "an event was sent twice";
  EXPECT_EQ(sent.size(), 17u) << "every event was sent";
}

}  // namespace
}  // namespace tavro::desktop
