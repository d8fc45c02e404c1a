/*
 * Resolves host names for API addresses ahead of use and keeps the answers for later dials.
 * ControlDNSAuthority turns a URL into the "host:port" key, Prepare looks up the missing keys in
 * parallel and filters the answers through UsableAddresses, and ForDial, Fresh and DialFailed then
 * read or drop entries. The entry map and the epoch are shared under one mutex, which Prepare
 * releases while lookups run. The epoch is the order guard: each preparation that gets past its
 * early return takes a new one, so an older preparation or dial cannot overwrite or delete newer
 * entries.
 */
#include "netintel/dns_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "netintel/net_sync.h"
#include "base/strings.h"
#include "httptransport/url.h"

namespace tavro::netintel {

// The context is checked once, before the call: getaddrinfo blocks and knows nothing of it, so a
// caller that needs a time limit must wait elsewhere, as Prepare does with its queue.
base::Result<std::vector<std::string>> SystemLookup(const base::Context& ctx, const std::string& host) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

namespace {

// Builds the cache key, or returns an empty string for a URL that must not use the cache.
std::string controlDNSAuthority(std::string_view url, int httpsPort) {
  auto u = httptransport::ParseURL(url);
  if (!u || u->scheme != "https") return {};
  // The scheme is normalised by the parser; the text must say exactly "https".
  if (!base::HasPrefix(url, "https:")) return {};
  if (u->hasUser || u->hasPassword || u->host.empty()) return {};
  const std::string want = std::to_string(httpsPort);
  if (!u->port.empty() ? u->port != want : httpsPort != 443) return {};
  std::string host = base::ToLower(u->host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + want;
}

}  // namespace

std::string ControlDNSAuthority(std::string_view url, int httpsPort) {
  // Asked for every request, mostly for the same address: keep the last answer.
  struct Memo {
    // Tells an unfilled memo from a real question with an empty URL and port 0. Empty answers are
    // remembered too.
    bool valid = false;
    std::string url;
    int port = 0;
    std::string authority;
  };
  // One memo per thread, so no lock is needed.
  thread_local Memo memo;
  if (memo.valid && memo.port == httpsPort && memo.url == url) return memo.authority;
  memo.authority = controlDNSAuthority(url, httpsPort);
  memo.url = std::string(url);
  memo.port = httpsPort;
  memo.valid = true;
  return memo.authority;
}

std::vector<std::string> UsableAddresses(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const std::string& a : addrs) {
    // The limit counts kept addresses, so rejected ones at the front do not use up places.
    if (out.size() >= kMaxCachedAddresses) break;
    if (a.find('%') != std::string::npos) continue;  // a zone
    char buf[INET6_ADDRSTRLEN] = {0};
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
      const uint32_t h = ntohl(v4.s_addr);
      if (h == 0 || (h >> 28) == 0xE) continue;  // unspecified, multicast 224/4
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
      if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_MULTICAST(&v6)) continue;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        const uint32_t h = ntohl(v4.s_addr);
        if (h == 0 || (h >> 28) == 0xE) continue;
        ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      } else {
        ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
      }
    } else {
      continue;
    }
    std::string text(buf);
    // Compared after reformatting, so two spellings of one IPv6 address count as one.
    if (std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

ControlPlaneDNS::ControlPlaneDNS(std::function<uint64_t()> generation, LookupFunc lookup, base::Clock& clock)
    : generation_(std::move(generation)), lookup_(std::move(lookup)), clock_(clock) {}

ControlPlaneDNS::~ControlPlaneDNS() {
  lookups_.Shutdown();
}

namespace {
struct Resolution {
  std::string authority;
  std::vector<std::string> addresses;
};

// Undoes the key format: "[2001:db8::1]:443" gives "2001:db8::1". The last colon is the port's,
// whatever the host holds.
std::string hostOf(const std::string& authority) {
  std::string host = authority.substr(0, authority.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}
}  // namespace

void ControlPlaneDNS::Prepare(const base::Context& ctx, const std::vector<std::string>& wanted) {
  const uint64_t generation = generation_ ? generation_() : 0;
  std::map<std::string, ControlDNSEntry> collected;
  std::vector<std::string> missing;
  uint64_t epoch = 0;
  LookupFunc lookup;
  {
    std::lock_guard<std::mutex> l(mu_);
    const base::SteadyTime now = clock_.Steady();
    for (const std::string& a : wanted) {
      auto it = entries_.find(a);
      if (it != entries_.end() && it->second.generation == generation && now < it->second.expires) {
        collected[a] = it->second;
      } else if (std::find(missing.begin(), missing.end(), a) == missing.end()) {
        missing.push_back(a);
      }
    }
    // An empty wanted list goes on: it clears the map and takes a new epoch, which also keeps a
    // running preparation from storing its result.
    if (missing.empty() && !wanted.empty()) return;
    epoch = ++epoch_;
    lookup = lookup_;
    // Kept entries get the new epoch too, so a dial that started with the old copy cannot delete
    // them through DialFailed.
    for (auto& [a, e] : collected) e.epoch = epoch;
    entries_ = collected;
  }
  auto [bctx, cancel] = base::WithTimeout(ctx, kDNSPrepareBudget);
  base::ScopedCancel release(cancel);
  // Shared with the tasks, because a slow lookup may push its result after Prepare has returned.
  auto results = std::make_shared<detail::ResultQueue<Resolution>>();
  int started = 0;
  for (const std::string& a : missing) {
    const bool ok = lookups_.Go([lookup, a, bctx = bctx, results](const base::Context&) {
      Resolution r{a, {}};
      auto addrs = lookup ? lookup(bctx, hostOf(a))
                          : base::Result<std::vector<std::string>>(base::Fail(base::Error::New("no resolver")));
      // A failed or late lookup still pushes an empty result, so the loop below gets one per
      // started task and need not wait out the budget.
      if (addrs && !bctx.Done()) r.addresses = *addrs;
      results->Push(std::move(r));
    });
    if (ok) ++started;
  }
  for (int i = 0; i < started; ++i) {
    auto r = results->Pop(bctx);
    if (!r) break;
    std::vector<std::string> keep = UsableAddresses(r->addresses);
    if (keep.empty()) continue;
    collected[r->authority] = ControlDNSEntry{std::move(keep), clock_.Steady() + kDNSEntryLifetime, generation, epoch};
  }
  std::lock_guard<std::mutex> l(mu_);
  const uint64_t current = generation_ ? generation_() : 0;
  // Tests ctx, not bctx: when only the budget runs out, the answers that arrived are still stored.
  if (epoch_ == epoch && current == generation && !ctx.Done()) entries_ = std::move(collected);
}

std::optional<ControlDNSEntry> ControlPlaneDNS::ForDial(const std::string& address, const std::string& routeAuthority,
                                                        bool proxied) {
  const uint64_t generation = generation_ ? generation_() : 0;
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  const bool fresh = it->second.generation == generation && clock_.Steady() < it->second.expires;
  if (!proxied && address == routeAuthority && fresh) return it->second;
  // Only staleness deletes. A proxied dial or one for another authority leaves a fresh entry in
  // place.
  if (!fresh) entries_.erase(it);
  return std::nullopt;
}

bool ControlPlaneDNS::Fresh(const std::string& authority) const {
  const uint64_t generation = generation_ ? generation_() : 0;
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(authority);
  return it != entries_.end() && it->second.generation == generation && clock_.Steady() < it->second.expires;
}

void ControlPlaneDNS::DialFailed(const std::string& address, uint64_t epoch) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(address);
  // A different epoch means that a later preparation has renewed the entry since the dial took its
  // copy.
  if (it != entries_.end() && it->second.epoch == epoch) entries_.erase(it);
}

void ControlPlaneDNS::SetLookup(LookupFunc lookup) {
  std::lock_guard<std::mutex> l(mu_);
  lookup_ = std::move(lookup);
}

std::map<std::string, ControlDNSEntry> ControlPlaneDNS::Entries() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_;
}

uint64_t ControlPlaneDNS::Epoch() const {
  std::lock_guard<std::mutex> l(mu_);
  return epoch_;
}

}  // namespace tavro::netintel
