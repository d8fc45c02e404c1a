// The daemon client against a real Unix-socket peer: the stand-in daemon.
#include "ipc/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/strings.h"
#include "peer.h"
#include "test_support/eventually.h"

namespace tavro::ipc {
namespace {

using test::DaemonPeer;
using test::FaultFor;
using test::WithFaults;

// One row per client method. The name is the method name expected on the wire, and has_params says
// whether the request must carry a "params" key at all.
struct MethodCase {
  const char* name;
  bool has_params;
  std::function<base::Error(Client&, const base::Context&)> call;
};

// Drops the value of a result, so that calls with different result types fit the one signature in
// MethodCase. A default-built Error means success.
template <class R>
base::Error errOf(const base::Result<R>& r) {
  return r ? base::Error() : r.error();
}

// Every method of the client, in an order the stand-in answers with success.
const std::vector<MethodCase>& allMethods() {
  // The list is built once and handed out by reference. Its order is part of the contract: the
  // first test below matches the i-th request received with the i-th entry here, so calls must be
  // made in list order.
  static const std::vector<MethodCase> methods = {
      {"GetStatus", false, [](Client& c, const base::Context& x) { return errOf(c.GetStatus(x)); }},
      {"GetTrafficStats", false, [](Client& c, const base::Context& x) { return errOf(c.GetTrafficStats(x)); }},
      {"GetXrayVersion", false, [](Client& c, const base::Context& x) { return errOf(c.GetXrayVersion(x)); }},
      {"GetGeoAssets", false, [](Client& c, const base::Context& x) { return errOf(c.GetGeoAssets(x)); }},
      {"UpdateGeoAssets", true,
       [](Client& c, const base::Context& x) {
         return errOf(c.UpdateGeoAssets(x, {{"https://a/api/v1/"}, {}}));
       }},
      {"ApplyKillSwitch", true,
       [](Client& c, const base::Context& x) {
         // On the wire these parameters read enabled false, mode "disconnected" and userRelease
         // true; the numbering test below compares the full line.
         return errOf(c.ApplyKillSwitch(x, ApplyKillSwitchParams::ReleaseAfterStop()));
       }},
      {"SetKeepConnected", true,
       [](Client& c, const base::Context& x) {
         return errOf(c.SetKeepConnected(x, {true, true}));
       }},
      {"UpdateTunnelPolicy", true,
       [](Client& c, const base::Context& x) {
         return errOf(c.UpdateTunnelPolicy(x, {true, false}));
       }},
      {"NotifyTunnelRecovery", true,
       [](Client& c, const base::Context& x) { return errOf(c.NotifyTunnelRecovery(x, {"network_back"})); }},
      {"ProbeTunnel", false, [](Client& c, const base::Context& x) { return errOf(c.ProbeTunnel(x)); }},
      {"StartTunnel", true,
       [](Client& c, const base::Context& x) {
         StartTunnelParams p;
         p.allow_lan = false;
         p.config_json = "{}";
         p.node_id = "n1";
         return errOf(c.StartTunnel(x, p));
       }},
      {"BeginRecoverySwitch", true,
       [](Client& c, const base::Context& x) {
         return errOf(c.BeginRecoverySwitch(x, {1, "n1"}));
       }},
      {"EndRecoverySwitch", true,
       [](Client& c, const base::Context& x) {
         return errOf(c.EndRecoverySwitch(x, {1, "n1", "", false}));
       }},
      {"UpdateRouting", true,
       [](Client& c, const base::Context& x) {
         UpdateRoutingParams p;
         p.session_id = "attempt-1";
         p.selection.mode = "global";
         p.selection.version = 1;
         p.selection.request_id = "routing-1";
         p.config_json = R"({"routing":{}})";
         return errOf(c.UpdateRouting(x, p));
       }},
      {"GetRoutingState", false, [](Client& c, const base::Context& x) { return errOf(c.GetRoutingState(x)); }},
      {"StopTunnel", true,
       [](Client& c, const base::Context& x) {
         return errOf(c.StopTunnel(x, {"", "tray-quit"}));
       }},
      {"DetachOwner", false, [](Client& c, const base::Context& x) { return c.DetachOwner(x); }},
  };
  return methods;
}

// Makes the calls one after another on a single fresh client, then reads back what the daemon
// received. Entry 0 must therefore arrive as req-1, entry 1 as req-2, and so on.
TEST(ClientMethods, EveryMethodReachesTheDaemonUnderItsName) {
  DaemonPeer peer(WithFaults({}));
  peer.Start();
  Client client = peer.MakeClient();
  for (const MethodCase& m : allMethods()) {
    base::Error err = m.call(client, base::Background());
    EXPECT_FALSE(err) << m.name << ": " << err.Text();
  }
  const auto lines = peer.daemon().Requests();
  // The loop indexes allMethods() by request position, so the counts must agree before it starts.
  ASSERT_EQ(lines.size(), allMethods().size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto req = json::Parse(lines[i]);
    ASSERT_TRUE(req) << lines[i];
    EXPECT_EQ((*req)["method"], allMethods()[i].name);
    EXPECT_EQ((*req)["id"], "req-" + std::to_string(i + 1));
    EXPECT_EQ(req->contains("params"), allMethods()[i].has_params) << lines[i];
    EXPECT_EQ(req->begin().key(), "id") << lines[i];
  }
}

TEST(ClientMethods, EveryMethodWithoutDaemonIsServiceUnavailable) {
  test::TempDir dir;
  // The directory exists but nothing ever binds this socket name, so the connect itself fails with
  // "no such file or directory". Each method has to report that as ErrServiceUnavailable with the
  // dial text kept.
  Client client(std::make_shared<NamedPipeTransport>(dir.File("absent.sock")));
  for (const MethodCase& m : allMethods()) {
    base::Error err = m.call(client, base::Background());
    ASSERT_TRUE(err) << m.name;
    EXPECT_TRUE(Is(err, ErrServiceUnavailable)) << m.name;
    EXPECT_TRUE(base::HasPrefix(err.Text(), "background service unavailable: dial unix ")) << err.Text();
    EXPECT_TRUE(base::Contains(err.Text(), "no such file or directory")) << err.Text();
  }
}

// A number belongs to the call, not to a request that was sent. The failed first call uses up
// req-1, so the daemon first sees req-2.
TEST(ClientNumbering, IdsCountFromOneAndFailedCallsSpendTheirNumber) {
  DaemonPeer peer(WithFaults({}));
  Client client = peer.MakeClient();
  // Nothing listens yet: the first call fails before it connects.
  EXPECT_TRUE(Is(client.GetStatus(base::Background()).error(), ErrServiceUnavailable));
  peer.Start();
  ASSERT_TRUE(client.GetStatus(base::Background()));
  ASSERT_TRUE(client.ApplyKillSwitch(base::Background(), ApplyKillSwitchParams::ReleaseAfterStop()));
  // Whole lines are compared, which pins the key order, the compact spacing and the absence of
  // "params" for GetStatus.
  EXPECT_EQ(
      peer.daemon().Requests(),
      (std::vector<std::string>{
          R"({"id":"req-2","method":"GetStatus"})",
          R"({"id":"req-3","method":"ApplyKillSwitch","params":{"enabled":false,"mode":"disconnected","userRelease":true}})"}));
}

// The deadline is the injected clock's time plus three seconds, written in UTC with a fraction
// only when there is one. From 00:00:00 the first call sends 00:00:03Z; after an advance of 250 ms
// the second sends 00:00:03.25Z.
TEST(ClientMethods, RoutingUpdateCarriesADeadlineThreeSecondsOut) {
  DaemonPeer peer(WithFaults({}));
  peer.Start();
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1767225600)));  // 2026-01-01T00:00:00Z
  Client client(peer.MakeTransport(), clock);
  UpdateRoutingParams p;
  p.session_id = "attempt-1";
  p.selection = RoutingSelection{"", "global", "", 1, "routing-1"};
  p.config_json = R"({"routing":{}})";
  ASSERT_TRUE(client.UpdateRouting(base::Background(), p));
  clock.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(client.UpdateRouting(base::Background(), p));
  p.deadline = "2026-01-01T00:00:09Z";  // a caller's own deadline is kept
  ASSERT_TRUE(client.UpdateRouting(base::Background(), p));
  std::vector<std::string> deadlines;
  for (const std::string& line : peer.daemon().Requests()) {
    deadlines.push_back((*json::Parse(line))["params"]["deadline"].get<std::string>());
  }
  EXPECT_EQ(deadlines,
            (std::vector<std::string>{"2026-01-01T00:00:03Z", "2026-01-01T00:00:03.25Z", "2026-01-01T00:00:09Z"}));
}

