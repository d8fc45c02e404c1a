// The request frame against three stand-in addresses: failover, the
// generation and read guards, observations.
#include <gtest/gtest.h>

#include <thread>

#include "api/dedicated_nodes.h"
#include "api/endpoints.h"
#include "base/strings.h"
#include "netintel/network_intel_gate.h"
#include "client_fixture.h"
#include "networkstatus/network_status.h"
#include "api/client_steps.h"

namespace tavro::api {
namespace {

using testing::ClientFixture;
using testing::Switch;

standin::Action reply(int status, std::string body) {
  standin::Action a;
  a.status = status;
  a.body = std::move(body);
  return a;
}
standin::Action dropped() {
  standin::Action a;
  a.drop = true;
  return a;
}

struct Script {
  int listener;
  const char* method;
  const char* path;
  standin::Action action;
};

enum class Op { kGET, kPOST, kReplaceIP, kCheckoutProfile };

struct Counts {
  int op, ping;
  bool operator==(const Counts&) const = default;
};
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{op " << c.op << ", ping " << c.ping << "}";
}

struct Scenario {
  const char* name;
  int addresses;
  Op op;
  std::vector<Script> scripts;
  std::vector<Counts> counts;  // per address
  int wantStatus;              // 0 success, >0 the APIError status, -1 a transport failure
  std::string wantCode;        // the network code of a classified failure
  int active;
  int storedIndex;  // -1: nothing stored
  std::vector<Switch> switches;
};

class FrameTest : public ClientFixture {};

TEST_F(FrameTest, FailoverScenarios) {
  const char* kServers = "/client/servers";
  const char* kConnect = "/client/connect";
  const char* kReplace = "/client/dedicated-nodes/dn-1/replace-ip";
  std::vector<Scenario> scenarios = {
      {"502 then success on the second",
       3,
       Op::kGET,
       {{0, "GET", kServers, reply(502, "<html>Bad Gateway</html>")}},
       {{1, 0}, {1, 1}, {0, 0}},
       0,
       "",
       1,
       1,
       {{0, 1, "http_5xx"}}},
      {"503 without business code fails over",
       3,
       Op::kGET,
       {{0, "GET", kServers, reply(503, "{}")}},
       {{1, 0}, {1, 1}, {0, 0}},
       0,
       "",
       1,
       1,
       {{0, 1, "http_5xx"}}},
      {"503 with a code stays",
       3,
       Op::kGET,
       {{0, "GET", kServers, reply(503, R"({"code":"EXTERNAL_NODE_OFFLINE"})")}},
       {{1, 0}, {0, 0}, {0, 0}},
       503,
       "",
       0,
       -1,
       {}},
      {"500 never fails over",
       3,
       Op::kGET,
       {{0, "GET", kServers, reply(500, "{}")}},
       {{1, 0}, {0, 0}, {0, 0}},
       500,
       "S2",
       0,
       -1,
       {}},
      {"429 never fails over",
       3,
       Op::kGET,
       {{0, "GET", kServers, reply(429, R"({"error":"slow down"})")}},
       {{1, 0}, {0, 0}, {0, 0}},
       429,
       "",
       0,
       -1,
       {}},
      {"401 never fails over",
       3,
       Op::kGET,
       {{0, "GET", kServers, reply(401, R"({"error":"invalid or expired token"})")}},
       {{1, 0}, {0, 0}, {0, 0}},
       401,
       "",
       0,
       -1,
       {}},
      {"GET dropped fails over, not stored",
       3,
       Op::kGET,
       {{0, "GET", kServers, dropped()}},
       {{1, 0}, {1, 1}, {0, 0}},
       0,
       "",
       1,
       -1,
       {{0, 1, "tls"}}},
      {"POST dropped while its address answers a ping: not resent",
       3,
       Op::kPOST,
       {{0, "POST", kConnect, dropped()}},
       {{1, 1}, {0, 0}, {0, 0}},
       -1,
       "",
       0,
       -1,
       {}},
      {"POST dropped and its address fails the ping: next address",
       3,
       Op::kPOST,
       {{0, "POST", kConnect, dropped()}, {0, "GET", "/ping", reply(503, "{}")}},
       {{1, 1}, {1, 1}, {0, 0}},
       0,
       "",
       1,
       -1,
       {{0, 1, "tls"}}},
      {"a later address whose ping fails is skipped",
       3,
       Op::kGET,
       {{0, "GET", kServers, reply(502, "{}")}, {1, "GET", "/ping", reply(503, "{}")}},
       {{1, 0}, {0, 1}, {1, 1}},
       0,
       "",
       2,
       2,
       {{0, 2, "http_5xx"}}},
      {"every address 502",
       3,
       Op::kGET,
       {{0, "GET", kServers, reply(502, "{}")},
        {1, "GET", kServers, reply(502, "{}")},
        {2, "GET", kServers, reply(502, "{}")}},
       {{1, 0}, {1, 1}, {1, 1}},
       502,
       "S2",
       0,
       -1,
       {}},
      {"one address: a failed POST still costs one ping",
       1,
       Op::kPOST,
       {{0, "POST", kConnect, dropped()}},
       {{1, 1}},
       -1,
       "",
       0,
       -1,
       {}},
      {"replace-ip is never sent twice nor elsewhere",
       3,
       Op::kReplaceIP,
       {{0, "POST", kReplace, dropped()}},
       {{1, 0}, {0, 0}, {0, 0}},
       -1,
       "",
       0,
       -1,
       {}},
      {"the checkout profile read with a key is not repeated elsewhere either",
       3,
       Op::kCheckoutProfile,
       {{0, "GET", "/user/profile", dropped()}},
       {{1, 0}, {0, 0}, {0, 0}},
       -1,
       "",
       0,
       -1,
       {}},
      {"replace-ip 502 stays too",
       3,
       Op::kReplaceIP,
       {{0, "POST", kReplace, reply(502, "{}")}},
       {{1, 0}, {0, 0}, {0, 0}},
       502,
       "S2",
       0,
       -1,
       {}},
  };

  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    svc_->Reset();
    transport_->CloseIdleConnections();  // every scenario starts on fresh connections
    client_ = MakeClient(sc.addresses);
    for (const auto& s : sc.scripts) svc_->Script(s.method, s.path, s.action, s.listener);

    Error err;
    const char* path = kServers;
    switch (sc.op) {
      case Op::kGET: {
        auto res = ServerService(client_).FetchServers(Context());
        err = res ? Error() : res.error();
      } break;
      case Op::kPOST: {
        apirecords::ConnectRequest r;
        r.NodeID = "de-fra-1";
        auto res = ConnectionService(client_).ReportConnect(Context(), r);
        err = res ? Error() : res.error();
        path = kConnect;
        break;
      }
      case Op::kReplaceIP: {
        auto res = DedicatedNodeService(client_).ReplaceIP(Context(), "dn-1");
        err = res ? Error() : res.error();
        path = kReplace;
        break;
      }
      case Op::kCheckoutProfile: {
        auto res = UserService(client_).FetchProfileForCheckout(Context(), "chk-1");
        err = res ? Error() : res.error();
        path = "/user/profile";
        break;
      }
    }
    const char* method = sc.op == Op::kGET || sc.op == Op::kCheckoutProfile ? "GET" : "POST";

    int attempts = 0;
    for (int i = 0; i < sc.addresses; i++) {
      Counts got{svc_->Count(method, path, i), svc_->Count("GET", "/ping", i)};
      EXPECT_EQ(got, sc.counts[i]) << "address " << i;
      attempts += got.op;
    }
    if (sc.wantStatus == 0) {
      EXPECT_FALSE(err) << err.Text();
    } else if (sc.wantStatus > 0) {
      const auto apiFound = apirecords::AsAPIError(err);
      const bool ok = apiFound.has_value();
      const auto api = apiFound.value_or(apirecords::APIError{});
      EXPECT_TRUE(ok) << err.Text();
      EXPECT_EQ(api.StatusCode, sc.wantStatus);
    } else {
      EXPECT_NE(base::As<httptransport::TransportFailure>(err), nullptr) << err.Text();
    }
    auto failure = networkstatus::AsFailure(err);
    EXPECT_EQ(failure ? std::string(base::ToWire(failure->Code)) : std::string(), sc.wantCode);
    if (failure) {
      EXPECT_GT(failure->Elapsed.count(), 0);
      EXPECT_EQ(failure->Entry, client_->ActiveBaseURL());
    }
    EXPECT_EQ(detail::ClientSteps::ActiveIndex(*client_), sc.active);
    EXPECT_EQ(store_->Stored(), sc.storedIndex >= 0 ? svc_->BaseURL(sc.storedIndex) : "");
    EXPECT_EQ(Switches(), sc.switches);
    // One observation per exchange with the frame; pings make none.
    auto obs = Observations();
    EXPECT_EQ(static_cast<int>(obs.size()), attempts);
    for (const auto& o : obs) {
      EXPECT_EQ(o.Route, ReportingRoute(std::string("/api/v1") + path));
      EXPECT_EQ(o.Path, std::string("/api/v1") + path);
      EXPECT_EQ(o.Method, method);
      EXPECT_EQ(o.Generation, generation_.load());
    }
  }
}

