/*
 * Registers each transport socket from dial to close, so that CloseAll can cut them all off and
 * Finish can explain the errors this causes. A socket enters through BeginDial into dials_ and
 * live_, moves to conns_ in EndDial or Connected, and leaves through Close or Forget. CloseAll
 * empties dials_ and conns_, while live_ keeps the socket until its owner lets go. The tracker's
 * mutex guards the registries, and each connection's own mutex guards its descriptor and local
 * address. Releasing a connection ends its released context, which CloseAll and Finish wait on.
 */
#include "netintel/conn_tracker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "httptransport/transport_error.h"

namespace tavro::netintel {

// The released context hangs off the background context, so the end of a request does not look
// like a release.
TrackedConn::TrackedConn(int fd) : fd_(fd) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  released_ctx_ = ctx;
  release_ = cancel;
}

// Ends the released context even if nobody closed the connection, but does not close the
// descriptor.
TrackedConn::~TrackedConn() {
  release_();
}

int TrackedConn::fd() const {
  std::lock_guard<std::mutex> l(mu_);
  return fd_;
}

std::string TrackedConn::LocalIP() const {
  std::lock_guard<std::mutex> l(mu_);
  return local_ip_;
}

int TrackedConn::LocalPort() const {
  std::lock_guard<std::mutex> l(mu_);
  return local_port_;
}

bool TrackedConn::IsTCP() const {
  std::lock_guard<std::mutex> l(mu_);
  return tcp_;
}

// Called after a successful connect, when the system has chosen the local address. If the address
// cannot be read, or is neither IPv4 nor IPv6, the fields keep their defaults, which Finish treats
// as unknown.
void TrackedConn::noteLocalAddress() {
  std::lock_guard<std::mutex> l(mu_);
  // closeFd and Forget set fd_ to -1 under this same mutex before the descriptor is closed, so the
  // number cannot pass to another socket during the calls below.
  if (fd_ < 0) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  int type = 0;
  socklen_t tlen = sizeof type;
  const bool stream = ::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_STREAM;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    local_port_ = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    local_port_ = ntohs(a->sin6_port);
  } else {
    return;
  }
  local_ip_ = buf;
  tcp_ = stream;
}

// The mutex stays held across shutdown for the same reason: a descriptor closed meanwhile could
// already belong to a different socket.
void TrackedConn::shutdownIfOpen() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Takes the descriptor out under the lock and closes it outside. Of several callers just one gets
// the number; the others see -1 and return 0.
int TrackedConn::closeFd() {
  int fd;
  {
    std::lock_guard<std::mutex> l(mu_);
    fd = fd_;
    fd_ = -1;
  }
  return fd >= 0 ? ::close(fd) : 0;
}

void TrackedConn::release() {
  if (!released_once_.exchange(true)) release_();
}

TunnelConnTracker::TunnelConnTracker(base::Clock& clock) : clock_(clock) {}
TunnelConnTracker::~TunnelConnTracker() = default;

// Finish compares these as text with the output of inet_ntop, so they must be in that form:
// "2001:db8:1::1", not "2001:0db8:1::1".
void TunnelConnTracker::SetTunnelAddresses(std::vector<std::string> addrs) {
  std::lock_guard<std::mutex> l(mu_);
  tunnel_addrs_ = std::move(addrs);
}

// Call this before connect, so that a CloseAll during the connect finds the dial. The system
// reuses descriptor numbers, so the assignment to live_ replaces an entry left under the same
// number.
TrackedConnPtr TunnelConnTracker::BeginDial(int fd) {
  auto conn = std::make_shared<TrackedConn>(fd);
  std::lock_guard<std::mutex> l(mu_);
  dials_.insert(conn);
  live_[fd] = conn;
  return conn;
}

// A failed dial leaves dials_ but stays in live_ until Close. If the dial is no longer registered
// and failed without being dropped, no error is returned and the caller reports its own.
base::Error TunnelConnTracker::EndDial(const TrackedConnPtr& conn, bool ok) {
  bool registered;
  {
    std::lock_guard<std::mutex> l(mu_);
    registered = dials_.erase(conn) > 0;
    if (registered && ok) conns_.insert(conn);
  }
  // CloseAll empties dials_ first and sets the dropped flag a moment later. Testing ok as well
  // catches a dial that succeeded in between, when Dropped() is still false.
  if (!registered && (conn->Dropped() || ok)) return api::ErrControlPlaneConnectionClosed;
  if (ok) conn->noteLocalAddress();
  return {};
}

