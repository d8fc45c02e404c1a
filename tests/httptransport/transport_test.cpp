// The HTTP transport against the stand-in service over real HTTPS on loopback.
#include "httptransport/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "base/time.h"
#include "test_support/raw_peer.h"
#include "standin_service.h"
#include "test_support/eventually.h"

namespace tavro::httptransport {
namespace {

using namespace std::chrono_literals;

// Gives each test its own service and a transport that trusts that service's authority. transport_
// is declared after svc_ and is therefore destroyed first, while the service still exists.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::Service::Start({});
    // A fatal failure here makes gtest skip the test body, so the tests may use svc_ and
    // transport_ without checking them.
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    // An empty string means no proxy, so the requests go straight to the service on loopback.
    cfg.proxy = [](const std::string&) { return std::string(); };
    transport_ = std::make_unique<Transport>(cfg);
  }
  // The base URL already ends in a slash and carries the /api/v1 prefix, so path is given without
  // a leading slash. Script and Count name the same endpoint with a leading slash and without the
  // prefix. The method stays at its default, GET, until a test changes it.
  HTTPRequest get(const std::string& path) {
    HTTPRequest r;
    r.url = svc_->BaseURL() + path;
    r.headers.Set("Authorization", "Bearer t");
    return r;
  }
  std::unique_ptr<standin::Service> svc_;
  std::unique_ptr<Transport> transport_;
};

