// Tracking of the API client's connections across tunnel changes. Every
// socket of the HTTP transport is registered from its dial to its close, so
// that after a tunnel removal all of them can be dropped at once (instead of
// hanging until their time limits), and errors of requests that such events
// broke are rewritten for the request frame and the classifier.
//
// Dropping a connection shuts its socket down (shutdown(2)) and marks it; the
// descriptor itself stays with its owner (libcurl), which then fails the
// transfer and closes the socket through the tracker, which is the release.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tavro::api {  // the API client's, which defines them
// "control-plane connection closed after tunnel removal"
extern const base::Error ErrControlPlaneConnectionClosed;
// "control-plane route changed during tunnel setup"
extern const base::Error errControlPlaneRouteChanged;
}

namespace tavro::netintel {

// The addresses of the tunnel device: a connection whose local address is one
// of these ran through the tunnel.
inline constexpr const char* kTunnelIPv4 = "198.18.0.1";
inline constexpr const char* kTunnelIPv6 = "2001:db8:1::1";

inline constexpr base::Duration kCloseAllWait = std::chrono::milliseconds(500);
inline constexpr base::Duration kRouteChangeWait = std::chrono::milliseconds(500);

class TunnelConnTracker;

// One socket of the transport.
class TrackedConn {
 public:
  explicit TrackedConn(int fd);
  ~TrackedConn();
  TrackedConn(const TrackedConn&) = delete;
  TrackedConn& operator=(const TrackedConn&) = delete;

  // The descriptor, or -1 once closed.
  int fd() const;
  bool Dropped() const { return dropped_.load(); }
  bool Released() const { return released_ctx_.Done(); }
  // Done once the socket's user closed it.
  const base::Context& ReleasedContext() const { return released_ctx_; }
  void MarkReset() { reset_.store(true); }
  bool Reset() const { return reset_.load(); }

  // The local address after the connect ("" when unknown), and whether it is TCP.
  std::string LocalIP() const;
  int LocalPort() const;
  bool IsTCP() const;

 private:
  friend class TunnelConnTracker;
  void noteLocalAddress();
  // shutdown(2) while the descriptor is still open.
  void shutdownIfOpen();
  // Closes the descriptor (once); returns close()'s error.
  int closeFd();
  void release();

  mutable std::mutex mu_;  // guards fd_ and the local address
  int fd_;
  std::string local_ip_;
  int local_port_ = 0;
  bool tcp_ = false;
  std::atomic<bool> dropped_{false};
  std::atomic<bool> reset_{false};
  std::atomic<bool> released_once_{false};
  base::Context released_ctx_;
  base::CancelFunc release_;
};

using TrackedConnPtr = std::shared_ptr<TrackedConn>;

class TunnelConnTracker {
 public:
  explicit TunnelConnTracker(base::Clock& clock = base::SystemClock());
  ~TunnelConnTracker();

  // Dials ip:port itself: a non-blocking connect bounded by `timeout` and ctx,
  // registered as a dial in progress and then as a connection. A dial that a
  // CloseAll overtook fails with ErrControlPlaneConnectionClosed.
  base::Result<TrackedConnPtr> Dial(const base::Context& ctx, const std::string& ip, int port, base::Duration timeout);

  // A socket whose connect its owner runs: registered as a dial in progress.
  TrackedConnPtr BeginDial(int fd);
  // The owner's connect finished (ok) or failed. Returns
  // ErrControlPlaneConnectionClosed when a CloseAll took the dial meanwhile.
  base::Error EndDial(const TrackedConnPtr& conn, bool ok);
  // The owner hands the socket to a request (a new connection or a reused
  // one): a dial still registered becomes a connection. Returns
  // ErrControlPlaneConnectionClosed for a socket that a CloseAll dropped.
  base::Error Connected(const TrackedConnPtr& conn);

  // The owner closes the socket: closes the descriptor, unregisters it and
  // marks it released. Unknown descriptors are closed as they are.
  int Close(int fd);
  void Close(const TrackedConnPtr& conn);
  // The owner is about to close the descriptor itself: unregisters it and
  // marks it released, without closing it.
  void Forget(int fd);

  TrackedConnPtr FindByFd(int fd) const;
  TrackedConnPtr FindByLocal(const std::string& ip, int port) const;

  // Drops every registered connection and dial: each is marked and shut down,
  // then the tracker waits at most 500 ms in all for their owners to close
  // them. `nudge`, when given, runs after the shutdowns and before the wait
  // (to let the owner drop idle connections at once). Returns how many were
  // dropped.
  size_t CloseAll(const std::function<void()>& nudge = nullptr);

  // Rewrites the error of a request that used `conn` (see the header comment
  // of the request frame): a dropped connection gives
  // ErrControlPlaneConnectionClosed; a reset during a tunnel change on a
  // connection outside the tunnel gives the route-changed error after the
  // connection was released or 500 ms passed.
  base::Error Finish(const base::Context& reqCtx, const TrackedConnPtr& conn, const base::Error& err,
                     bool tunnelChange);

  size_t Registered() const;
  void SetTunnelAddresses(std::vector<std::string> addrs);

 private:
  // Removes conn, known by descriptor fd, from every registry.
  void unregister(int fd, const TrackedConnPtr& conn);

  base::Clock& clock_;
  mutable std::mutex mu_;  // never held while dialling, closing or waiting
  std::set<TrackedConnPtr> conns_;
  std::set<TrackedConnPtr> dials_;
  std::map<int, TrackedConnPtr> live_;  // every open socket by descriptor
  std::vector<std::string> tunnel_addrs_{kTunnelIPv4, kTunnelIPv6};
};

}  // namespace tavro::netintel