TEST_F(FrameTest, StoredAddressIsActiveAtStart) {
  struct Case {
    std::string stored;
    int active;
  } cases[] = {
      {svc_->BaseURL(1), 1},
      {"  " + svc_->BaseURL(2).substr(0, svc_->BaseURL(2).size() - 1) + " ", 2},  // no trailing "/", blanks around
      {"https://unknown.test/api/v1/", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<testing::MemoryStore>();
    store->Set(c.stored);
    std::vector<std::string> bases = {svc_->BaseURL(0), svc_->BaseURL(1), svc_->BaseURL(2)};
    auto client = NewClient({netintel::WithNetworkIntelligence(), WithBaseURLStore(store), WithTransport(transport_), WithBuiltInBaseURLs(bases)});
    ASSERT_TRUE(client);
    EXPECT_EQ(detail::ClientSteps::ActiveIndex(**client), c.active) << c.stored;
    // With the second active, the attempt order starts there and keeps the rest ascending.
    if (c.active == 1) {
      EXPECT_EQ(detail::ClientSteps::BaseURLAttemptOrder(**client), (std::vector<int>{1, 0, 2}));
    }
  }
}

TEST_F(FrameTest, ObservationRequestIDPrefersAValidReplyID) {
  struct Case {
    std::string replyID;
    bool kept;
  } cases[] = {
      {"abcdefgh", true}, {"abcdefg", false}, {"abc/defgh", false}, {"abc defgh", false}, {"req_1.2:3-4", true}};
  for (const auto& c : cases) {
    svc_->Reset();
    client_ = MakeClient(1);
    standin::Action a = reply(200, R"({"servers":[]})");
    a.headers = {{"X-Request-ID", c.replyID}};
    svc_->Script("GET", "/client/servers", a);
    ASSERT_TRUE(ServerService(client_).FetchServers(Context()));
    auto obs = Observations();
    ASSERT_EQ(obs.size(), 1u);
    std::string sent = svc_->Requests().at(0).Header("X-Request-ID");
    EXPECT_EQ(obs[0].RequestID, c.kept ? c.replyID : sent) << c.replyID;
    EXPECT_EQ(obs[0].StatusCode, 200);
  }
}

// The generation guard and the read guard: which cases send nothing, and which
// error a moved generation gives.
TEST_F(FrameTest, GenerationAndReadGuard) {
  enum class Want { kOK, kStale, kStaleCompleted };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Context()> context;
    int sentToA;
    int sentToB;
    Want want;
  };
  auto bump = [this](const standin::RecordedRequest&) { generation_++; };
  std::atomic<bool> guard{true};
  std::vector<Case> cases = {
      {"pinned to an older generation sends nothing", [] {},
       [this] { return WithExpectedGeneration(Context(), generation_.load() - 1); }, 0, 0, Want::kStale},
      {"generation moves during the token fetch",
       [this] {
         tokenFn_ = [this](const Context&) -> Result<std::string> {
           generation_++;
           return std::string(kToken);
         };
       },
       [] { return Context(); }, 0, 0, Want::kStale},
      {"generation moves during a failing token fetch",
       [this] {
         tokenFn_ = [this](const Context&) -> Result<std::string> {
           generation_++;
           return base::Fail(Error::New("vault locked"));
         };
       },
       [] { return Context(); }, 0, 0, Want::kStale},
      {"generation moves during a successful exchange",
       [&] {
         standin::Action a = reply(200, R"({"servers":[]})");
         a.before = bump;
         svc_->Script("GET", "/client/servers", a, 0);
       },
       [] { return Context(); }, 1, 0, Want::kStaleCompleted},
      {"generation moves during a failed exchange",
       [&] {
         standin::Action a = reply(502, "{}");
         a.before = bump;
         svc_->Script("GET", "/client/servers", a, 0);
       },
       [] { return Context(); }, 1, 0, Want::kStale},
      {"read guard already false sends nothing", [&] { guard = false; },
       [&] { return WithReadGuard(Context(), [&] { return guard.load(); }); }, 0, 0, Want::kStale},
      {"read guard turns false during an attempt that would fail over",
       [&] {
         standin::Action a = reply(502, "{}");
         a.before = [&](const standin::RecordedRequest&) { guard = false; };
         svc_->Script("GET", "/client/servers", a, 0);
       },
       [&] { return WithReadGuard(Context(), [&] { return guard.load(); }); }, 1, 0, Want::kStale},
      {"read guard turns false during a successful attempt",
       [&] {
         standin::Action a = reply(200, R"({"servers":[]})");
         a.before = [&](const standin::RecordedRequest&) { guard = false; };
         svc_->Script("GET", "/client/servers", a, 0);
       },
       [&] { return WithReadGuard(Context(), [&] { return guard.load(); }); }, 1, 0, Want::kOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->Reset();
    client_ = MakeClient(3);
    guard = true;
    tokenFn_ = [](const Context&) -> Result<std::string> { return std::string(kToken); };
    c.arrange();
    auto r = ServerService(client_).FetchServers(c.context());
    Error err = r ? Error() : r.error();
    EXPECT_EQ(svc_->Count("GET", "/client/servers", 0), c.sentToA);
    EXPECT_EQ(svc_->Count("GET", "/client/servers", 1), c.sentToB);
    switch (c.want) {
      case Want::kOK:
        EXPECT_FALSE(err) << err.Text();
        break;
      case Want::kStale:
        EXPECT_TRUE(base::Is(err, apirecords::ErrStaleResponse)) << err.Text();
        EXPECT_FALSE(base::Is(err, apirecords::staleCompletedError));
        EXPECT_EQ(networkstatus::AsFailure(err), nullptr);
        break;
      case Want::kStaleCompleted:
        EXPECT_TRUE(base::Is(err, apirecords::staleCompletedError)) << err.Text();
        EXPECT_TRUE(base::Is(err, apirecords::ErrStaleResponse));
        break;
    }
  }
}

TEST_F(FrameTest, TokenRules) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(const Context&)> provider;
    bool wantNoToken;
  } cases[] = {
      {"blank token", [](const Context&) -> Result<std::string> { return std::string("  \t"); }, true},
      {"no provider", nullptr, true},
      {"token trimmed", [](const Context&) -> Result<std::string> { return std::string(" tok-x \n"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->Reset();
    std::vector<Option> opts = {netintel::WithNetworkIntelligence(), WithTransport(transport_),
                                WithBuiltInBaseURLs({svc_->BaseURL(0)})};
    if (c.provider) opts.push_back(WithTokenProvider(c.provider));
    auto client = NewClient(opts);
    ASSERT_TRUE(client);
    auto r = ServerService(*client).FetchServers(Context());
    if (c.wantNoToken) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), apirecords::ErrNoLocalToken));
      EXPECT_TRUE(svc_->Requests().empty());
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(svc_->Requests().at(0).Header("Authorization"), "Bearer tok-x");
    }
  }
}