// The routing update waits on the clock its deadline comes from: a fake clock
// ends the wait on Advance, with the daemon still silent.
TEST(ClientMethods, RoutingUpdateWaitsOnTheInjectedClock) {
  standin::Fault silent = FaultFor("UpdateRouting");
  // 600000 ms is ten minutes of real time, so no reply can arrive before the fake clock ends the
  // wait.
  silent.delay_ms = 600000;
  DaemonPeer peer(WithFaults({silent}));
  peer.Start();
  base::FakeClock clock;
  Client client(peer.MakeTransport(), clock);
  UpdateRoutingParams p;
  p.session_id = "attempt-1";
  p.selection = RoutingSelection{"", "global", "", 1, "routing-1"};
  p.config_json = R"({"routing":{}})";
  // Written by the caller thread and read only after join, so it needs no lock. It starts empty
  // because the result exists only once the call has returned.
  std::optional<base::Result<RoutingUpdateResult>> got;
  std::thread caller([&] { got = client.UpdateRouting(base::Background(), p); });
  // The clock may move only once the request has arrived. If it moved before the call had worked
  // out its deadline, that deadline would lie beyond the new time and no later Advance would reach
  // it. This is an EXPECT because returning early would destroy a thread that is still joinable,
  // which terminates the process.
  EXPECT_TRUE(::tavro::test::Eventually([&] { return !peer.daemon().Requests().empty(); }));
  const auto before = std::chrono::steady_clock::now();
  clock.Advance(Client::kRoutingUpdateWait);
  caller.join();
  // Checks first that a result was stored and then that it is a failure, since error() is read
  // next.
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(Is(got->error(), base::ErrDeadlineExceeded)) << got->error().Text();
  // Ended by the fake clock, not by the same time passing for real.
  EXPECT_LT(std::chrono::steady_clock::now() - before, Client::kRoutingUpdateWait / 2);
}

