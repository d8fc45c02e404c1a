// The prober against real peers on loopback: an HTTPS server with a CA made
// at test start, the real microsocks, and a scripted SOCKS5 proxy.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "httptransport/transport.h"
#include "netintel/test_tls.h"
#include "base/files.h"
#include "base/strings.h"
#include "reachability/fake_socks.h"
#include "reachability/prober.h"
#include "socks_entry.h"
#include "test_support/temp_dir.h"

namespace tavro::reachability {
namespace {

using std::chrono::seconds;

// An HTTPS server: /s/CODE answers CODE; /seq/ID/C1,C2,... answers the codes
// in turn per ID (the last one from then on); /big answers 1 MiB; /redirect
// answers 302 to /never.
class Server {
 public:
  // The two numbers are offsets from now that bound the certificate's validity. The defaults give
  // one that is already valid and has not expired.
  Server(long notBefore = -3600, long notAfter = 86400) {
    certs_ = test::MakeTestCertificates(dir_.path(), notBefore, notAfter);
    ca_pem_ = *base::ReadFile(certs_.ca_file);
    srv_ = std::make_unique<httplib::SSLServer>(certs_.cert_file.c_str(), certs_.key_file.c_str());
    srv_->Get(R"(/s/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = std::stoi(req.matches[1]);
      res.set_content("x", "text/plain");
    });
    srv_->Get(R"(/seq/(\w+)/([\d,]+))", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      std::vector<std::string> codes = base::Split(req.matches[2].str(), ",");
      size_t n;
      {
        // Requests are handled on several threads, so the counter is taken and raised under the
        // lock. note() locks the same mutex, which is not recursive, and so it has to be called
        // before this block.
        std::lock_guard<std::mutex> l(mu_);
        n = seq_[req.matches[1]]++;
      }
      // The index stops at the last code. For "503,200" the first request gets 503, the second
      // 200, and a third, with n = 2, is held at index 1 and gets 200 again.
      res.status = std::stoi(codes[std::min(n, codes.size() - 1)]);
      res.set_content("x", "text/plain");
    });
    srv_->Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
    });
    srv_->Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 302;
      // port_ is read when a request comes in, not when the handler is registered, at which point
      // it is still 0.
      res.set_header("Location", "https://127.0.0.1:" + std::to_string(port_) + "/never");
    });
    srv_->Get("/never", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 200;
    });
    // Binding comes before the thread starts, so port_ is set once before any handler can run and
    // needs no lock.
    port_ = srv_->bind_to_any_port("127.0.0.1");
    // The constructor returns only after the server reports that it is running, so a test can
    // connect at once.
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::yield();
  }
  ~Server() {
    // listen_after_bind returns only after the stop, so joining first would wait forever.
    srv_->stop();
    thread_.join();
  }
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  // A path that was never requested gives 0. The key is the path without its query, and counts add
  // up over the life of the server, so tests that share one compare differences.
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return hits_[path];
  }
  httplib::Headers LastHeaders() {
    std::lock_guard<std::mutex> l(mu_);
    return last_headers_;
  }
  const std::string& CA() const { return ca_pem_; }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard<std::mutex> l(mu_);
    ++hits_[req.path];
    last_headers_ = req.headers;
  }
  // Declared first and so destroyed last: the directory with the certificate files outlives the
  // server that was given their paths.
  test::TempDir dir_;
  test::TestCertificates certs_;
  std::string ca_pem_;
  std::unique_ptr<httplib::SSLServer> srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::map<std::string, size_t> seq_;
  httplib::Headers last_headers_;
};

class ProberTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. Its hit counts and /seq counters carry over from test to
  // test, so every /seq target needs an ID of its own, or it would start in the middle of its
  // codes.
  static void SetUpTestSuite() { server_ = new Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The options of a prober that records its pauses instead of waiting.
  ProberOptions prober(std::vector<std::string> targets) {
    ProberOptions p;
    p.Targets = std::move(targets);
    p.caPEM = server_->CA();
    p.TargetTimeout = seconds(5);
    // The empty error tells the prober that the pause ended normally, so it goes on to the next
    // round at once. The lambda captures the fixture, so these options must not outlive the test.
    p.Sleep = [this](const base::Context&, base::Duration d) {
      sleeps_.push_back(d);
      return base::Error();
    };
    p.OnRound = [this](const RoundResult& r) { told_.push_back(r.round); };
    return p;
  }
  static Server* server_;
  std::vector<base::Duration> sleeps_;
  std::vector<int> told_;
};
Server* ProberTest::server_ = nullptr;

// A run passes when either the distinct targets that answered or the best single round reaches the
// required number, and it then stops early. Listing /s/200 twice gives distinct 1 but 2 in the
// round, which passes. The targets b and c answer in different rounds, giving 1 per round but
// distinct 2, which passes too. A required value of 0 means the default, which the cases show to
// be two.
TEST_F(ProberTest, PassRule) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    int required;
    bool passed;
    size_t rounds;
    int distinct;
    int maxRound;
    int last;
  };
  const Case cases[] = {
      {"no targets never pass", {}, 0, false, 2, 0, 0, 0},
      {"two of three in round one", {"/s/200", "/s/200", "/s/503"}, 0, true, 1, 1, 2, 2},
      {"404 and 302 are reachable", {"/s/404", "/s/302", "/s/503"}, 0, true, 1, 2, 2, 2},
      {"one good of three fails twice", {"/s/200", "/s/503", "/s/500"}, 0, false, 2, 1, 1, 1},
      {"a second answer in round two", {"/s/204", "/seq/a/503,200", "/s/503"}, 0, true, 2, 2, 2, 2},
      {"distinct over rounds", {"/seq/b/200,503", "/seq/c/503,200"}, 0, true, 2, 2, 1, 1},
      {"three required", {"/s/200", "/s/201", "/seq/d/503,200"}, 3, true, 2, 3, 3, 3},
      {"five hundreds never count", {"/s/500", "/s/502", "/s/599"}, 0, false, 2, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The fixture's records are shared by all cases of this test, so each case starts by emptying
    // them.
    sleeps_.clear();
    told_.clear();
    std::vector<std::string> targets;
    for (const auto& p : c.paths) targets.push_back(server_->URL(p));
    ProberOptions p = prober(targets);
    p.Required = c.required;
    Result r = Prober(p).Run(base::Background());
    EXPECT_EQ(r.passed, c.passed) << c.name;
    ASSERT_EQ(r.rounds.size(), c.rounds) << c.name;
    EXPECT_EQ(r.distinct_success, c.distinct) << c.name;
    EXPECT_EQ(r.max_round_success, c.maxRound) << c.name;
    EXPECT_EQ(r.success_count_last, c.last) << c.name;
    // Pauses lie only between rounds: two rounds give one pause of 4 s, and a pass in round one
    // gives none.
    EXPECT_EQ(sleeps_, std::vector<base::Duration>(c.rounds - 1, seconds(4))) << c.name;
    EXPECT_EQ(told_.size(), c.rounds) << c.name;
    for (size_t i = 0; i < r.rounds.size(); ++i) {
      // Results keep the order of the targets in each round, and each carries its round number,
      // counted from 1.
      EXPECT_EQ(r.rounds[i].round, static_cast<int>(i + 1));
      ASSERT_EQ(r.rounds[i].results.size(), targets.size());
      for (size_t t = 0; t < targets.size(); ++t) {
        const TargetResult& tr = r.rounds[i].results[t];
        EXPECT_EQ(tr.target, targets[t]);
        EXPECT_EQ(tr.round, static_cast<int>(i + 1));
        EXPECT_TRUE(tr.error.empty()) << c.name << ": " << tr.error;  // every one answered
        // Any status up to 499 shows that the target was reached, while a 5xx fails without an
        // error text, because an answer did arrive.
        EXPECT_EQ(tr.ok, tr.status >= 1 && tr.status <= 499) << c.name;
      }
    }
  }
}