// A reused connection is no longer in dials_, so for it only the dropped flag is tested and the
// address noted earlier stands.
base::Error TunnelConnTracker::Connected(const TrackedConnPtr& conn) {
  bool fresh = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (dials_.erase(conn) > 0) {
      conns_.insert(conn);
      fresh = true;
    }
  }
  if (conn->Dropped()) return api::ErrControlPlaneConnectionClosed;
  if (fresh) conn->noteLocalAddress();
  return {};
}

namespace {
// Attaches the errno and the failure kind as a TransportFailure besides the text, so that callers
// such as Finish can test them without parsing the message.
base::Error sysError(const std::string& op, const std::string& addr, int err) {
  httptransport::TransportFailure f;
  f.kind = httptransport::TransportFailureKind::kConnect;
  f.os_errno = err;
  f.op = "dial";
  f.host = addr;
  f.detail = std::strerror(err);
  return base::MakeError(op + " tcp " + addr + ": " + std::strerror(err), {}, f);
}
}  // namespace

base::Result<TrackedConnPtr> TunnelConnTracker::Dial(const base::Context& ctx, const std::string& ip, int port,
                                                     base::Duration timeout) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string addrText;
  if (in_addr v4{}; ::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr = v4;
    len = sizeof(sockaddr_in);
    addrText = ip + ":" + std::to_string(port);
  } else if (in6_addr v6{}; ::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = v6;
    len = sizeof(sockaddr_in6);
    addrText = "[" + ip + "]:" + std::to_string(port);
  } else {
    return base::Fail(base::Errorf("dial tcp {}: not an IP address", ip));
  }
  // Checked before the socket exists, so there is nothing to clean up on this path.
  if (ctx.Done()) return base::Fail(ctx.Err());
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(sysError("dial", addrText, errno));
  TrackedConnPtr conn = BeginDial(fd);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) err = errno;
  if (err == EINPROGRESS) {
    // The context's end wakes the connect the same way a CloseAll does.
    auto reg = ctx.OnDone([conn] { conn->shutdownIfOpen(); });
    const base::SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
    // The result if the loop ends because the time ran out; the other exits overwrite it.
    err = ETIMEDOUT;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      // Waits in slices of at most one second. A slice that ends, or a signal that interrupts it,
      // leads back to the top, where the time left is computed again from the fixed deadline.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        err = errno;
        break;
      }
      if (rc == 0) continue;
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      // A socket shut down during the connect can report a hang-up with no pending error. Without
      // this line such a dial would count as connected.
      if (soerr == 0 && (p.revents & (POLLHUP | POLLERR))) soerr = ECONNABORTED;
      err = soerr;
      break;
    }
    reg.Stop();
  }
  const bool ok = err == 0;
  // The causes are reported in a fixed order: taken by CloseAll, then ended by the context, then
  // the errno. The first two work by shutting the socket down, so the errno they leave behind
  // would hide the real reason.
  base::Error taken = EndDial(conn, ok);
  if (taken || !ok) {
    Close(conn);
    if (taken) return base::Fail(taken);
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(sysError("dial", addrText, err));
  }
  return conn;
}

void TunnelConnTracker::unregister(int fd, const TrackedConnPtr& conn) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = live_.find(fd);
  // Between close and this call a new socket may have received the same number and registered
  // itself. Comparing the pointer keeps its entry in place.
  if (it != live_.end() && it->second == conn) live_.erase(it);
  conns_.erase(conn);
  dials_.erase(conn);
}

// Release comes last, so whoever waits for it finds the connection already out of the registries.
int TunnelConnTracker::Close(int fd) {
  TrackedConnPtr conn = FindByFd(fd);
  if (!conn) return ::close(fd);
  int rc = conn->closeFd();
  unregister(fd, conn);
  conn->release();
  return rc;
}

void TunnelConnTracker::Close(const TrackedConnPtr& conn) {
  const int fd = conn->fd();
  if (fd >= 0) {
    Close(fd);
    return;
  }
  std::lock_guard<std::mutex> l(mu_);
  conns_.erase(conn);
  dials_.erase(conn);
}

TrackedConnPtr TunnelConnTracker::FindByFd(int fd) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = live_.find(fd);
  return it == live_.end() ? nullptr : it->second;
}

// Copies the pointers first and asks each connection afterwards, so the tracker's mutex is not
// held while a connection's mutex is taken.
TrackedConnPtr TunnelConnTracker::FindByLocal(const std::string& ip, int port) const {
  std::vector<TrackedConnPtr> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [fd, c] : live_) all.push_back(c);
  }
  for (auto& c : all) {
    if (c->LocalPort() == port && c->LocalIP() == ip) return c;
  }
  return nullptr;
}

// Does not count live_, so after a CloseAll this can be 0 while owners still hold open sockets.
size_t TunnelConnTracker::Registered() const {
  std::lock_guard<std::mutex> l(mu_);
  return conns_.size() + dials_.size();
}