// All threads share one client, so they compete for the same counter. The 8 threads with 5 calls
// each must produce req-1 to req-40, in whatever order they arrive.
TEST(ClientNumbering, ConcurrentCallsGetDistinctIds) {
  DaemonPeer peer(WithFaults({}));
  peer.Start();
  Client client = peer.MakeClient();
  constexpr int kThreads = 8, kCalls = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(client.GetTrafficStats(base::Background()));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const std::string& line : peer.daemon().Requests()) ids.insert((*json::Parse(line))["id"].get<std::string>());
  // The set folds duplicates together, so a size of 40 proves the ids distinct; the loop after it
  // proves that the range has no gaps.
  ASSERT_EQ(ids.size(), size_t{kThreads * kCalls});
  for (int i = 1; i <= kThreads * kCalls; ++i) EXPECT_TRUE(ids.count("req-" + std::to_string(i))) << i;
}

// Exactly one of want_version and want_error is set in a row, and a null want_version is what
// marks an expected failure. An empty want_version is still a success, one whose version is empty.
struct ReplyCase {
  const char* name;
  standin::Fault fault;
  const char* want_version;  // when the call succeeds
  const char* want_error;    // prefix of the error text, when it fails
  bool unavailable;          // the error tests as ErrServiceUnavailable
};

standin::Fault raw(std::string bytes, bool newline = true) {
  standin::Fault f = FaultFor("GetXrayVersion");
  f.raw = std::move(bytes);
  f.no_newline = !newline;
  return f;
}
// The client joins the two parts as "code: message", so busy and "tunnel busy" become "busy:
// tunnel busy".
standin::Fault refusal(std::string code, std::string message) {
  standin::Fault f = FaultFor("GetXrayVersion");
  f.code = std::move(code);
  f.message = std::move(message);
  return f;
}
// has_result is set apart from the value because null is itself a result to send:
// withResult(nullptr) must differ from a fault that leaves the result alone.
standin::Fault withResult(json::Value result) {
  standin::Fault f = FaultFor("GetXrayVersion");
  f.has_result = true;
  f.result = std::move(result);
  return f;
}