TEST_F(ProberTest, StatusErrorAndHeaders) {
  ProberOptions p = prober({server_->URL("/s/503"), server_->URL("/big"), server_->URL("/redirect")});
  p.Rounds = 1;
  Result r = Prober(p).Run(base::Background());
  ASSERT_EQ(r.rounds.size(), 1u);
  const auto& rs = r.rounds[0].results;
  EXPECT_FALSE(rs[0].ok);
  EXPECT_EQ(rs[0].status, 503);
  // An empty error beside a failed target means the server answered, here with 503.
  EXPECT_EQ(rs[0].error, "");
  EXPECT_TRUE(rs[1].ok) << rs[1].error;  // 1 MiB: only the first 16 KiB are read
  EXPECT_EQ(rs[1].status, 200);
  EXPECT_TRUE(rs[2].ok);
  EXPECT_EQ(rs[2].status, 302);  // the redirect is the answer
  EXPECT_EQ(server_->Hits("/never"), 0);
  // These are the headers of whichever request was noted last. Every fetch carries the same two,
  // so the order does not matter.
  auto h = server_->LastHeaders();
  EXPECT_EQ(h.find("User-Agent")->second, "Tavro-Windows-Probe/1.0");
  EXPECT_EQ(h.find("Cache-Control")->second, "no-cache");
  EXPECT_TRUE(r.passed);
}

TEST_F(ProberTest, OnlyHttpsTargetsAreFetched) {
  // Each bad target still gets its own result with status 0 and an error. Exact texts are checked
  // for the two with a readable scheme, while the malformed ones need only have some text.
  ProberOptions p = prober({"http://127.0.0.1:1/s/200", "ftp://127.0.0.1/x", "::not a url", "https:///nohost"});
  p.Rounds = 1;
  Result r = Prober(p).Run(base::Background());
  ASSERT_EQ(r.rounds.size(), 1u);
  EXPECT_EQ(r.rounds[0].results[0].error, "Get \"http://127.0.0.1:1/s/200\": unsupported protocol scheme \"http\"");
  EXPECT_EQ(r.rounds[0].results[1].error, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  for (const auto& t : r.rounds[0].results) {
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.status, 0);
    EXPECT_FALSE(t.error.empty());
  }
}

TEST_F(ProberTest, EnvironmentProxyIsIgnored) {
  // The proxy address points at a closed port, so a probe that took it from the environment would
  // fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::ClosedPort());
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(v, dead.c_str(), 1);
  ProberOptions p = prober({server_->URL("/s/200"), server_->URL("/s/204", "localhost")});
  Result r = Prober(p).Run(base::Background());
  // The variables belong to the whole process, so they are removed before the check and later
  // tests don't see them.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  EXPECT_TRUE(r.passed) << json::Dump(r.ToJson());
}

TEST_F(ProberTest, CancelDuringThePauseEndsTheRun) {
  base::FakeClock clock;
  ProberOptions p;
  p.Targets = {server_->URL("/s/503")};
  p.caPEM = server_->CA();
  p.clock = &clock;  // the default pause waits on this clock, which never moves
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Result r;
  // The thread gets its own copy of the context, while r is shared by reference and may be read
  // only after the join.
  std::jthread run([&, ctx = ctx] { r = Prober(p).Run(ctx); });
  // A sleeper on the clock proves that round one is over and the prober is in its pause.
  // Cancelling before that could hit the fetch instead.
  ASSERT_TRUE(clock.AwaitSleepers(1, seconds(20)));
  cancel();
  run.join();
  EXPECT_FALSE(r.passed);
  // The finished round is kept in the result, and no second one is started.
  EXPECT_EQ(r.rounds.size(), 1u);
}