void TunnelConnTracker::Forget(int fd) {
  TrackedConnPtr conn = FindByFd(fd);
  if (!conn) return;
  {
    std::lock_guard<std::mutex> l(conn->mu_);
    // From here on a late shutdownIfOpen does nothing, even if the owner has closed the descriptor
    // and its number is in use again.
    conn->fd_ = -1;
  }
  unregister(fd, conn);
  conn->release();
}

size_t TunnelConnTracker::CloseAll(const std::function<void()>& nudge) {
  std::set<TrackedConnPtr> conns, dials;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Swapping takes the sockets registered so far; a dial that begins later is not affected, and
    // a second CloseAll does not count these again.
    conns.swap(conns_);
    dials.swap(dials_);
  }
  const size_t count = conns.size() + dials.size();
  for (auto& c : conns) {
    // The flag is set before the shutdown, so an owner woken by it already sees Dropped() as true.
    c->dropped_.store(true);
    c->shutdownIfOpen();
  }
  for (auto& d : dials) {
    d->dropped_.store(true);
    d->shutdownIfOpen();
  }
  if (nudge) nudge();
  // Only established connections are waited for; interrupted dials are not.
  if (conns.empty()) return count;
  // One timer for the whole wait.
  const base::SteadyTime deadline = clock_.Steady() + kCloseAllWait;
  for (auto& c : conns) {
    // All connections share the one deadline: if the first takes 200 of the 500 ms, 300 ms remain
    // for the rest. Connections not released in time still count in the result.
    const base::Duration left = deadline - clock_.Steady();
    if (left <= base::Duration::zero()) break;
    if (c->Released()) continue;
    if (!clock_.Sleep(c->ReleasedContext(), left)) break;  // the timer fired
  }
  return count;
}

// Leaves the error as it is when the request has ended, or when the error already means closed,
// canceled or past its deadline. After that a dropped connection takes precedence over a reset.
base::Error TunnelConnTracker::Finish(const base::Context& reqCtx, const TrackedConnPtr& conn, const base::Error& err,
                                      bool tunnelChange) {
  if (!err || !conn || reqCtx.Done()) return err;
  if (base::Is(err, api::ErrControlPlaneConnectionClosed) || base::Is(err, base::ErrCanceled) ||
      base::Is(err, base::ErrDeadlineExceeded)) {
    return err;
  }
  const httptransport::TransportFailure* tf = base::As<httptransport::TransportFailure>(err);
  if (tf && (tf->kind == httptransport::TransportFailureKind::kCanceled || tf->kind == httptransport::TransportFailureKind::kDeadline)) return err;
  if (conn->Dropped()) {
    return base::MakeError(api::ErrControlPlaneConnectionClosed.Text() + ": " + err.Text(),
                           {api::ErrControlPlaneConnectionClosed});
  }
  if (tf &&
      (tf->kind == httptransport::TransportFailureKind::kConnectionReset || tf->os_errno == ECONNRESET || tf->os_errno == EPIPE)) {
    // The mark stays on the connection and is set even without a tunnel change, so a later error
    // on the same connection can still take the route-changed path.
    conn->MarkReset();
  }
  if (!conn->Reset() || !tunnelChange) return err;
  const std::string ip = conn->LocalIP();
  // Without a known local TCP address it cannot be told whether the connection ran through the
  // tunnel, so the error stays unchanged.
  if (!conn->IsTCP() || ip.empty()) return err;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (std::find(tunnel_addrs_.begin(), tunnel_addrs_.end(), ip) != tunnel_addrs_.end()) return err;
  }
  // The connection did not run through the tunnel: give the transport the
  // time to let go of it, so that the repeated request gets a fresh one.
  auto [wctx, cancel] = base::WithCancel(reqCtx);
  base::ScopedCancel done(cancel);
  // Release now cancels wctx as well, so the sleep below ends at the release, at the end of the
  // request or after kRouteChangeWait, whichever comes first.
  auto reg = conn->ReleasedContext().OnDone(cancel);
  // Ends early once the connection is released or the request ends; the latter is checked next.
  (void)clock_.Sleep(wctx, kRouteChangeWait);
  reg.Stop();
  if (reqCtx.Done()) return err;
  // Carries both errors, so a caller can test for the closed connection in general or for the
  // route change in particular; the original text stays at the end of the message.
  return base::MakeError(
      api::ErrControlPlaneConnectionClosed.Text() + ": " + api::errControlPlaneRouteChanged.Text() + ": " + err.Text(),
      {api::ErrControlPlaneConnectionClosed, api::errControlPlaneRouteChanged});
}

}  // namespace tavro::netintel