TEST(ClientReplies, HowEachReplyEnds) {
  standin::Fault fail = FaultFor("GetXrayVersion");
  // Fails the call without giving a code or message, so the client has to fall back on its own
  // text, "ipc request failed".
  fail.fail = true;
  standin::Fault refused_with_result = refusal("e", "m");
  refused_with_result.has_result = true;
  // If the client looked at the result before the refusal, this call would succeed with the
  // version "ignored".
  refused_with_result.result = json::Value{{"version", "ignored"}};
  standin::Fault other_id = FaultFor("GetXrayVersion");
  // The client's first call is req-1, and the row using this fault still expects success: the
  // reply's id is not matched against the request's.
  other_id.id = "req-999";
  standin::Fault closes = FaultFor("GetXrayVersion");
  closes.close = true;
  standin::Fault slow = FaultFor("GetXrayVersion");
  slow.delay_ms = 20;
  // A hundred nested arrays, well formed but deeper than the client's parser accepts.
  const std::string deep = std::string(100, '[') + std::string(100, ']');

  // The last column separates two kinds of failure. A reply with a readable envelope proves that
  // the daemon is there, so a refusal or a result of the wrong shape, such as version 7, is not
  // ErrServiceUnavailable. A reply whose envelope cannot be read, such as "ok":"yes", is. The
  // first complete JSON value ends a reply, with or without a newline, and what follows it is
  // ignored. In the UTF-8 row the literal is split after \xff because the b would otherwise be
  // read as another hex digit.
  const ReplyCase cases[] = {
      {"normal", FaultFor("Nothing"), "25.1.30", nullptr, false},
      {"refusal", refusal("busy", "tunnel busy"), nullptr, "busy: tunnel busy", false},
      {"refusal without error object", fail, nullptr, "ipc request failed", false},
      {"refusal with a result", refused_with_result, nullptr, "e: m", false},
      {"null result", withResult(nullptr), "", nullptr, false},
      {"no result", raw(R"({"id":"req-1","ok":true})"), "", nullptr, false},
      {"another id", other_id, "25.1.30", nullptr, false},
      {"slow reply", slow, "25.1.30", nullptr, false},
      {"no newline and no close", raw(R"({"ok":true,"result":{"version":"kept open"}})", false), "kept open", nullptr,
       false},
      {"two values in one write", raw(R"({"ok":true,"result":{"version":"first"}}{"ok":false})"), "first", nullptr,
       false},
      {"invalid UTF-8 replaced",
       raw("{\"ok\":true,\"result\":{\"version\":\"a\xff"
           "b\"}}"),
       "a\xEF\xBF\xBD"
       "b",
       nullptr, false},
      {"result of the wrong shape", withResult(json::Value{{"version", 7}}), nullptr,
       "json: cannot unmarshal number 7 into field version of type string", false},
      {"not JSON", raw("not json"), nullptr, "background service unavailable: decode reply: invalid JSON", true},
      {"not an object", raw("[1,2]"), nullptr, "background service unavailable: decode reply: ", true},
      {"cut short", raw(R"({"ok":tr)"), nullptr,
       "background service unavailable: the daemon closed the connection in the middle of its reply", true},
      {"bare word", raw("tru"), nullptr, "background service unavailable: decode reply: invalid JSON", true},
      {"envelope of the wrong type", raw(R"({"ok":"yes"})"), nullptr, "background service unavailable: decode reply",
       true},
      {"closed without a reply", closes, nullptr,
       "background service unavailable: the daemon closed the connection without a reply", true},
      {"nested too deep", raw(R"({"ok":true,"result":)" + deep + "}"), nullptr,
       "background service unavailable: decode reply: invalid JSON: reply nested deeper", true},
  };
  for (const ReplyCase& c : cases) {
    // A new peer and client for each row, so one row's fault cannot reach the next and the
    // numbering starts again at req-1.
    DaemonPeer peer(WithFaults({c.fault}));
    peer.Start();
    Client client = peer.MakeClient();
    auto got = client.GetXrayVersion(base::Background());
    // Tests the pointer, not the text: the rows that expect an empty version must take this branch
    // too.
    if (c.want_version) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->version, c.want_version) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // Only the start of the text is compared, so a row can leave the parser's own detail open, as
    // "decode reply: " does.
    EXPECT_TRUE(base::HasPrefix(got.error().Text(), c.want_error)) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Is(got.error(), ErrServiceUnavailable), c.unavailable) << c.name;
  }
}