TEST(ProberClock, EmptyTargetsTakeTwoRoundsAndOnePause) {
  // Zero and negative settings take the defaults as well.
  ProberOptions zeros;
  zeros.TargetTimeout = base::Duration::zero();
  zeros.RoundGap = -seconds(1);
  zeros.Rounds = 0;
  zeros.Required = -1;
  // Both sets of options must behave alike: two rounds, a gap of 4 s and no pass, so a gap of -1 s
  // does not shorten the pause.
  for (ProberOptions p : {ProberOptions{}, zeros}) {
    base::FakeClock clock;
    p.clock = &clock;
    Result r;
    std::jthread run([&] { r = Prober(p).Run(base::Background()); });
    ASSERT_TRUE(clock.AwaitSleepers(1));
    // The clock moves only here. Advancing before the prober sleeps would leave it waiting for a
    // later time, hence the wait above.
    clock.Advance(seconds(4));
    run.join();
    EXPECT_FALSE(r.passed);
    ASSERT_EQ(r.rounds.size(), 2u);
    EXPECT_TRUE(r.rounds[0].results.empty());
    // Rounds without targets take no time on this clock, so the total is exactly the one pause.
    EXPECT_EQ(r.total_duration, seconds(4));
  }
}

TEST_F(ProberTest, TargetTimeoutBoundsASilentTarget) {
  // A SOCKS5 proxy that never answers stands for a silent path.
  test::FakeSOCKS5::Script s;
  s.answer_greeting = false;
  test::FakeSOCKS5 silent(s);
  ProberOptions p = prober({server_->URL("/s/200")});
  p.Dial = SOCKS5Dialer(silent.address());
  p.Rounds = 1;
  // This replaces the 5 s set by prober(). The proxy holds its connection open, so only this limit
  // can end the fetch.
  p.TargetTimeout = std::chrono::milliseconds(300);
  Result r = Prober(p).Run(base::Background());
  ASSERT_EQ(r.rounds.size(), 1u);
  EXPECT_FALSE(r.rounds[0].results[0].ok);
  EXPECT_FALSE(r.rounds[0].results[0].error.empty());
  // The bound is well above 300 ms to allow for a slow machine, yet still below what the fixture's
  // own timeout would give.
  EXPECT_LT(r.rounds[0].results[0].duration, seconds(5));
}

TEST(ProberCertificates, ClockFailureIsNamed) {
  struct Case {
    const char* name;
    long notBefore, notAfter;
  };
  const Case cases[] = {{"expired", -7200, -3600}, {"not yet valid", 3600, 7200}};
  for (const auto& c : cases) {
    // Validity is fixed when a server is made, so each case starts its own instead of using the
    // shared one.
    Server srv(c.notBefore, c.notAfter);
    ProberOptions p;
    // Both targets use the same certificate and so both fail. A single answer would keep
    // CertificateTimeFailure from naming anything.
    p.Targets = {srv.URL("/s/200"), srv.URL("/s/200", "localhost")};
    p.caPEM = srv.CA();
    p.Sleep = [](const base::Context&, base::Duration) { return base::Error(); };
    Result r = Prober(p).Run(base::Background());
    EXPECT_FALSE(r.passed) << c.name;
    auto text = r.CertificateTimeFailure();
    ASSERT_TRUE(text) << c.name << ": " << json::Dump(r.ToJson());
    EXPECT_NE(text->find("certificate has expired or is not yet valid"), std::string::npos) << *text;
    EXPECT_EQ(*text, r.rounds[0].results[0].error);
  }
  // An unknown authority is not a clock failure.
  Server srv;
  ProberOptions p;
  p.Targets = {srv.URL("/s/200")};
  p.Rounds = 1;
  Result r = Prober(p).Run(base::Background());  // the system store does not know the test CA
  EXPECT_FALSE(r.passed);
  EXPECT_FALSE(r.CertificateTimeFailure());
}