TEST_F(FrameTest, AppConfigDropsAReplyOfAnOlderGeneration) {
  standin::Action a = reply(200, "{}");
  a.before = [this](const standin::RecordedRequest&) { generation_++; };
  svc_->Script("GET", "/client/config", a);
  auto r = NewConfigService(client_, DefaultClientIdentity()).FetchAppConfig(Context(), "1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), apirecords::ErrStaleResponse));
}

TEST_F(FrameTest, ExpectedStatusAndEmptyBodies) {
  // An endpoint that expects 201 decodes a 200 as an API error; an empty 2xx body
  // leaves the output untouched.
  Endpoint ep;
  ep.Path = "/user/feedback";
  ep.RequiresAuth = true;
  ep.expectedStatus = 201;
  svc_->Script("POST", "/user/feedback", reply(200, R"({"feedback_id":"x"})"));
  Error err = client_->Do(Context(), ep, kPOST, json::Value::object(), nullptr);
  const auto apiFound = apirecords::AsAPIError(err);
  const bool ok = apiFound.has_value();
  const auto api = apiFound.value_or(apirecords::APIError{});
  EXPECT_TRUE(ok) << err.Text();
  EXPECT_EQ(api.StatusCode, 200);

  svc_->Script("GET", "/client/servers", reply(200, ""));
  apirecords::ServersResponse out;
  out.Servers.resize(2);
  Endpoint get;
  get.Path = "/client/servers";
  get.RequiresAuth = true;
  EXPECT_FALSE(client_->Do(Context(), get, kGET, std::nullopt, DecodeInto(&out)));
  EXPECT_EQ(out.Servers.size(), 2u);
}

TEST_F(FrameTest, CancellationEndsTheRequestWithoutFailover) {
  auto [ctx, cancel] = base::WithCancel(Context());
  standin::Action slow = reply(200, R"({"servers":[]})");
  slow.delay = std::chrono::seconds(60);
  slow.before = [c = cancel](const standin::RecordedRequest&) { c(); };
  svc_->Script("GET", "/client/servers", slow, 0);
  auto r = ServerService(client_).FetchServers(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  EXPECT_EQ(networkstatus::AsFailure(r.error()), nullptr);
  EXPECT_EQ(svc_->Count("GET", "/client/servers", 1), 0);
  EXPECT_EQ(svc_->Count("GET", "/ping"), 0);
}

TEST_F(FrameTest, BodyOverTheLimitFailsToDecode) {
  std::string big = R"({"servers":[],"pad":")" + std::string(4 * 1024 * 1024, 'x') + R"("})";
  svc_->Script("GET", "/client/servers", reply(200, big));
  auto r = ServerService(client_).FetchServers(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Text(), "decode /client/servers: ")) << r.error().Text().substr(0, 200);
}

}  // namespace
}  // namespace tavro::api