// This method returns a bare Error, so the result carries no data, yet its shape is still checked:
// an object or null passes, while true and "x" fail. The daemon did answer, so that failure must
// not read as ErrServiceUnavailable.
TEST(ClientReplies, DetachOwnerTakesAnObjectOrNullOnly) {
  struct Case {
    json::Value result;
    bool ok;
  };
  const Case cases[] = {{json::Value::object(), true}, {nullptr, true}, {true, false}, {"x", false}};
  for (const Case& c : cases) {
    standin::Fault f = FaultFor("DetachOwner");
    f.has_result = true;
    f.result = c.result;
    DaemonPeer peer(WithFaults({f}));
    peer.Start();
    Client client = peer.MakeClient();
    base::Error err = client.DetachOwner(base::Background());
    EXPECT_EQ(!err, c.ok) << json::Dump(c.result) << ": " << err.Text();
    EXPECT_FALSE(Is(err, ErrServiceUnavailable));
  }
}

// The cap covers the whole reply, not just the version. With 3 << 20 bytes (3145728) there is room
// left for the envelope; 4 << 20 bytes equal the cap of 4194304 by themselves, and the JSON around
// them takes the reply over it.
TEST(ClientReplies, ReplySizeIsCapped) {
  struct Case {
    size_t version_bytes;
    bool ok;
  };
  for (const Case& c : {Case{3u << 20, true}, Case{4u << 20, false}}) {
    DaemonPeer peer(WithFaults({withResult(json::Value{{"version", std::string(c.version_bytes, 'v')}})}));
    peer.Start();
    Client client = peer.MakeClient();
    auto got = client.GetXrayVersion(base::Background());
    ASSERT_EQ(got.has_value(), c.ok) << c.version_bytes;
    if (c.ok) {
      EXPECT_EQ(got->version.size(), c.version_bytes);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrServiceUnavailable));
      EXPECT_TRUE(base::Contains(got.error().Text(), "reply exceeds 4194304 bytes")) << got.error().Text();
    }
  }
}

// A running daemon that takes GetStatus and never answers it. The fault names that method alone,
// so GetTrafficStats still gets its reply, which the last test of this fixture relies on.
class HangingDaemon : public ::testing::Test {
 protected:
  HangingDaemon() : peer_(hang()) {}
  void SetUp() override { peer_.Start(); }
  // Static because the constructor calls it to build peer_, before any member exists.
  static standin::Scenario hang() {
    standin::Fault f = FaultFor("GetStatus");
    f.no_reply = true;
    return WithFaults({f});
  }
  DaemonPeer peer_;
};

// A cancellation is the caller's own choice, so it comes back unwrapped and not as
// ErrServiceUnavailable. The client must also close its connection, which the daemon's side
// confirms at the end.
TEST_F(HangingDaemon, CancellationIsReturnedAsItIsAndClosesTheConnection) {
  Client client = peer_.MakeClient();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread caller([&, c = ctx] { err = client.GetStatus(c).error(); });
  // Waiting for the request puts the cancellation into the wait for the reply. A cancel before
  // that could end the call before anything was sent, which is the case
  // ContextDoneBeforeTheCallSendsNothing covers.
  ASSERT_TRUE(peer_.daemon().AwaitRequests(1));
  cancel();
  caller.join();
  EXPECT_TRUE(Is(err, base::ErrCanceled));
  EXPECT_FALSE(Is(err, ErrServiceUnavailable));
  EXPECT_EQ(err.Text(), "context canceled");
  EXPECT_TRUE(peer_.daemon().AwaitPeerClosed(1));
}

