// The traffic quota's hooks into the rest of the App, the page's traffic
// methods, and the stall the tunnel's byte counters showed.
#include <chrono>
#include <string>

#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/traffic/traffic_quota.h"
#include "traffic/merger.h"

namespace tavro::desktop {

namespace {

// Wires the traffic quota to the session, the connection runs and the daemon, serves the page's
// two traffic requests, and checks a suspected stall before recovery hears of it. A stats request
// feeds the byte counters to the stall detector; when that reports a stall, handleStall asks the
// daemon for its status and passes it on only if the same connection is still current and the
// daemon confirms the stall.
constexpr auto kStallStatusDeadline = std::chrono::seconds(5);

}  // namespace

void App::constructTrafficQuota() {
  TrafficQuotaOptions o;
  o.clock = clock_;
  // The merger is passed as a raw pointer and the hooks capture this, so the quota must not be
  // used once the App or traffic_ is gone.
  o.merger = traffic_.get();
  o.generation = [this] { return currentGeneration(); };
  o.applyForGeneration = [this](uint64_t generation, const std::function<void()>& fn) {
    return session_->ApplyForGeneration(generation, fn);
  };
  o.refreshCurrent = [this](const CheckoutRefresh* refresh) { return checkoutRefreshCurrent(refresh); };
  o.authedRead = [this](const base::Context& ctx, const std::function<base::Error(const base::Context&)>& call) {
    return authed(ctx, auth::EndpointClass::kRead, call);
  };
  o.fetch = [this](const base::Context& ctx) { return trafficService_.FetchTrafficState(ctx); };
  o.activeConnection = [this] { return currentActiveConnection(); };
  o.setTrafficExceeded = [this](bool exceeded) { runs_->SetTrafficExceeded(exceeded); };
  o.quotaStop = [this](const base::Context& ctx) { policyStopTunnel(ctx, DisconnectReason::kQuotaExceeded); };
  o.daemonCounters = [this](const base::Context& ctx) { return daemon().GetTrafficStats(ctx); };
  o.tunnelActive = [this](const base::Context& ctx) { return isTunnelActive(ctx); };
  o.stallSample = [this](base::SteadyTime now, uint64_t sent, uint64_t received) {
    return stallDetector_ && stallDetector_->Observe(now, sent, received);
  };
  // Queued as a background task so that the page's stats request does not wait for the daemon's
  // status.
  o.stallSeen = [this] { background_.Go([this](const base::Context&) { handleStall(); }); };
  trafficQuota_ = std::make_unique<TrafficQuota>(std::move(o));
}

base::Result<TrafficStateOutput> App::GetTrafficState(const base::Context& ctx) {
  auto [out, err] = trafficQuota_->Refresh(ctx, nullptr);
  if (err) return base::Fail(err);
  return out;
}

base::Result<TrafficStatsOutput> App::GetTrafficStats(const base::Context& ctx) {
  return trafficQuota_->Stats(ctx);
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
  // The status call can take up to five seconds. If the user disconnects or reconnects meanwhile,
  // the answer no longer fits the noted connection and is dropped.
  if (!status || !same()) return;
  if (status->status != ipc::Status::kConnected || !status->stall_confirmed) return;
  // A stall confirmed for another node or another attempt must not start recovery for this
  // connection.
  if (status->recovery_node_id != noted->NodeID || !serviceStatusMatchesAttempt(*status)) return;
  observeRecoveryNow(true, std::nullopt, *status);
}

}  // namespace tavro::desktop
