// The account's traffic quota (fetched, merged, enforced and shown) and the
// tunnel's byte counters from the daemon, which also feed the stall check.
#include <chrono>
#include <limits>
#include <string>

#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "traffic/merger.h"

namespace tavro::desktop {

namespace {

constexpr auto kStallStatusDeadline = std::chrono::seconds(5);

// JSON numbers of the interface are signed 64-bit and lose precision above
// 2^53 in the page anyway; a counter the daemon reports at or above 2^63 is
// shown as the largest signed value instead of wrapping negative.
uint64_t capCounter(uint64_t v) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return v > kMax ? kMax : v;
}

}  // namespace

base::Result<TrafficStateOutput> App::GetTrafficState(const base::Context& ctx) {
  auto [out, err] = refreshTrafficState(ctx, nullptr);
  if (err) return base::Fail(err);
  return out;
}

TrafficStateRead App::refreshTrafficState(const base::Context& ctx, const CheckoutRefresh* refresh) {
  uint64_t generation = currentGeneration();
  // A refresh tied to a checkout attempt reads only while that attempt is the
  // current one.
  auto refreshCurrent = [this, refresh] { return checkoutRefreshCurrent(refresh); };
  if (!refreshCurrent()) return {TrafficStateOutput{}, wrapError(staleResponseAppError().AsError())};

  apirecords::TrafficState fetched;
  base::Error err = authed(ctx, auth::EndpointClass::kRead, [&](const base::Context& c) -> base::Error {
    generation = currentGeneration();
    base::Context rc = api::WithExpectedGeneration(c, generation);
    if (refresh && refresh->attempt) rc = api::WithReadGuard(rc, refreshCurrent);
    auto r = trafficService_.FetchTrafficState(rc);
    if (!r) return r.error();
    fetched = std::move(*r);
    return {};
  });
  if (err) {
    TrafficStateOutput out;
    session_->ApplyForGeneration(generation, [&] {
      auto [current, present] = traffic_->Current();
      if (present) out = trafficStateOutput(false, current);
    });
    return {out, wrapError(err)};
  }

  bool applied = false;
  bool stop = false;
  apirecords::TrafficState merged;
  if (refreshCurrent()) {
    applied = session_->ApplyForGeneration(generation, [&] {
      merged = applyRefreshedTraffic(fetched);
      if (merged.IsUnlimited || !merged.IsExhausted) return;
      auto active = currentActiveConnection();
      if (active && active->Category == "free_shared") return;
      runs_->SetTrafficExceeded(true);
      stop = active.has_value();
    });
  }
  if (!applied) return {TrafficStateOutput{}, wrapError(staleResponseAppError().AsError())};
  // The stop runs outside the session's lock, on the caller's task.
  if (stop) policyStopTunnel(ctx, DisconnectReason::kQuotaExceeded);
  return {trafficStateOutput(true, merged), {}};
}

apirecords::TrafficState App::applyRefreshedTraffic(const apirecords::TrafficState& state) {
  auto [previous, hadPrevious] = traffic_->Current();
  auto [merged, applied] = traffic_->Apply(state);
  const bool allowanceBack =
      applied && hadPrevious && previous.StateVersion > 0 && merged.StateVersion > previous.StateVersion &&
      previous.IsExhausted && !previous.IsUnlimited && merged.IsUnlimited && !merged.IsExhausted &&
      (!merged.NetworkAccess || merged.NetworkAccess->Reason != "traffic_exceeded") && !currentActiveConnection();
  if (allowanceBack) runs_->SetTrafficExceeded(false);
  return merged;
}

TrafficStateOutput App::trafficStateOutput(bool fresh, const apirecords::TrafficState& s) {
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
                            out.NetworkAccess->UpgradePromptRequired && traffic_->ShouldPromptUpgrade(s.StateVersion);
  return out;
}

base::Result<TrafficStatsOutput> App::GetTrafficStats(const base::Context& ctx) {
  auto r = daemon().GetTrafficStats(ctx);
  if (!r) return base::Fail(wrapError(r.error()));
  TrafficStatsOutput out;
  out.BytesSent = capCounter(r->bytes_sent);
  out.BytesRecv = capCounter(r->bytes_recv);
  // No other VPN takes over on Linux.
  if (isTunnelActive(ctx) && observeStallSample(clock_->Steady(), r->bytes_sent, r->bytes_recv)) {
    background_.Go([this](const base::Context&) { handleStall(); });
  }
  return out;
}

bool App::observeStallSample(base::SteadyTime now, uint64_t sent, uint64_t received) {
  return stallDetector_ && stallDetector_->Observe(now, sent, received);
}

void App::handleStall() {
  // The device network is never known to be down on Linux, and no other VPN
  // is detected there.
  const uint64_t epoch = runs_->Epoch();
  const auto noted = currentActiveConnection();
  if (!noted) return;
  auto same = [&] {
    if (runs_->UserDisconnected() || runs_->Epoch() != epoch) return false;
    auto now = currentActiveConnection();
    return now && now->ConnectionID == noted->ConnectionID && now->StartedAt == noted->StartedAt;
  };
  if (!same()) return;
  auto [ctx, cancel] = base::WithTimeout(base::WithValue(background_.context(), connectionEpochKey, epoch),
                                         kStallStatusDeadline, *clock_);
  auto status = daemon().GetStatus(ctx);
  cancel();
  if (!status || !same()) return;
  if (status->status != ipc::Status::kConnected || !status->stall_confirmed) return;
  if (status->recovery_node_id != noted->NodeID || !serviceStatusMatchesAttempt(*status)) return;
  observeRecoveryNow(true, std::nullopt, *status);
}

}  // namespace tavro::desktop