// Unlike a cancellation, a passed deadline is wrapped: the error matches both
// ErrServiceUnavailable and ErrDeadlineExceeded, so callers can test for either.
TEST_F(HangingDaemon, PassedDeadlineIsServiceUnavailable) {
  Client client = peer_.MakeClient();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(250));
  base::Error err = client.GetStatus(ctx).error();
  cancel();
  EXPECT_TRUE(Is(err, ErrServiceUnavailable));
  EXPECT_TRUE(Is(err, base::ErrDeadlineExceeded));
  EXPECT_EQ(err.Text(), "background service unavailable: context deadline exceeded");
  EXPECT_TRUE(peer_.daemon().AwaitPeerClosed(1));
}

TEST_F(HangingDaemon, CallWithoutDeadlineEndsAtTheCeiling) {
  ExchangeLimits limits;
  // The background context never ends, so this ceiling alone stops the call. The error text names
  // the limit, which tells it apart from a deadline set by the caller.
  limits.reply_ceiling = std::chrono::milliseconds(250);
  Client client = peer_.MakeClient(limits);
  base::Error err = client.GetStatus(base::Background()).error();
  EXPECT_TRUE(Is(err, ErrServiceUnavailable));
  EXPECT_TRUE(Is(err, base::ErrDeadlineExceeded));
  EXPECT_EQ(err.Text(), "background service unavailable: no reply from the daemon within 250ms");
  EXPECT_TRUE(peer_.daemon().AwaitPeerClosed(1));
}

// Both ways of being done are tried with a method this daemon does answer, so the missing requests
// come from the client's own check and not from the hang.
TEST_F(HangingDaemon, ContextDoneBeforeTheCallSendsNothing) {
  Client client = peer_.MakeClient();
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error err = client.GetTrafficStats(cancelled).error();
  EXPECT_EQ(err.Text(), "context canceled");
  EXPECT_FALSE(Is(err, ErrServiceUnavailable));

  auto [expired, stop] = base::WithDeadline(base::Background(), std::chrono::steady_clock::now());
  // The deadline is already due, but the call must not start until the context reports itself
  // done.
  ASSERT_TRUE(expired.WaitFor(std::chrono::seconds(5)));
  err = client.GetTrafficStats(expired).error();
  stop();
  EXPECT_TRUE(Is(err, ErrServiceUnavailable));
  EXPECT_TRUE(Is(err, base::ErrDeadlineExceeded));

  ASSERT_TRUE(client.GetTrafficStats(base::Background()));
  // The two calls that sent nothing still used up req-1 and req-2, and the daemon has seen this
  // one request only.
  EXPECT_EQ(peer_.daemon().Requests(), std::vector<std::string>{R"({"id":"req-3","method":"GetTrafficStats"})"});
}

// A socket that listens but never accepts, with its backlog filled, so that
// one more connect cannot complete.
class FullBacklog {
 public:
  // The address starts zeroed, so a path shorter than sun_path keeps its terminating zero after
  // the copy.
  explicit FullBacklog(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    // A backlog of 0 can still admit a connection or more, so the loop connects until one is
    // turned away; 64 only bounds the attempts.
    for (int i = 0; i < 64; ++i) {
      // Non-blocking, because a blocking connect would itself hang as soon as the queue is full.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        // EAGAIN is how a non-blocking Unix connect reports a full queue. Another error, or 64
        // connects that all succeed, leaves full_ false, and the test then stops at its first
        // assertion.
        full_ = errno == EAGAIN;
        ::close(fd);
        break;
      }
      // Nothing accepts these connections; they stay open until the destructor closes them ahead
      // of the listener.
      pending_.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (int fd : pending_) ::close(fd);
    ::close(listener_);
  }
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  bool full_ = false;
  std::vector<int> pending_;
};

TEST(ClientTransport, ConnectThatCannotFinishEndsAtItsLimit) {
  test::TempDir dir;
  const std::string path = dir.File("busy.sock");
  FullBacklog busy(path);
  ASSERT_TRUE(busy.full());
  ExchangeLimits limits;
  // The call has no deadline of its own, so this limit ends it, and the error speaks of the
  // connect and not of a missing reply.
  limits.connect_timeout = std::chrono::milliseconds(30);
  Client client(std::make_shared<NamedPipeTransport>(path, NamedPipeTransport::SystemDefault(), limits));

  base::Error err = client.GetStatus(base::Background()).error();
  EXPECT_TRUE(Is(err, ErrServiceUnavailable));
  EXPECT_EQ(err.Text(), "background service unavailable: dial unix " + path + ": connect: timed out");

  // Cancelling while the connect waits gives the cancellation itself.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Far longer than the 20 ms before the cancel, so the connect limit cannot be what ends this
  // call.
  limits.connect_timeout = std::chrono::seconds(60);
  Client patient(std::make_shared<NamedPipeTransport>(path, NamedPipeTransport::SystemDefault(), limits));
  std::thread canceller([&, c = cancel] {
    ::usleep(20000);
    c();
  });
  err = patient.GetStatus(ctx).error();
  canceller.join();
  EXPECT_EQ(err.Text(), "context canceled");
}

