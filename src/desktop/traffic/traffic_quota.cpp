/*
 * Fetches the account's traffic state, merges it into the shared record and turns it into the
 * page's output, flagging exhaustion and stopping the tunnel when the quota is used up. Refresh
 * binds each fetch to a session generation and merges inside that generation, so a reply for a
 * former session is dropped. Stats is a separate path that reads the daemon's byte counters and
 * passes them to the stall hooks. Several hooks may be left unset, but Refresh needs the merger.
 */
#include "desktop/traffic/traffic_quota.h"

#include <limits>

#include "api/client.h"
#include "desktop/app_error.h"
#include "desktop/commerce/checkout_state.h"

namespace tavro::desktop {

namespace {

// JSON numbers of the interface are signed 64-bit and lose precision above
// 2^53 in the page anyway; a counter the daemon reports at or above 2^63 is
// shown as the largest signed value instead of wrapping negative.
uint64_t capCounter(uint64_t v) {
  // A reading of 2^63 comes out as 9223372036854775807, one less.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return v > kMax ? kMax : v;
}

base::Error staleError() {
  return wrapError(staleResponseAppError().AsError());
}

}  // namespace

TrafficQuota::TrafficQuota(TrafficQuotaOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &base::SystemClock();
}

TrafficStateRead TrafficQuota::Refresh(const base::Context& ctx, const CheckoutRefresh* refresh) {
  auto generationNow = [this] { return options_.generation ? options_.generation() : uint64_t{0}; };
  auto inGeneration = [this](uint64_t generation, const std::function<void()>& fn) {
    if (!options_.applyForGeneration) {
      fn();
      return true;
    }
    return options_.applyForGeneration(generation, fn);
  };
  // Read here too, so the error branch has a generation to work with if authedRead fails before
  // running call.
  uint64_t generation = generationNow();
  // A refresh tied to a checkout attempt reads only while that attempt is the
  // current one.
  auto refreshCurrent = [this, refresh] { return !options_.refreshCurrent || options_.refreshCurrent(refresh); };
  if (!refreshCurrent()) return {TrafficStateOutput{}, staleError()};

  apirecords::TrafficState fetched;
  auto call = [&](const base::Context& c) -> base::Error {
    // Read again on entry, since the session may have changed before the call ran; the merge is
    // later bound to this value.
    generation = generationNow();
    base::Context rc = api::WithExpectedGeneration(c, generation);
    // The guard copies refreshCurrent, but that holds only the refresh pointer, so the caller's
    // object has to outlive the request.
    if (refresh && refresh->attempt) rc = api::WithReadGuard(rc, refreshCurrent);
    if (!options_.fetch) return base::Error::New("traffic state: no service");
    auto r = options_.fetch(rc);
    if (!r) return r.error();
    fetched = std::move(*r);
    return {};
  };
  base::Error err = options_.authedRead ? options_.authedRead(ctx, call) : call(ctx);
  if (err) {
    TrafficStateOutput out;
    // On failure the last merged state is handed back beside the error, marked not fresh so that
    // it raises no upgrade prompt. If the generation has passed, out stays empty.
    inGeneration(generation, [&] {
      auto [current, present] = options_.merger->Current();
      if (present) out = Output(false, current);
    });
    return {out, wrapError(err)};
  }

  bool applied = false;
  bool stop = false;
  apirecords::TrafficState merged;
  // Checked again because the checkout attempt may have been replaced during the fetch.
  if (refreshCurrent()) {
    applied = inGeneration(generation, [&] {
      merged = ApplyRefreshed(fetched);
      if (merged.IsUnlimited || !merged.IsExhausted) return;
      auto active = options_.activeConnection ? options_.activeConnection() : std::nullopt;
      // A free shared connection does not end with the quota: it is neither flagged nor stopped.
      if (active && active->Category == "free_shared") return;
      if (options_.setTrafficExceeded) options_.setTrafficExceeded(true);
      // With no connection the flag above is still set, but there is nothing to stop.
      stop = active.has_value();
    });
  }
  if (!applied) return {TrafficStateOutput{}, staleError()};
  // The stop runs outside the session's lock, on the caller's task.
  if (stop && options_.quotaStop) options_.quotaStop(ctx);
  return {Output(true, merged), {}};
}

apirecords::TrafficState TrafficQuota::ApplyRefreshed(const apirecords::TrafficState& state) {
  auto [previous, hadPrevious] = options_.merger->Current();
  auto [merged, applied] = options_.merger->Apply(state);
  // Lifts the exceeded flag only on a newer state and with nothing connected. Going from version
  // 7, limited and exhausted, to version 8, unlimited, clears it; version 7 applied again does
  // not, as the version has not risen.
  const bool allowanceBack = applied && hadPrevious && previous.StateVersion > 0 &&
                             merged.StateVersion > previous.StateVersion && previous.IsExhausted &&
                             !previous.IsUnlimited && merged.IsUnlimited && !merged.IsExhausted &&
                             (!merged.NetworkAccess || merged.NetworkAccess->Reason != "traffic_exceeded") &&
                             !(options_.activeConnection && options_.activeConnection());
  if (allowanceBack && options_.setTrafficExceeded) options_.setTrafficExceeded(false);
  return merged;
}

TrafficStateOutput TrafficQuota::Output(bool fresh, const apirecords::TrafficState& s) {
  TrafficStateOutput out;
  out.IsUnlimited = s.IsUnlimited;
  out.IsExhausted = s.IsExhausted;
  out.TrafficUsed = s.TrafficUsed;
  out.TrafficLimit = s.TrafficLimit;
  out.TrafficRemaining = s.TrafficRemaining;
  out.StateVersion = s.StateVersion;
  out.QuotaCycleID = s.QuotaCycleID;
  if (s.Plan) out.PlanName = s.Plan->Name;
  if (s.NetworkAccess) {
    NetworkAccessOutput na;
    na.Present = true;
    // A missing Allowed counts as permitted, whereas the other missing flags count as false.
    na.Allowed = s.NetworkAccess->Allowed.value_or(true);
    na.Mode = s.NetworkAccess->Mode;
    na.Reason = s.NetworkAccess->Reason;
    na.IndependentNodesAllowed = s.NetworkAccess->IndependentNodesAllowed.value_or(false);
    na.SharedNodesAllowed = s.NetworkAccess->SharedNodesAllowed.value_or(false);
    na.UpgradePromptRequired = s.NetworkAccess->UpgradePromptRequired.value_or(false);
    out.NetworkAccess = na;
  }
  // The prompt record is consulted (and written) only when every other
  // condition holds.
  out.ShouldPromptUpgrade = fresh && !s.IsUnlimited && s.IsExhausted && out.NetworkAccess &&
                            out.NetworkAccess->UpgradePromptRequired &&
                            options_.merger->ShouldPromptUpgrade(s.StateVersion);
  return out;
}

base::Result<TrafficStatsOutput> TrafficQuota::Stats(const base::Context& ctx) {
  if (!options_.daemonCounters) return base::Fail(wrapError(base::Error::New("traffic stats: no daemon")));
  auto r = options_.daemonCounters(ctx);
  if (!r) return base::Fail(wrapError(r.error()));
  TrafficStatsOutput out;
  out.BytesSent = capCounter(r->bytes_sent);
  out.BytesRecv = capCounter(r->bytes_recv);
  // No other VPN takes over on Linux.
  const bool active = options_.tunnelActive && options_.tunnelActive(ctx);
  // The order matters: the detector gets a sample only while the tunnel is active. It sees the raw
  // counters, not the capped ones.
  if (active && options_.stallSample && options_.stallSample(options_.clock->Steady(), r->bytes_sent, r->bytes_recv) &&
      options_.stallSeen) {
    options_.stallSeen();
  }
  return out;
}

}  // namespace tavro::desktop
