/*
 * Checks the tracker that registers the client's sockets, shuts them down together when a tunnel
 * goes away, and rewrites the errors of the requests this breaks. Dial, or BeginDial and EndDial,
 * registers a connection; CloseAll drops what is registered and waits a bounded time for owners to
 * call Close; Finish then decides whether a request's error is due to the drop. The tracker never
 * closes a dropped descriptor itself, so several tests run an owner thread beside it. Real
 * loopback sockets are used, with a fake clock where a wait is measured.
 */
#include "netintel/conn_tracker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "httptransport/transport_error.h"
#include "netintel/loopback.h"
#include "base/strings.h"

namespace tavro::netintel {
namespace {

using namespace std::chrono_literals;

// Carries ECONNRESET, which Finish accepts as a sign of a changed route. eofError below has no
// errno and is not accepted as one.
base::Error resetError() {
  httptransport::TransportFailure f;
  f.kind = httptransport::TransportFailureKind::kConnectionReset;
  f.os_errno = ECONNRESET;
  f.op = "read";
  return base::MakeError("Get \"https://api.example/\": Connection reset by peer", {}, f);
}

base::Error eofError() {
  httptransport::TransportFailure f;
  f.kind = httptransport::TransportFailureKind::kUnexpectedEOF;
  f.op = "read";
  return base::MakeError("Get \"https://api.example/\": unexpected EOF", {}, f);
}

// Close by descriptor finds the connection, releases it and sets its fd to -1, so a holder of the
// pointer cannot use a number that the system may hand out again.
TEST(ConnTrackerTest, DialRegistersAndCloseReleases) {
  test::Listener l;
  TunnelConnTracker t;
  auto c = t.Dial(base::Background(), "127.0.0.1", l.port(), 2s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(t.Registered(), 1u);
  EXPECT_EQ((*c)->LocalIP(), "127.0.0.1");
  EXPECT_TRUE((*c)->IsTCP());
  EXPECT_EQ(t.FindByLocal("127.0.0.1", (*c)->LocalPort()), *c);
  t.Close((*c)->fd());
  EXPECT_TRUE((*c)->Released());
  EXPECT_EQ((*c)->fd(), -1);
  EXPECT_EQ(t.Registered(), 0u);
  EXPECT_EQ(t.CloseAll(), 0u);
}

TEST(ConnTrackerTest, RefusedDialFailsWithItsErrno) {
  int port;
  {
    // The listener lives only in this block, which leaves a port where nobody listens and the
    // connect is refused.
    test::Listener l;
    port = l.port();
  }
  TunnelConnTracker t;
  auto c = t.Dial(base::Background(), "127.0.0.1", port, 2s);
  ASSERT_FALSE(c);
  const auto* f = base::As<httptransport::TransportFailure>(c.error());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->os_errno, ECONNREFUSED);
  EXPECT_EQ(t.Registered(), 0u);
}

// Three connections and one unfinished dial make 4. The fake clock is never advanced, so CloseAll
// must return as soon as the owner has closed its three, without waiting for the dial, whose
// socket is closed later.
TEST(ConnTrackerTest, CloseAllCountsConnectionsAndDialsAndShutsThemDown) {
  test::Listener l;
  base::FakeClock clock;
  TunnelConnTracker t(clock);
  std::vector<TrackedConnPtr> conns;
  for (int i = 0; i < 3; ++i) {
    auto c = t.Dial(base::Background(), "127.0.0.1", l.port(), 2s);
    ASSERT_TRUE(c);
    conns.push_back(*c);
  }
  // A dial whose connect its owner runs, not finished yet.
  const int pending = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  TrackedConnPtr dial = t.BeginDial(pending);

  // The owner (the transport) closes what was shut down, as libcurl does when
  // the transfer on it fails.
  std::thread owner([&] {
    for (auto& c : conns) {
      char b;
      // The loop ends when the tracker's shutdown makes recv return 0. Only then does the owner
      // close, so no close races ahead of CloseAll.
      while (::recv(c->fd(), &b, 1, 0) > 0) {
      }
      t.Close(c->fd());
    }
  });
  EXPECT_EQ(t.CloseAll(), 4u);
  owner.join();
  for (auto& c : conns) {
    EXPECT_TRUE(c->Dropped());
    EXPECT_TRUE(c->Released());
  }
  EXPECT_TRUE(dial->Dropped());
  EXPECT_TRUE(base::Is(t.EndDial(dial, true), api::ErrControlPlaneConnectionClosed))
      << "a dial that CloseAll overtook fails even when its connect succeeded";
  t.Close(pending);
  EXPECT_EQ(t.Registered(), 0u);
  EXPECT_EQ(t.CloseAll(), 0u) << "each CloseAll takes what is registered at that moment";
}

// Nobody closes these ten, so CloseAll runs into its limit. One 500 ms timer covers them all: not
// done after 499 ms, done 1 ms later, where a wait for each would take 5 s.
TEST(ConnTrackerTest, StuckConnectionsDelayCloseAllByOneTimerInAll) {
  test::Listener l;
  base::FakeClock clock;
  TunnelConnTracker t(clock);
  std::vector<TrackedConnPtr> conns;
  for (int i = 0; i < 10; ++i) conns.push_back(*t.Dial(base::Background(), "127.0.0.1", l.port(), 2s));
  std::atomic<bool> done{false};
  size_t count = 0;
  std::thread closer([&] {
    count = t.CloseAll();
    done = true;
  });
  // The timer has to be armed before the clock moves, or the advance would pass unnoticed.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(499ms);
  EXPECT_FALSE(done);
  clock.Advance(1ms);
  closer.join();
  EXPECT_EQ(count, 10u);
  for (auto& c : conns) {
    EXPECT_TRUE(c->Dropped());
    EXPECT_NE(c->fd(), -1) << "the descriptor stays with its owner";
    t.Close(c);
  }
}

TEST(ConnTrackerTest, ContextEndWakesADialInProgress) {
  // A listener with a full backlog never completes further handshakes.
  test::Listener l(0);
  TunnelConnTracker t;
  std::vector<TrackedConnPtr> fill;
  for (int i = 0; i < 8; ++i) {
    // The short limit keeps the filling brief: the first dial that fails shows that the backlog is
    // full.
    auto c = t.Dial(base::Background(), "127.0.0.1", l.port(), 200ms);
    if (!c) break;
    fill.push_back(*c);
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // A structured binding cannot be captured directly before C++20, so the lambda takes its own
  // copy.
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto c = t.Dial(ctx, "127.0.0.1", l.port(), 10s);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  if (c) GTEST_SKIP() << "the backlog did not fill on this kernel";
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Text();
  // Well below the dial's 10 s limit, so only the cancellation after 50 ms can have ended it.
  EXPECT_LT(took, 5s);
  for (auto& f : fill) t.Close(f);
}

struct FinishCase {
  const char* name;
  bool dropped;
  bool tunnelChange;
  bool tunnelLocal;  // the connection's local address is the tunnel's
  bool reqDone;
  base::Error err;
  bool wantClosed;
  bool wantRouteChanged;
};

// A dropped connection turns the error into "closed", unless the request is over or was cancelled.
// A connection that was not dropped needs a reset, a running tunnel change and a local address
// outside the tunnel; it then counts as route-changed too.
TEST(ConnTrackerTest, FinishRewritesErrorsOfBrokenConnections) {
  const FinishCase cases[] = {
      {"dropped", true, false, false, false, eofError(), true, false},
      {"dropped, request over", true, false, false, true, eofError(), false, false},
      {"dropped, cancelled", true, false, false, false, base::ErrCanceled, false, false},
      {"reset in tunnel change", false, true, false, false, resetError(), true, true},
      {"reset, no tunnel change", false, false, false, false, resetError(), false, false},
      {"reset on the tunnel device", false, true, true, false, resetError(), false, false},
      {"no reset in tunnel change", false, true, false, false, eofError(), false, false},
  };
  for (const auto& c : cases) {
    test::Listener l;
    TunnelConnTracker t;
    if (c.tunnelLocal) t.SetTunnelAddresses({"127.0.0.1"});
    auto conn = *t.Dial(base::Background(), "127.0.0.1", l.port(), 2s);
    // The transport lets go of the connection as soon as it is dropped.
    if (c.dropped) {
      // Without an owner that lets go, CloseAll would sit out its real wait for this connection.
      std::thread owner([&] {
        while (!conn->Dropped()) std::this_thread::yield();
        t.Close(conn);
      });
      t.CloseAll();
      owner.join();
    } else {
      t.Close(conn);
    }
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (c.reqDone) cancel();
    const auto t0 = std::chrono::steady_clock::now();
    base::Error got = t.Finish(ctx, conn, c.err, c.tunnelChange);
    // 400 ms lies below the 500 ms release wait, so a needless wait would show.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms) << c.name << ": a released connection needs no wait";
    EXPECT_EQ(base::Is(got, api::ErrControlPlaneConnectionClosed), c.wantClosed) << c.name << ": " << got.Text();
    EXPECT_EQ(base::Is(got, api::errControlPlaneRouteChanged), c.wantRouteChanged) << c.name;
    if (!c.wantClosed) {
      EXPECT_TRUE(got.SameAs(c.err)) << c.name << ": an error left alone keeps its identity";
    } else {
      EXPECT_TRUE(base::HasPrefix(got.Text(), api::ErrControlPlaneConnectionClosed.Text())) << got.Text();
      EXPECT_NE(got.Text().find(c.err.Text()), std::string::npos) << got.Text();
    }
    cancel();
  }
}

// Finish holds the answer back until the connection is released, so that a repeated request does
// not meet it again, but for at most 500 ms. Both ends of the wait give the same error.
TEST(ConnTrackerTest, RouteChangeWaitsForReleaseOrHalfASecond) {
  test::Listener l;
  base::FakeClock clock;
  TunnelConnTracker t(clock);
  auto conn = *t.Dial(base::Background(), "127.0.0.1", l.port(), 2s);
  base::Error got;
  std::thread finisher([&] { got = t.Finish(base::Background(), conn, resetError(), true); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(500ms);
  finisher.join();
  EXPECT_TRUE(base::Is(got, api::errControlPlaneRouteChanged));
  EXPECT_FALSE(conn->Released());

  // Released while waiting: the answer comes at once.
  std::thread finisher2([&] { got = t.Finish(base::Background(), conn, resetError(), true); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  t.Close(conn);
  finisher2.join();
  EXPECT_TRUE(base::Is(got, api::errControlPlaneRouteChanged));
}

// If the request ends during the wait, its original error comes back untouched, not rewritten as a
// route change.
TEST(ConnTrackerTest, RouteChangeWaitEndsWithTheRequest) {
  test::Listener l;
  base::FakeClock clock;
  TunnelConnTracker t(clock);
  auto conn = *t.Dial(base::Background(), "127.0.0.1", l.port(), 2s);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const base::Error err = resetError();
  base::Error got;
  std::thread finisher([&, ctx = ctx] { got = t.Finish(ctx, conn, err, true); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
  finisher.join();
  EXPECT_TRUE(got.SameAs(err));
  t.Close(conn);
}

}  // namespace
}  // namespace tavro::netintel
