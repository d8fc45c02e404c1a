// The control-plane DNS cache: the host names of the built-in API addresses
// are resolved ahead of a tunnel change, and while those answers are fresh the
// API hosts are dialled by the cached addresses, so that requests made while a
// tunnel comes up (or while the kill switch is on) need no fresh lookup.
//
// Entries belong to one session generation and live 24 h; at most three
// authorities with at most four addresses each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task_group.h"

namespace tavro::netintel {

// (ctx, host) → the host's addresses as numeric texts, in the resolver's order.
using LookupFunc = std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string&)>;

// The system resolver (both address families).
base::Result<std::vector<std::string>> SystemLookup(const base::Context& ctx, const std::string& host);

// "host:443" (the host in lower case, in brackets when it holds a colon) for an
// https URL without user information on port 443; empty otherwise. (Tests
// name another port, which the URL must then give explicitly.)
std::string ControlDNSAuthority(std::string_view url, int httpsPort = 443);

// Keeps the usable addresses of a lookup answer: no zone, a valid IP, not
// unspecified, not multicast, no repeats; at most four. IPv6 addresses are
// returned in their canonical text form.
std::vector<std::string> UsableAddresses(const std::vector<std::string>& addrs);

inline constexpr base::Duration kDNSPrepareBudget = std::chrono::seconds(2);
inline constexpr base::Duration kDNSEntryLifetime = std::chrono::hours(24);
inline constexpr base::Duration kCachedDialBudget = std::chrono::seconds(5);
inline constexpr size_t kMaxControlAuthorities = 3;
inline constexpr size_t kMaxCachedAddresses = 4;

struct ControlDNSEntry {
  std::vector<std::string> ips;
  base::SteadyTime expires{};
  uint64_t generation = 0;
  uint64_t epoch = 0;
};

class ControlPlaneDNS {
 public:
  ControlPlaneDNS(std::function<uint64_t()> generation, LookupFunc lookup = SystemLookup,
                  base::Clock& clock = base::SystemClock());
  ~ControlPlaneDNS();

  // Resolves the wanted authorities that lack a fresh entry, within 2 s.
  void Prepare(const base::Context& ctx, const std::vector<std::string>& wanted);

  // The entry a dial of `address` ("host:port") may use: there is one, the
  // request is direct, `address` is the request's authority, it belongs to the
  // current generation and has not expired. An entry that is stale is deleted.
  std::optional<ControlDNSEntry> ForDial(const std::string& address, const std::string& routeAuthority, bool proxied);
  // Every cached address failed: deletes the entry unless a later preparation
  // replaced it.
  void DialFailed(const std::string& address, uint64_t epoch);
  // Whether a usable entry exists for the authority (nothing is deleted).
  bool Fresh(const std::string& authority) const;

  // Dials through a usable entry: each address in order gets the remaining
  // budget divided by the number of addresses not yet tried; the first success
  // wins. `dial` is (ctx, ip, time limit) → connection.
  template <class Conn>
  base::Result<Conn> DialCached(
      const base::Context& ctx, const std::string& address, const ControlDNSEntry& entry,
      const std::function<base::Result<Conn>(const base::Context&, const std::string&, base::Duration)>& dial);

  // Replaces the resolver (a test seam; the system resolver by default).
  void SetLookup(LookupFunc lookup);

  std::map<std::string, ControlDNSEntry> Entries() const;
  uint64_t Epoch() const;

 private:
  std::function<uint64_t()> generation_;
  LookupFunc lookup_;
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards entries_ and epoch_; never held during a lookup or a dial
  std::map<std::string, ControlDNSEntry> entries_;
  uint64_t epoch_ = 0;
  base::TaskGroup lookups_;  // lookups that outlive their preparation's budget end here
};

template <class Conn>
base::Result<Conn> ControlPlaneDNS::DialCached(
    const base::Context& ctx, const std::string& address, const ControlDNSEntry& entry,
    const std::function<base::Result<Conn>(const base::Context&, const std::string&, base::Duration)>& dial) {
  const base::SteadyTime start = clock_.Steady();
  base::Error last;
  const size_t n = entry.ips.size();
  for (size_t i = 0; i < n; ++i) {
    const base::Duration left = kCachedDialBudget - clock_.Since(start);
    if (left <= base::Duration::zero()) break;
    const base::Duration share = left / static_cast<int64_t>(n - i);
    auto conn = dial(ctx, entry.ips[i], share);
    if (conn) return conn;
    last = conn.error();
    if (ctx.Done()) break;
  }
  DialFailed(address, entry.epoch);
  if (!last) last = base::Error::New("dial " + address + ": no cached address answered");
  return base::Fail(last);
}

}  // namespace tavro::netintel
