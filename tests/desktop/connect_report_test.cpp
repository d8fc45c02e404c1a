// The connect report against the stand-in service's report desk: retries on
// transport failures, the ownership check, and the node-error rules.
#include <future>

#include "records_fixture.h"

namespace tavro::desktop::testing {
namespace {

using standin::ReportAnswer;
using standin::ReportDesk;

ReportAnswer Answer(int status, std::string body) {
  ReportAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.hold = std::chrono::milliseconds(0);
  return a;
}
// A dropped answer reaches the App as a transport failure without a status, so it takes the retry
// path that a 500 does not.
ReportAnswer Dropped() {
  ReportAnswer a;
  a.drop = true;
  a.hold = std::chrono::milliseconds(0);
  return a;
}

// Goes through the decoder for service replies, so the rules are tested on raw bodies, with the
// spelling and case a reply may have.
api::Error apiError(int status, const std::string& body) { return apirecords::decodeAPIError(status, nullptr, body); }

// Gives each test a signed-in App on a fake clock and one prepared request. reportConnect may
// write a new RequestID into request_, so a later call in the same test carries the changed
// identifier.
class ConnectReportTest : public RecordsFixture {
 protected:
  void SetUp() override {
    RecordsFixture::SetUp();
    StartApp(clock_);
    SignIn();
    request_.NodeID = "node-de-1";
    request_.DeviceID = "device-1";
    request_.RequestID = "req-1";
  }
  // A body without an identifier gives an empty string and is not skipped, so the indexes still
  // match the calls.
  std::vector<std::string> SentRequestIDs() {
    std::vector<std::string> out;
    for (const auto& b : desk_->Bodies(ReportDesk::kConnect)) out.push_back(b.value("request_id", ""));
    return out;
  }
  // The waits between tries run on this clock and end only when a test advances it.
  base::FakeClock clock_;
  apirecords::ConnectRequest request_;
};

TEST_F(ConnectReportTest, TwoTransportFailuresThenSuccessIsThreeTries) {
  desk_->Queue(ReportDesk::kConnect, Dropped(), 2);
  desk_->Queue(ReportDesk::kConnect, Answer(200, R"({"connection_id":"conn-9","status":"connected"})"));
  // The report blocks on the fake clock, so it needs a thread of its own while the test moves the
  // time.
  auto report =
      std::async(std::launch::async, [&] { return AppTestPeer::reportConnect(*app_, ctx_, request_, false); });
  // No wait before the first retry; half a second before the second.
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  // Waiting for the sleeper first matters: an advance made before the wait began would not count
  // towards it, and report.get() would hang. Two calls are already in, as the first retry comes at
  // once.
  EXPECT_EQ(desk_->Calls(ReportDesk::kConnect), 2);
  clock_.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(clock_.Sleepers(), 1);
  clock_.Advance(std::chrono::milliseconds(1));
  auto r = report.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->connectionID, "conn-9");
  EXPECT_EQ(desk_->Calls(ReportDesk::kConnect), 3);
  // A retry after a transport failure keeps its identifier, unlike the retry after an ownership
  // mismatch.
  EXPECT_EQ(SentRequestIDs(), (std::vector<std::string>{"req-1", "req-1", "req-1"}));
}

TEST_F(ConnectReportTest, TransportFailuresStopAfterFiveTries) {
  desk_->SetDefault(ReportDesk::kConnect, Dropped());
  auto report = std::async(std::launch::async, [&] { return AppTestPeer::reportConnect(*app_, ctx_, request_, true); });
  // The first try and its immediate retry are over before the first wait. The waits of 500, 1000
  // and 2000 ms then bring the calls to 3, 4 and 5.
  int calls = 2;
  for (int wait : {500, 1000, 2000}) {
    ASSERT_TRUE(clock_.AwaitSleepers(1));
    EXPECT_EQ(desk_->Calls(ReportDesk::kConnect), calls);
    clock_.Advance(std::chrono::milliseconds(wait));
    ++calls;
    ASSERT_TRUE(Eventually([&] { return desk_->Calls(ReportDesk::kConnect) == calls; }));
  }
  auto r = report.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(apirecords::IsNetworkError(r.error()));
  EXPECT_EQ(desk_->Calls(ReportDesk::kConnect), 5);
  // A dropped connection does not tell whether the service acted on the request, so the connection
  // has to be treated as possibly created.
  EXPECT_TRUE(ownedConnectMayHaveCommitted(r.error(), request_.RequestID));
}

TEST_F(ConnectReportTest, ServerErrorIsNotRetriedAndMayHaveCommitted) {
  desk_->Queue(ReportDesk::kConnect, Answer(500, R"({"error":"internal"})"));
  auto r = AppTestPeer::reportConnect(*app_, ctx_, request_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(desk_->Calls(ReportDesk::kConnect), 1);
  EXPECT_TRUE(ownedConnectMayHaveCommitted(r.error(), "req-1"));
  // The same 500 counts as not committed when there is no request identifier.
  EXPECT_FALSE(ownedConnectMayHaveCommitted(r.error(), ""));
}

TEST_F(ConnectReportTest, OwnershipMismatchRetriesOnceUnderANewRequestID) {
  // The code is in lower case here and is still recognised as the mismatch.
  desk_->Queue(ReportDesk::kConnect,
               Answer(409, R"({"error":"conflict","code":"connection_ownership_mismatch"})"));
  desk_->Queue(ReportDesk::kConnect, Answer(200, R"({"connection_id":"conn-2","status":"pending"})"));
  auto r = AppTestPeer::reportConnect(*app_, ctx_, request_, true);
  ASSERT_TRUE(r) << r.error().Text();
  // With ownership on, a pending first answer leads to another try, and a second pending is an
  // error. After a mismatch the second answer is already the extra try, so pending is accepted.
  EXPECT_EQ(r->status, "pending") << "the extra try's answer is returned as it is";
  auto ids = SentRequestIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[1], "req-1");
  EXPECT_EQ(request_.RequestID, ids[1]) << "the caller's request carries the new identifier";

  // Without ownership the conflict is returned as it is.
  desk_->Queue(ReportDesk::kConnect,
               Answer(409, R"({"error":"conflict","code":"CONNECTION_OWNERSHIP_MISMATCH"})"));
  auto plain = AppTestPeer::reportConnect(*app_, ctx_, request_, false);
  ASSERT_FALSE(plain);
  // Two calls from the first report and one from this one: with ownership off there is no extra
  // try.
  EXPECT_EQ(desk_->Calls(ReportDesk::kConnect), 3);
  EXPECT_FALSE(ownedConnectMayHaveCommitted(plain.error(), request_.RequestID));
}

TEST_F(ConnectReportTest, StatusRulesWithAndWithoutOwnership) {
  struct Row {
    const char* name;
    bool ownership;
    // Each row queues exactly as many answers as it expects calls, so none is left over for the
    // next row. An empty status counts as connected, and case is ignored.
    std::vector<std::string> statuses;  // answers in order
    int calls;
    const char* kind;  // expected error kind, or "" for success
  } rows[] = {
      {"pending twice", true, {"pending", "pending"}, 2, "connection_ownership"},
      {"pending then connected", true, {"pending", "connected"}, 2, ""},
      {"capitalised", true, {"Connected"}, 1, ""},
      {"empty status", true, {""}, 1, ""},
      {"ownership off", false, {"pending"}, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The desk counts over the whole test, so each row compares with the count before it.
    const int before = desk_->Calls(ReportDesk::kConnect);
    for (const auto& s : row.statuses)
      desk_->Queue(ReportDesk::kConnect, Answer(200, R"({"connection_id":"c","status":")" + s + R"("})"));
    auto r = AppTestPeer::reportConnect(*app_, ctx_, request_, row.ownership);
    EXPECT_EQ(desk_->Calls(ReportDesk::kConnect) - before, row.calls);
    if (std::string(row.kind).empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      const AppError* e = AsAppError(r.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Kind, row.kind);
      EXPECT_EQ(e->Message, "connect did not reach connected status");
      EXPECT_TRUE(e->Retryable);
    }
  }
}

TEST(ConnectCommitRule, WhichFailuresMayHaveCreatedTheConnection) {
  struct Row {
    const char* name;
    base::Error err;
    bool committed;
  } rows[] = {
      {"no token", apirecords::ErrNoLocalToken, false},
      {"stale session", base::Wrap(apirecords::ErrStaleResponse, "connect: "), false},
      {"404", apiError(404, R"({"error":"not found"})"), false},
      {"499", apiError(499, "{}"), false},
      {"500", apiError(500, "{}"), true},
      {"503", apiError(503, "{}"), true},
      {"other", base::Error::New("connection reset by peer"), true},
  };
  // The line runs between 499 and 500: a lower status is a refusal, while a server error or an
  // unknown failure may have come after the connection was recorded. A missing token or a stale
  // session counts as not committed.
  for (const Row& r : rows) EXPECT_EQ(ownedConnectMayHaveCommitted(r.err, "req"), r.committed) << r.name;
}

TEST(NodeErrorRule, WhatEachErrorAsksFor) {
  struct Row {
    const char* name;
    base::Error err;
    NodeErrorAction action;
  } rows[] = {
      {"traffic text", apiError(403, R"({"error":"TRAFFIC_EXCEEDED"})"), NodeErrorAction::kTrafficAndServers},
      {"traffic code", apiError(429, R"({"code":"traffic_exceeded"})"), NodeErrorAction::kTrafficAndServers},
      {"upgrade", apiError(403, R"({"error":"Upgrade Required"})"), NodeErrorAction::kServers},
      {"403 other", apiError(403, R"({"error":"forbidden"})"), NodeErrorAction::kNone},
      {"404", apiError(404, "{}"), NodeErrorAction::kServers},
      {"offline", apiError(503, R"({"code":"EXTERNAL_NODE_OFFLINE"})"), NodeErrorAction::kOfflineAndServers},
      {"503 other", apiError(503, R"({"code":"MAINTENANCE"})"), NodeErrorAction::kNone},
      {"not an API error", base::Error::New("traffic_exceeded"), NodeErrorAction::kNone},
  };
  // For 403 and 503 the body decides, and an unknown text or code asks for nothing; 404 needs no
  // body. The traffic marker is found in either field whatever its case, but only in an API error:
  // a plain error with the same text gives kNone.
  for (const Row& r : rows) EXPECT_EQ(nodeErrorAction(r.err), r.action) << r.name;
}

TEST_F(ConnectReportTest, TrafficExceededFetchesTheTrafficState) {
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  const size_t before = TrafficStateFetches();
  // Detached from the caller: a caller that gave up still gets the refresh.
  AppTestPeer::handleNodeError(*app_, cancelled, apiError(403, R"({"error":"traffic_exceeded"})"), "node-de-1");
  // The count is read right after the call, so handleNodeError must have finished the fetch by the
  // time it returns.
  EXPECT_EQ(TrafficStateFetches(), before + 1);
  AppTestPeer::handleNodeError(*app_, ctx_, apiError(503, R"({"code":"OTHER"})"), "node-de-1");
  AppTestPeer::handleNodeError(*app_, ctx_, base::Error::New("dial failed"), "node-de-1");
  // Neither an unrelated 503 nor an error that is not from the API adds a fetch.
  EXPECT_EQ(TrafficStateFetches(), before + 1);
}

}  // namespace
}  // namespace tavro::desktop::testing