TEST_F(ProberTest, ThroughMicrosocks) {
  standin::SocksEntry socks("/usr/bin/microsocks", test::FreePort());
  // Start returns an error, so false here means that the proxy is up.
  ASSERT_FALSE(socks.Start());
  // Other tests have fetched this path from the shared server, so the check below counts from
  // here.
  const int before = server_->Hits("/s/200");
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/";
  // Both targets by address: the proxy resolves names itself, and a resolver
  // that answers ::1 first for "localhost" would miss a server on 127.0.0.1.
  ProberOptions p = prober({server_->URL("/s/200"), server_->URL("/s/200?second"), closed});
  p.Dial = SOCKS5Dialer("127.0.0.1:" + std::to_string(socks.port()));
  p.Rounds = 1;
  Result r = Prober(p).Run(base::Background());
  EXPECT_TRUE(r.passed) << json::Dump(r.ToJson());
  EXPECT_EQ(server_->Hits("/s/200"), before + 2);
  // The refusal met by the proxy comes back as its reply code, so it differs from the last check,
  // where the proxy itself cannot be reached.
  EXPECT_EQ(r.rounds[0].results[2].error, "Get \"" + closed + "\": socks5: connect failed (code 5)");
  socks.Stop();
  // With the proxy gone the probe fails at the proxy's door.
  Result gone = Prober(p).Run(base::Background());
  EXPECT_FALSE(gone.passed);
  EXPECT_NE(gone.rounds[0].results[0].error.find("connection refused"), std::string::npos)
      << gone.rounds[0].results[0].error;
}

TEST_F(ProberTest, ProxyFailuresKeepTheSOCKS5Texts) {
  // Building from numbers keeps zero bytes, which would end a plain string literal when converted.
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
  };
  struct Case {
    const char* name;
    test::FakeSOCKS5::Script script;
    std::string want;
  };
  test::FakeSOCKS5::Script rejected;
  // After any method reply other than 5, 0 the scripted proxy reads no request and holds the
  // connection, so the dialer has to give up by itself.
  rejected.method_reply = bytes({5, 0xff});
  test::FakeSOCKS5::Script code2;
  code2.connect_reply = bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
  test::FakeSOCKS5::Script atyp;
  // The code says success, but address type 2 gives no known length for the rest of the reply, so
  // the dial fails.
  atyp.connect_reply = bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0});
  const Case cases[] = {
      {"no-auth refused", rejected, "socks5: proxy rejected no-auth method"},
      {"not allowed", code2, "socks5: connect failed (code 2)"},
      {"bad address type", atyp, "socks5: bad address type in reply"},
  };
  for (const auto& c : cases) {
    test::FakeSOCKS5 proxy(c.script);
    ProberOptions p = prober({server_->URL("/s/200")});
    p.Dial = SOCKS5Dialer(proxy.address());
    p.Rounds = 1;
    Result r = Prober(p).Run(base::Background());
    EXPECT_EQ(r.rounds[0].results[0].error, "Get \"" + server_->URL("/s/200") + "\": " + c.want) << c.name;
  }
}

TEST_F(ProberTest, AnOwnDialerOpensTheConnection) {
  // Atomic, because the dialer may be called from more than one thread at a time.
  std::atomic<int> dials{0};
  ProberOptions p = prober({server_->URL("/s/200"), server_->URL("/s/204")});
  p.Dial = Dialer([&](const base::Context& ctx, std::string_view network, std::string_view address) {
    ++dials;
    EXPECT_EQ(network, "tcp");
    return DialTCP(ctx, std::string(address), seconds(5));
  });
  p.Rounds = 1;
  Result r = Prober(p).Run(base::Background());
  // Two targets in one round make two dials: no connection is reused between them.
  EXPECT_EQ(dials.load(), 2);
  // Whether the transport can use a socket opened elsewhere depends on the libcurl in use, so both
  // outcomes are accepted. The dialer is called either way.
  if (httptransport::TransportAcceptsConnectedSockets()) {
    EXPECT_TRUE(r.passed) << json::Dump(r.ToJson());
  } else {
    // This libcurl cannot take a socket connected outside it: the probe says so.
    EXPECT_FALSE(r.passed);
    EXPECT_NE(r.rounds[0].results[0].error.find("already connected"), std::string::npos)
        << r.rounds[0].results[0].error;
  }
}

}  // namespace
}  // namespace tavro::reachability
