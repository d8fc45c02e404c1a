#include "netintel/network_intel_gate.h"
#include "api/client_steps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "httptransport/url.h"
#include "base/strings.h"

namespace tavro::netintel {

namespace {

// The connection that the transport handed to one exchange.
struct ConnHolder {
  std::mutex mu;
  TrackedConnPtr conn;
  bool handedOver = false;  // a connection reached the request
  // The cached entry the exchange's dial used, if any.
  std::string cachedAuthority;
  uint64_t cachedEpoch = 0;
};

const base::ContextKey<std::shared_ptr<ConnHolder>> kConnHolderKey("api.tracked_connection");
// The authority of the request's URL (empty when it is none).
const base::ContextKey<std::string> kRouteAuthorityKey("api.control_dns_route");

std::string hostPort(const std::string& host, int port) {
  std::string h = base::ToLower(host);
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::string ipOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

struct IntelGate::Shared {
  explicit Shared(std::function<uint64_t()> generation) : dns(std::move(generation)) {}
  ControlPlaneDNS dns;
  TunnelConnTracker tracker;
  base::Duration connectTimeout = std::chrono::seconds(30);
  std::atomic<int> authorityPort{443};
  httptransport::TransportHooks previous;

  // The authority a dial may use the cache for: the request's own, else (for
  // requests the frame did not start, such as health checks) host:443.
  std::string routeAuthority(const base::Context& ctx, const std::string& host, int port) {
    if (const std::string* a = ctx.Value(kRouteAuthorityKey)) return *a;
    return port == authorityPort.load() ? hostPort(host, port) : std::string();
  }

  base::Result<httptransport::DialResult> dial(const httptransport::DialRequest& d) {
    const base::Context ctx = d.ctx ? *d.ctx : base::Background();
    if (!httptransport::TransportAcceptsConnectedSockets()) {
      // This libcurl connects the socket itself: it is a dial in progress
      // until it is handed to a request.
      const int fd = ::socket(d.family, d.socktype | SOCK_CLOEXEC, d.protocol);
      if (fd < 0) return base::Fail(base::Errorf("dial tcp {}: {}", d.host, std::strerror(errno)));
      TrackedConnPtr conn = tracker.BeginDial(fd);
      // Until the connection is handed over (after the TLS handshake), a
      // failure of the exchange is a failure on this socket.
      // (A connection handed over before stays the one that counts: libcurl
      // dials again when a kept-alive connection died under the request.)
      if (const auto* holder = ctx.Value(kConnHolderKey)) {
        std::lock_guard<std::mutex> l((*holder)->mu);
        if (!(*holder)->handedOver) (*holder)->conn = conn;
      }
      return httptransport::DialResult{fd, false};
    }
    if (d.proxy.empty()) {
      const std::string address = hostPort(d.host, d.port);
      if (auto entry = dns.ForDial(address, routeAuthority(ctx, d.host, d.port), false)) {
        std::function<base::Result<TrackedConnPtr>(const base::Context&, const std::string&, base::Duration)> one =
            [this](const base::Context& c, const std::string& ip, base::Duration share) {
              return tracker.Dial(c, ip, authorityPort.load(), share);
            };
        auto conn = dns.DialCached<TrackedConnPtr>(ctx, address, *entry, one);
        if (!conn) return base::Fail(conn.error());
        return httptransport::DialResult{(*conn)->fd(), true};
      }
    }
    const int port = ntohs(d.addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&d.addr)->sin6_port
                                                        : reinterpret_cast<const sockaddr_in*>(&d.addr)->sin_port);
    auto conn = tracker.Dial(ctx, ipOf(d.addr), port, connectTimeout);
    if (!conn) return base::Fail(conn.error());
    return httptransport::DialResult{(*conn)->fd(), true};
  }

  std::vector<std::string> resolve(const base::Context& ctx, const std::string& host, int port, const std::string& proxy) {
    if (!proxy.empty()) return {};
    if (auto entry = dns.ForDial(hostPort(host, port), routeAuthority(ctx, host, port), false)) {
      if (const auto* holder = ctx.Value(kConnHolderKey)) {
        std::lock_guard<std::mutex> l((*holder)->mu);
        (*holder)->cachedAuthority = hostPort(host, port);
        (*holder)->cachedEpoch = entry->epoch;
      }
      // Where the dial connects by itself it walks the cached addresses
      // within its own budget, so the transport needs only the first.
      if (httptransport::TransportAcceptsConnectedSockets()) return {entry->ips.front()};
      return entry->ips;
    }
    if (previous.resolve) return previous.resolve(ctx, host, port, proxy);
    return {};
  }

  base::Error onConnection(const httptransport::ConnectionInfo& c) {
    TrackedConnPtr conn = c.fd >= 0 ? tracker.FindByFd(c.fd) : nullptr;
    if (!conn && !c.local_ip.empty()) conn = tracker.FindByLocal(c.local_ip, c.local_port);
    if (c.ctx) {
      if (const auto* holder = c.ctx->Value(kConnHolderKey)) {
        std::lock_guard<std::mutex> l((*holder)->mu);
        (*holder)->conn = conn;  // the last connection obtained wins
        (*holder)->handedOver = true;
      }
    }
    if (conn) {
      if (base::Error e = tracker.Connected(conn)) return e;
    }
    if (previous.on_connection) return previous.on_connection(c);
    return {};
  }

  void onSocketClosed(int fd) {
    tracker.Forget(fd);
    if (previous.on_socket_closed) previous.on_socket_closed(fd);
  }
};

IntelGate::IntelGate(api::Client& client) : client_(client) {
  // Outside release builds the check page may be pointed elsewhere (a local
  // page for tests and demos); its fixed text stays the built-in page's.
  if (client.channel() != "release") {
    if (const char* url = std::getenv("TAVRO_NEUTRAL_CHECK_URL"); url && *url) page_.url = url;
  }
  NetworkIntelOptions cfg;
  cfg.source = api::detail::ClientSteps::NetworkSource(client);
  cfg.vpnConnected = [&client] { return api::detail::ClientSteps::ConnectedVPN(client); };
  cfg.tunnelTransition = [&client] { return api::detail::ClientSteps::InTunnelTransition(client); };
  cfg.eventObserver = api::detail::ClientSteps::EventObserver(client);
  cfg.probeLogger = api::detail::ClientSteps::ProbeLogger(client);
  cfg.activeEntry = [&client] { return client.ActiveBaseURL(); };
  cfg.baseCount = [&client] { return client.BaseURLs().size(); };
  cfg.dropIdleConnections = [this] { DropIdleConnections(); };
  cfg.pingTimeout = api::detail::ClientSteps::PingTimeout(client);
  cfg.ownDomains.attemptOrder = [&client] { return api::detail::ClientSteps::BaseURLAttemptOrder(client); };
  cfg.ownDomains.baseURL = [&client](int i) { return api::detail::ClientSteps::BaseURLAt(client, i); };
  cfg.ownDomains.ping = [&client](const base::Context& ctx, int i, base::Duration limit) {
    return api::detail::ClientSteps::PingWithTimeout(client, ctx, i, limit);
  };
  cfg.ownDomains.makeActive = [&client](int i) { api::detail::ClientSteps::MarkWorkingAfterRequest(client, i, false); };
  cfg.ownDomains.switched = [&client](int from, int to, const base::Error& activeErr) {
    if (const auto& obs = api::detail::ClientSteps::DomainSwitchObserverOf(client)) obs(from, to, api::reportingSwitchReason(activeErr));
  };

  std::shared_ptr<httptransport::Transport> transport = client.transport();
  shared_ = std::make_shared<Shared>([&client] { return api::detail::ClientSteps::CurrentGeneration(client); });
  cfg.defaultNeutralProbe = [this, transport](const base::Context& ctx) {
    NeutralCheckPage page;
    {
      std::lock_guard<std::mutex> l(page_mu_);
      page = page_;
    }
    return NeutralHTTPProbe(ctx, *transport, page, [this](const httptransport::HTTPHeaders& h) {
      intel_->RecordServerDate(ClockSource::kNeutralProbe, h.Get("Date"), h.Get("Age"));
    });
  };
  intel_ = std::make_unique<NetworkIntel>(std::move(cfg));

  // Install the DNS cache and the connection tracking, unless the transport
  // already dials by itself.
  if (!transport) {
    shared_.reset();
    return;
  }
  previous_ = transport->Hooks();
  if (previous_.dial) {
    shared_.reset();
    return;
  }
  shared_->previous = previous_;
  shared_->connectTimeout = transport->Config().connect_timeout;
  httptransport::TransportHooks hooks;
  std::shared_ptr<Shared> s = shared_;
  hooks.dial = [s](const httptransport::DialRequest& d) { return s->dial(d); };
  hooks.resolve = [s](const base::Context& ctx, const std::string& host, int port, const std::string& proxy) {
    return s->resolve(ctx, host, port, proxy);
  };
  hooks.on_connection = [s](const httptransport::ConnectionInfo& c) { return s->onConnection(c); };
  hooks.on_socket_closed = [s](int fd) { s->onSocketClosed(fd); };
  transport->SetHooks(std::move(hooks));
}

IntelGate::~IntelGate() {
  if (shared_ && client_.transport()) client_.transport()->SetHooks(previous_);
}

bool IntelGate::Installed() const {
  return shared_ != nullptr;
}
ControlPlaneDNS* IntelGate::dns() {
  return shared_ ? &shared_->dns : nullptr;
}
TunnelConnTracker* IntelGate::tracker() {
  return shared_ ? &shared_->tracker : nullptr;
}

void IntelGate::SetNeutralCheckPage(NeutralCheckPage page) {
  std::lock_guard<std::mutex> l(page_mu_);
  page_ = std::move(page);
}

void IntelGate::SetControlDNSLookupForTesting(LookupFunc lookup) {
  if (shared_) shared_->dns.SetLookup(std::move(lookup));
}

void IntelGate::SetControlDNSPortForTesting(int port) {
  if (shared_) shared_->authorityPort = port;
}

base::Error IntelGate::CheckNetwork(const base::Context& ctx) {
  return intel_->CheckNetwork(ctx);
}
base::Error IntelGate::ClassifyFailure(const base::Context& ctx, const base::Error& err) {
  return intel_->ClassifyFailure(ctx, err);
}

std::function<base::Error(const base::Error&)> IntelGate::BeginExchange(base::Context& ctx, httptransport::HTTPRequest& req) {
  if (!shared_) return nullptr;
  const base::Context reqCtx = ctx;
  auto holder = std::make_shared<ConnHolder>();
  ctx = base::WithValue(ctx, kConnHolderKey, holder);
  std::shared_ptr<Shared> s = shared_;
  const std::string authority = ControlDNSAuthority(req.url, s->authorityPort.load());
  ctx = base::WithValue(ctx, kRouteAuthorityKey, authority);
  api::Client* client = &client_;
  // Where libcurl connects by itself, a dial by cached addresses gets the
  // same 5 s in all that the own dial gives itself.
  if (!httptransport::TransportAcceptsConnectedSockets() && !authority.empty() && s->dns.Fresh(authority)) {
    req.connect_timeout = kCachedDialBudget;
  }
  return [s, holder, reqCtx, client](const base::Error& err) -> base::Error {
    TrackedConnPtr conn;
    bool handedOver = false;
    std::string cachedAuthority;
    uint64_t cachedEpoch = 0;
    {
      std::lock_guard<std::mutex> l(holder->mu);
      conn = holder->conn;
      handedOver = holder->handedOver;
      cachedAuthority = holder->cachedAuthority;
      cachedEpoch = holder->cachedEpoch;
    }
    // Every cached address failed to connect: the next dial resolves anew.
    if (!handedOver && !cachedAuthority.empty()) {
      const httptransport::TransportFailure* tf = base::As<httptransport::TransportFailure>(err);
      if (tf && (tf->kind == httptransport::TransportFailureKind::kConnect || tf->kind == httptransport::TransportFailureKind::kTimeout)) {
        s->dns.DialFailed(cachedAuthority, cachedEpoch);
      }
    }
    return s->tracker.Finish(reqCtx, conn, err, api::detail::ClientSteps::InTunnelTransition(*client));
  };
}

void IntelGate::ObserveReply(const base::Context&, const httptransport::HTTPResponse& resp) {
  intel_->RecordServerDate(ClockSource::kAPI, resp.headers.Get("Date"), resp.headers.Get("Age"));
  intel_->ClearClockFailure();
}

void IntelGate::RecordAPISuccess() {
  intel_->RecordAPISuccess();
}
bool IntelGate::ValidateNetworkRecovery(const base::Context& ctx) {
  return intel_->ValidateNetworkRecovery(ctx);
}
void IntelGate::InvalidateNetworkProbe() {
  intel_->InvalidateNetworkProbe();
}
void IntelGate::NotifyClockChanged() {
  intel_->NotifyClockChanged();
}

void IntelGate::DropIdleConnections() {
  if (auto t = client_.transport()) t->CloseIdleConnections();
}

size_t IntelGate::CloseTunnelConnections() {
  if (!shared_) return 0;
  std::shared_ptr<httptransport::Transport> t = client_.transport();
  // Idle connections sit in the transport's cache where nothing reads them:
  // dropping the cache right after the shutdowns lets them go at once.
  const size_t n = shared_->tracker.CloseAll([t] {
    if (t) t->CloseIdleConnections();
  });
  DropIdleConnections();
  return n;
}

std::vector<std::string> IntelGate::ControlDNSAuthorities() const {
  if (client_.channel() == "test") return {};
  const int port = shared_ ? shared_->authorityPort.load() : 443;
  std::vector<std::string> builtIn;
  for (const auto& u : api::detail::ClientSteps::BuiltInBaseURLs(client_)) {
    std::string a = ControlDNSAuthority(u, port);
    if (!a.empty()) builtIn.push_back(a);
  }
  std::vector<std::string> out;
  for (const auto& u : client_.BaseURLs()) {
    if (out.size() >= kMaxControlAuthorities) break;
    std::string a = ControlDNSAuthority(u, port);
    if (a.empty() || std::find(builtIn.begin(), builtIn.end(), a) == builtIn.end()) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

void IntelGate::PrepareControlPlaneDNS(const base::Context& ctx) {
  if (!shared_) return;
  shared_->dns.Prepare(ctx, ControlDNSAuthorities());
}

NetworkEvidence IntelGate::LastNetworkEvidence() const {
  return intel_->LastNetworkEvidence();
}
base::Error IntelGate::ClockFailureFromProbe(std::string_view message) {
  return intel_->ClockFailureFromProbe(message);
}

api::Option WithNetworkIntelligence() {
  return NetworkIntelligence().Install();
}

struct NetworkIntelligence::Slot {
  mutable std::mutex mu;  // guards gate
  std::weak_ptr<IntelGate> gate;
};

NetworkIntelligence::NetworkIntelligence() : slot_(std::make_shared<Slot>()) {}

api::Option NetworkIntelligence::Install() const {
  return api::WithNetworkGate([slot = slot_](api::Client& client) -> std::shared_ptr<api::NetworkGate> {
    auto gate = std::make_shared<IntelGate>(client);
    std::lock_guard l(slot->mu);
    slot->gate = gate;
    return gate;
  });
}

std::shared_ptr<IntelGate> NetworkIntelligence::gate() const {
  std::lock_guard l(slot_->mu);
  return slot_->gate.lock();
}

bool NetworkIntelligence::ValidateNetworkRecovery(const base::Context& ctx) const {
  auto g = gate();
  return g ? g->ValidateNetworkRecovery(ctx) : false;
}
void NetworkIntelligence::InvalidateNetworkProbe() const {
  if (auto g = gate()) g->InvalidateNetworkProbe();
}
void NetworkIntelligence::NotifyClockChanged() const {
  if (auto g = gate()) g->NotifyClockChanged();
}
void NetworkIntelligence::DropIdleConnections() const {
  if (auto g = gate()) g->DropIdleConnections();
}
size_t NetworkIntelligence::CloseTunnelConnections() const {
  auto g = gate();
  return g ? g->CloseTunnelConnections() : 0;
}
void NetworkIntelligence::PrepareControlPlaneDNS(const base::Context& ctx) const {
  if (auto g = gate()) g->PrepareControlPlaneDNS(ctx);
}
NetworkEvidence NetworkIntelligence::LastNetworkEvidence() const {
  auto g = gate();
  return g ? g->LastNetworkEvidence() : NetworkEvidence{"skipped", "skipped", {}};
}

}  // namespace tavro::netintel