TEST_F(TransportTest, KeepsConnectionsAliveAndReportsTimings) {
  auto first = transport_->Do(base::Background(), get("ping"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->timings.reused);
  EXPECT_GT(first->timings.tls.count(), 0);
  EXPECT_FALSE(first->headers.Get("Date").empty());
  auto second = transport_->Do(base::Background(), get("ping"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->timings.reused);
  // The same local port shows that both requests used one socket, independently of what the reused
  // flag claims.
  EXPECT_EQ(first->local_port, second->local_port);

  // Drops the kept connection, so the third request has to open a new one although the service
  // would have kept the old one.
  transport_->CloseIdleConnections();
  auto third = transport_->Do(base::Background(), get("ping"));
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->timings.reused);
}

TEST_F(TransportTest, ScriptedHeadersArrive) {
  standin::Action a;
  a.status = 429;
  a.body = R"({"error":"slow down"})";
  a.retry_after = "12";
  a.date_skew_seconds = 3600;
  svc_->Script("GET", "/ping", a);
  auto resp = transport_->Do(base::Background(), get("ping"));
  ASSERT_TRUE(resp);
  // An HTTP error status is still a successful Do: the reply comes back with its headers, and
  // reading the status is left to the caller.
  EXPECT_EQ(resp->status, 429);
  EXPECT_EQ(resp->headers.Get("Retry-After"), "12");
  auto date = base::ParseHTTPDate(resp->headers.Get("Date"));
  ASSERT_TRUE(date);
  // The service's clock is shifted by 3600 seconds; the bounds leave 100 seconds either way for
  // the time between the reply and this line.
  const int64_t skew = date->Unix() - static_cast<int64_t>(std::time(nullptr));
  EXPECT_GT(skew, 3500);
  EXPECT_LT(skew, 3700);
}

TEST_F(TransportTest, CutsTheReplyBodyAtTheLimit) {
  // A body that exactly fills the limit is complete; one byte more, 101 against 100, sets
  // truncated and leaves 100 bytes. Cutting is not an error, so Do succeeds in all four cases.
  struct Case {
    size_t size;
    size_t limit;
    bool truncated;
  } cases[] = {{100, 100, false}, {101, 100, true}, {5 << 20, 4 << 20, true}, {0, 10, false}};
  for (const auto& c : cases) {
    standin::Action a;
    a.body = std::string(c.size, 'x');
    svc_->Script("GET", "/ping", a);
    HTTPRequest r = get("ping");
    r.max_body = c.limit;
    auto resp = transport_->Do(base::Background(), r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->truncated, c.truncated) << c.size;
    EXPECT_EQ(resp->body.size(), std::min(c.size, c.limit));
  }
  // The connection of a cut reply is not reused, and the next request works.
  auto after = transport_->Do(base::Background(), get("ping"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(TransportTest, CancellationAbortsAWaitingTransfer) {
  standin::Action slow;
  slow.delay = 60s;
  svc_->Script("GET", "/ping", slow);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels only once the service has counted the request. Cancelling earlier could stop it before
  // it was sent, and the wait for a reply would go untested.
  std::thread canceller([&, c = cancel] {
    EXPECT_TRUE(::tavro::test::Eventually([&] { return svc_->Count("GET", "/ping") > 0; }, 10s, 1ms));
    c();
  });
  auto resp = transport_->Do(ctx, get("ping"));
  // Joined before the first assertion that can return, because destroying a thread that is still
  // joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(resp);
  // The error answers to two questions: Is finds the general cancellation, and As finds the
  // transport's own failure with its kind.
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  const auto* f = base::As<TransportFailure>(resp.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, TransportFailureKind::kCanceled);
}

TEST_F(TransportTest, ContextDeadlineIsReportedAsDeadline) {
  standin::Action slow;
  slow.delay = 60s;
  svc_->Script("GET", "/ping", slow);
  // The context gives up after 200 ms while the reply would take 60 s, so the deadline ends the
  // transfer. It must be reported as its own kind and not as a cancellation.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  base::ScopedCancel sc(cancel);
  auto resp = transport_->Do(ctx, get("ping"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(base::As<TransportFailure>(resp.error())->kind, TransportFailureKind::kDeadline);
}

TEST_F(TransportTest, FailureKinds) {
  // A port that refuses: a listener that was closed.
  auto other = standin::Service::Start({});
  ASSERT_TRUE(other);
  // The address is taken while the listener is open; once it is stopped, a connect to that port is
  // refused.
  std::string closedURL = (*other)->BaseURL() + "ping";
  (*other)->StopListener(0);

  // The connection is accepted and then closed without a reply, which must be told apart from a
  // refused connect: kEOF and not kConnect.
  standin::Action drop;
  drop.drop = true;
  svc_->Script("GET", "/client/servers", drop);

  // Has no ca_pem, so the service's certificate leads to an authority this transport does not
  // know.
  Transport untrusting(TransportConfig{.proxy = [](const std::string&) { return std::string(); }});

  // Trusts the right authority but sends wrong-name.test to loopback. The handshake then reaches
  // the real service, and the name in the certificate is the one thing left to fail.
  TransportConfig renamed;
  renamed.ca_pem = svc_->CACertPEM();
  renamed.proxy = [](const std::string&) { return std::string(); };
  renamed.hooks.resolve = [](const Context&, const std::string& host, int, const std::string&) {
    return host == "wrong-name.test" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
  };
  Transport misnamed(renamed);

  const std::string missingBundle = "/nonexistent/ca-certificates.crt";
  // The path does not exist, so the failure concerns the client's own bundle and must not look
  // like a bad certificate from the service.
  Transport noBundle(TransportConfig{.ca_file = missingBundle, .proxy = [](const std::string&) { return std::string(); }});

  struct Case {
    const char* name;
    Transport* t;
    std::string url;
    TransportFailureKind kind;
  } cases[] = {
      {"refused", transport_.get(), closedURL, TransportFailureKind::kConnect},
      {"dropped before reply", transport_.get(), svc_->BaseURL() + "client/servers", TransportFailureKind::kEOF},
      {"unknown authority", &untrusting, svc_->BaseURL() + "ping", TransportFailureKind::kCertUnknownAuthority},
      {"name not in certificate", &misnamed, "https://wrong-name.test:" + std::to_string(svc_->Port()) + "/api/v1/ping",
       TransportFailureKind::kCertHostname},
      {"no certificate bundle", &noBundle, svc_->BaseURL() + "ping", TransportFailureKind::kCABundle},
  };
  for (const auto& c : cases) {
    HTTPRequest r;
    r.url = c.url;
    auto resp = c.t->Do(base::Background(), r);
    ASSERT_FALSE(resp) << c.name;
    const auto* f = base::As<TransportFailure>(resp.error());
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->kind, c.kind) << c.name << ": " << resp.error().Text() << " vr=" << f->verify_result;
    // The system's error number is kept beside the kind, so a refused connect can be told from
    // other connect failures.
    if (c.kind == TransportFailureKind::kConnect) {
      EXPECT_EQ(f->os_errno, ECONNREFUSED);
    }
    if (c.kind == TransportFailureKind::kCABundle) {
      // The text has to name the bundle's path, since that is what a user needs to find the
      // problem.
      EXPECT_NE(resp.error().Text().find("cannot read the trusted certificates in " + missingBundle), std::string::npos)
          << resp.error().Text();
    }
  }
}

// A kept-alive connection that dies before the reply: curl may send a request
// again on a fresh connection, which is only right for requests that change
// nothing on the service.
TEST_F(TransportTest, ResendsAfterADeadKeptAliveConnectionOnlyWhatChangesNothing) {
  // The scripted drop hits one request. For GET the service counts two: the dropped one and the
  // one sent again, which gets a normal reply. The POST with an empty body shows that the method
  // decides this and not the presence of a body.
  struct Case {
    const char* method;
    std::string body;
    int seen;  // requests the service received
    bool ok;
  } cases[] = {
      {"GET", "", 2, true}, {"POST", R"({"a":1})", 1, false}, {"POST", "", 1, false}, {"DELETE", "", 1, false}};
  for (const auto& c : cases) {
    // POST occurs twice on the same path; without the reset the second one would be counted on top
    // of the first.
    svc_->Reset();
    ASSERT_TRUE(transport_->Do(base::Background(), get("ping")));  // a connection to reuse
    standin::Action drop;
    drop.drop = true;
    svc_->Script(c.method, "/client/devices", drop);
    HTTPRequest r = get("client/devices");
    r.method = c.method;
    r.body = c.body;
    auto resp = transport_->Do(base::Background(), r);
    EXPECT_EQ(svc_->Count(c.method, "/client/devices"), c.seen) << c.method << " " << c.body;
    EXPECT_EQ(static_cast<bool>(resp), c.ok) << c.method;
    if (!resp) {
      EXPECT_EQ(base::As<TransportFailure>(resp.error())->kind, TransportFailureKind::kEOF) << resp.error().Text();
    }
  }
}

TEST_F(TransportTest, RedirectsFollowOnlyHTTPSAndNeverForNoReplay) {
  // The refused case points at the service's own port under http, so only the scheme differs from
  // the followed one. With no_replay set, the 302 itself is handed to the caller and its target is
  // not requested.
  struct Case {
    const char* name;
    std::string location;
    bool no_replay;
    int status;  // 0: a redirect failure
  } cases[] = {
      {"https followed", svc_->BaseURL() + "ping", false, 200},
      {"plain http refused", "http://127.0.0.1:" + std::to_string(svc_->Port()) + "/api/v1/ping", false, 0},
      {"no-replay handed back", svc_->BaseURL() + "ping", true, 302},
  };
  for (const auto& c : cases) {
    // Clears the count of /ping left by the case that followed its redirect; the later cases
    // expect zero.
    svc_->Reset();
    standin::Action a;
    a.redirect_to = c.location;
    a.body = "";
    svc_->Script("GET", "/user/profile", a);
    HTTPRequest r = get("user/profile");
    r.no_replay = c.no_replay;
    auto resp = transport_->Do(base::Background(), r);
    if (c.status == 0) {
      ASSERT_FALSE(resp) << c.name;
      EXPECT_EQ(base::As<TransportFailure>(resp.error())->kind, TransportFailureKind::kRedirect) << c.name;
      EXPECT_EQ(svc_->Count("GET", "/ping"), 0) << c.name;
      // There is no reply to look at after a failure, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(svc_->Count("GET", "/ping"), c.status == 200 ? 1 : 0) << c.name;
  }
}

TEST_F(TransportTest, SendsBodiesAndForms) {
  HTTPRequest post = get("client/activity");
  post.method = "POST";
  post.body = R"({"a":1})";
  post.headers.Set("Content-Type", "application/json");
  ASSERT_TRUE(transport_->Do(base::Background(), post));

  HTTPRequest form = get("client/diagnostics");
  form.method = "POST";
  form.no_replay = true;
  form.headers.Set("Content-Type", "application/json");  // replaced by the form's own type
  // A part is given as name, content, file name and type; the second one leaves the last two empty
  // and is a plain field. The content includes control bytes to show that a file arrives
  // unchanged.
  form.form = {{"file", std::string("PK\x03\x04zip", 7), "diagnostics.zip", "application/octet-stream"},
               {"trigger", "manual", "", ""}};
  auto resp = transport_->Do(base::Background(), form);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);

  auto reqs = svc_->Requests();
  // Two calls must lead to exactly two requests; a third would mean that one had been sent again.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  // The form's own type carries the boundary, without which the receiver could not split the
  // parts. The application/json set above must therefore not survive.
  EXPECT_TRUE(base::HasPrefix(reqs[1].Header("Content-Type"), "multipart/form-data; boundary="));
  ASSERT_EQ(reqs[1].parts.size(), 2u);
  EXPECT_EQ(reqs[1].parts[0].filename, "diagnostics.zip");
  EXPECT_EQ(reqs[1].parts[0].content, std::string("PK\x03\x04zip", 7));
  EXPECT_EQ(reqs[1].parts[1].content, "manual");
}

// Header values go out as given, a blank one too (curl would drop it); one
// that would break the header block is refused before anything is sent, and
// its value stays out of the error text.
TEST_F(TransportTest, HeaderValuesGoOutAsGivenOrNotAtAll) {
  // The expected text starts and ends with a line break, so it matches a whole header line and not
  // part of another one. The value with the NUL is built with its length, 12 bytes, because a
  // plain literal would end at the NUL. A value of only spaces arrives as an empty one.
  struct Case {
    const char* name;
    std::string header, value;
    std::string wire;  // the header line as it must arrive; empty: nothing is sent
  } cases[] = {
      {"empty value", "X-Device-ID", "", "\r\nX-Device-ID:\r\n"},
      {"blank value", "X-Blank", "  ", "\r\nX-Blank:\r\n"},
      {"tab inside", "X-Tab", "tok-secret\t2", "\r\nX-Tab: tok-secret\t2\r\n"},
      {"CR LF", "X-Inject", "tok-secret\r\nX-Smuggled: 1", ""},
      {"lone LF", "X-Inject", "tok-secret\nX-Smuggled: 1", ""},
      {"NUL", "X-Inject", std::string("tok-secret\0x", 12), ""},
      {"line break in the name", "X-Smuggled: 1\r\nX-A", "tok-secret", ""},
      {"empty name", "", "tok-secret", ""},
  };
  api::testing::RawPeer peer;
  // The peer keeps the header blocks of all cases, so seen holds how many must have arrived so
  // far: a refused case leaves it as it is, an accepted one raises it by one.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest r;
    r.url = peer.URL("/api/v1/ping");
    r.headers.Add(c.header, c.value);
    auto resp = transport_->Do(base::Background(), r);
    auto heads = peer.Heads();
    if (c.wire.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_NE(base::As<TransportFailure>(resp.error()), nullptr);
      // The values may be credentials, and error texts tend to end up in logs.
      EXPECT_EQ(resp.error().Text().find("tok-secret"), std::string::npos) << resp.error().Text();
      EXPECT_EQ(heads.size(), seen);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_EQ(heads.size(), ++seen);
    EXPECT_NE(heads.back().find(c.wire), std::string::npos) << heads.back();
    EXPECT_EQ(heads.back().find("X-Smuggled"), std::string::npos);
  }
}

TEST_F(TransportTest, HooksSeeDialsConnectionsAndCloses) {
  std::atomic<int> dials{0}, handoffs{0}, closes{0};
  std::atomic<int> lastFD{-1};
  TransportHooks h;
  // Opens the socket in place of the transport. The flag in the result says whether it is already
  // connected; where the transport cannot take over connected sockets, it gets an unconnected one
  // and connects it itself. On a failed connect the hook closes the socket, because the error it
  // returns carries no descriptor.
  h.dial = [&](const DialRequest& d) -> Result<DialResult> {
    dials++;
    EXPECT_EQ(d.host, "127.0.0.1");
    int fd = ::socket(d.family, d.socktype | SOCK_CLOEXEC, d.protocol);
    if (fd < 0) return base::Fail(base::Error::New("socket failed"));
    if (!TransportAcceptsConnectedSockets()) return DialResult{fd, false};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&d.addr), d.addrlen) != 0) {
      ::close(fd);
      return base::Fail(base::Error::New("connect failed"));
    }
    return DialResult{fd, true};
  };
  // Runs before a request goes out on a connection, a reused one included; an empty Error lets the
  // request proceed.
  h.on_connection = [&](const ConnectionInfo& c) -> Error {
    handoffs++;
    lastFD = c.fd;
    return {};
  };
  h.on_socket_closed = [&](int) { closes++; };
  transport_->SetHooks(h);

  for (int i = 0; i < 2; i++) {
    auto r = transport_->Do(base::Background(), get("ping"));
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Both requests share one connection: one dial, but two hand-offs.
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(handoffs, 2);
  auto open = transport_->OpenSockets();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].fd, lastFD.load());

  // A shut-down socket fails the transfer waiting on it; the next request dials again.
  standin::Action slow;
  slow.delay = 60s;
  svc_->Script("GET", "/client/servers", slow);
  std::thread closer([&] {
    EXPECT_TRUE(::tavro::test::Eventually([&] { return svc_->Count("GET", "/client/servers") > 0; }, 10s, 1ms));
    // Two sockets are open at this point: the idle one from the two pings and the fresh one that
    // no_replay forced. Waiting for the count makes sure that the second one exists and its
    // request is under way.
    EXPECT_EQ(transport_->ShutdownSockets([](const SocketInfo&) { return true; }), 2);  // the idle one too
  });
  HTTPRequest once = get("client/servers");
  once.no_replay = true;  // a fresh connection, never sent again
  auto stuck = transport_->Do(base::Background(), once);
  // Do returns only after the closer has shut the socket down, and the join comes before the
  // assertion that may leave the test.
  closer.join();
  EXPECT_FALSE(stuck);
  EXPECT_EQ(svc_->Count("GET", "/client/servers"), 1);
  ASSERT_TRUE(transport_->Do(base::Background(), get("ping")));
  // One dial for the two pings, one for the no_replay request and one for this last ping, since
  // the shutdown left no connection to reuse.
  EXPECT_EQ(dials, 3);
  EXPECT_GE(closes, 1);

  // A connection hook that refuses stops the request before it is sent.
  h.on_connection = [](const ConnectionInfo&) { return base::Error::New("tunnel went away"); };
  // SetHooks is called again because the earlier call does not pick up the change to h; the dial
  // hook is still set in it.
  transport_->SetHooks(h);
  // Empties the record, so that the count of zero below speaks only of the refused request.
  svc_->ClearRequests();
  auto refused = transport_->Do(base::Background(), get("ping"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::As<TransportFailure>(refused.error())->kind, TransportFailureKind::kConnectionClosed);
  EXPECT_EQ(svc_->Count("GET", "/ping"), 0);
}

// A real SOCKS5 proxy on loopback (microsocks): the transport uses the proxy
// its configuration names, and only that one.
TEST_F(TransportTest, GoesThroughTheConfiguredProxy) {
  // Binding to port 0 lets the system pick a free port, and getsockname writes it back into a. The
  // socket is closed again so that the proxy can listen there, and a is used later to test whether
  // it does.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  ::close(probe);

  std::string portText = std::to_string(port);
  const char* argv[] = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", portText.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself and not -1, so 0 is the one value that means
  // success.
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  // Stops the proxy on every way out of the test, failed assertions included; waitpid then
  // collects the process so that no zombie stays behind. The proxied transport is declared later
  // and is therefore gone before the proxy is stopped.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // Wait until the proxy listens.
  const bool up = ::tavro::test::Eventually(
      [&] {
        // Each try takes a new socket, since one whose connect has failed cannot be relied on for
        // another attempt.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return connected;
      },
      5s, 2ms);
  ASSERT_TRUE(up) << "microsocks did not start";

  TransportConfig cfg;
  cfg.ca_pem = svc_->CACertPEM();
  cfg.proxy = [&](const std::string&) { return "socks5://127.0.0.1:" + portText; };
  Transport proxied(cfg);
  auto resp = proxied.Do(base::Background(), get("ping"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  // The peer of the connection is the proxy, so its port is reported and not the service's.
  EXPECT_EQ(resp->remote_port, port);  // the connection went to the proxy
  EXPECT_EQ(proxied.ProxyForURL(svc_->BaseURL()), "socks5://127.0.0.1:" + portText);
}

TEST(ProxyFor, EnvironmentRules) {
  struct Case {
    const char* url;
    const char* https;
    const char* http;
    const char* no;
    const char* want;
  } cases[] = {
      {"https://api.example.com/x", "proxy.local:3128", "", "", "http://proxy.local:3128"},
      {"https://api.example.com/x", "", "http://p:1", "", ""},
      {"http://api.example.com/x", "", "socks5://p:1080", "", "socks5://p:1080"},
      {"https://api.example.com/x", "http://p:1", "", "example.com", ""},
      {"https://api.example.com/x", "http://p:1", "", ".example.com", ""},
      {"https://api.example.com/x", "http://p:1", "", "other.com, *", ""},
      {"https://api.example.com/x", "http://p:1", "", "api.example.com:8443", "http://p:1"},
      {"https://10.1.2.3/x", "http://p:1", "", "10.0.0.0/8", ""},
      {"https://127.0.0.1:8443/x", "http://p:1", "", "", ""},
      {"https://localhost/x", "http://p:1", "", "", ""},
      {"https://[::1]/x", "http://p:1", "", "", ""},
      {"https://notexample.com/x", "http://p:1", "", "example.com", "http://p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFor(c.url, c.https, c.http, c.no), c.want) << c.url << " no_proxy=" << c.no;
  }
}

}  // namespace
}  // namespace tavro::httptransport