// An empty name and the exact service pipe name lead to the default socket, and a file path is
// used as it stands. Any other pipe name in the table fails, even one that differs only in the
// case of "PIPE".
TEST(ClientTransport, PipeNamesMapToTheDefaultSocket) {
  DaemonPeer fallback(WithFaults({}), "default.sock");
  DaemonPeer other(WithFaults({}), "other.sock");
  fallback.Start();
  other.Start();
  const NamedPipeTransport::DefaultTarget target{fallback.path(), ::getuid()};
  struct Case {
    std::string pipe;
    DaemonPeer* reached;  // nullptr: the call fails
  };
  const Case cases[] = {
      {"", &fallback},
      {"\\\\.\\pipe\\tavro-service", &fallback},
      {other.path(), &other},
      {"\\\\.\\pipe\\tavro-other", nullptr},
      {"\\\\.\\PIPE\\tavro-service", nullptr},
  };
  for (const Case& c : cases) {
    // Both daemons live through all the rows, so each row compares counts before and after.
    // Checking both shows a request that went to the wrong socket, and a failing row must add to
    // neither.
    const size_t before_fallback = fallback.daemon().Requests().size();
    const size_t before_other = other.daemon().Requests().size();
    Client client(std::make_shared<NamedPipeTransport>(c.pipe, target));
    auto got = client.GetStatus(base::Background());
    EXPECT_EQ(got.has_value(), c.reached != nullptr) << c.pipe;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrServiceUnavailable)) << c.pipe;
    }
    EXPECT_EQ(fallback.daemon().Requests().size() - before_fallback, c.reached == &fallback ? 1u : 0u) << c.pipe;
    EXPECT_EQ(other.daemon().Requests().size() - before_other, c.reached == &other ? 1u : 0u) << c.pipe;
  }
}

// The owner of the socket is checked only when the name resolves to the default target. An
// explicit path skips the check, so the last row succeeds although its expected uid is wrong.
TEST(ClientTransport, DefaultSocketMustBeServedByTheExpectedUser) {
  DaemonPeer peer(WithFaults({}));
  peer.Start();
  struct Case {
    const char* name;
    std::string pipe;
    uid_t expected;
    bool ok;
  };
  const Case cases[] = {
      {"default path, served by the expected user", "", ::getuid(), true},
      {"default path, served by someone else", "", ::getuid() + 1, false},
      {"service pipe name, served by someone else", "\\\\.\\pipe\\tavro-service", ::getuid() + 1, false},
      {"explicit path is not checked", peer.path(), ::getuid() + 1, true},
  };
  // Counts the rows that should get through. The first and last do, so the daemon must end with
  // two requests; a third would mean that the uid was checked only after sending.
  size_t expect_requests = 0;
  for (const Case& c : cases) {
    Client client(
        std::make_shared<NamedPipeTransport>(c.pipe, NamedPipeTransport::DefaultTarget{peer.path(), c.expected}));
    auto got = client.GetStatus(base::Background());
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      ++expect_requests;
    } else {
      EXPECT_TRUE(Is(got.error(), ErrServiceUnavailable)) << c.name;
      // The message gives the uid the peer really runs as, which is this process's own, not the
      // one that was expected.
      EXPECT_TRUE(base::Contains(got.error().Text(), "runs as uid " + std::to_string(::getuid())))
          << got.error().Text();
    }
  }
  // A refused peer never sees the request.
  EXPECT_EQ(peer.daemon().Requests().size(), expect_requests);
}

}  // namespace
}  // namespace tavro::ipc
