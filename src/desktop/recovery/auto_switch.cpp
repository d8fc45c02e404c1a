#include "desktop/recovery/auto_switch.h"

#include <chrono>

#include "desktop/app_error.h"
#include "networkstatus/network_status.h"

namespace tavro::desktop {

bool AwaitingNetwork(const base::Error& err) {
  if (!err) return false;
  if (const AppError* e = AsAppError(err)) {
    return e->Kind == "network" && (e->NetworkCode == "N1" || e->NetworkCode == "N2");
  }
  const auto f = networkstatus::AsFailure(err);
  return f && (f->Code == networkstatus::Code::kNoNetwork || f->Code == networkstatus::Code::kNoInternet);
}

AutoSwitchEpisodes::AutoSwitchEpisodes(AutoSwitchOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

base::Time AutoSwitchEpisodes::now() const { return base::Time::FromSys(opts_.clock->Now()); }

void AutoSwitchEpisodes::Begin(const base::Time& since, std::optional<apirecords::DisconnectRequest> report,
                               const ActiveConnection& old) {
  auto e = std::make_shared<Episode>();
  e->old = old;
  e->since = since;
  e->disconnect = std::move(report);
  std::lock_guard lock(mu_);
  episode_ = std::move(e);
}

bool AutoSwitchEpisodes::Pending() {
  std::lock_guard lock(mu_);
  return episode_ != nullptr;
}

void AutoSwitchEpisodes::Drop() {
  std::lock_guard lock(mu_);
  episode_.reset();
}

void AutoSwitchEpisodes::ClearPendingReport() {
  std::lock_guard lock(mu_);
  if (episode_) episode_->disconnect.reset();
}

std::optional<apirecords::DisconnectRequest> AutoSwitchEpisodes::PendingReport() {
  std::lock_guard lock(mu_);
  return episode_ ? episode_->disconnect : std::nullopt;
}

void AutoSwitchEpisodes::DiscardReport() {
  std::lock_guard lock(mu_);
  if (!episode_) return;
  episode_->disconnect.reset();
  episode_->disconnectDiscarded = true;
}

base::Error AutoSwitchEpisodes::Run(const base::Context& ctx, const std::string& pool) {
  std::shared_ptr<Episode> e;
  std::optional<apirecords::DisconnectRequest> pending;
  {
    std::lock_guard lock(mu_);
    e = episode_;
    if (e) pending = e->disconnect;
  }
  if (e && pending) {
    base::Error err = opts_.settleDisconnect ? opts_.settleDisconnect(ctx, *pending) : base::Error();
    if (err) {
      // No new connection while the service still counts the old one.
      if (opts_.supportLog) opts_.supportLog("auto_switch disconnect unconfirmed: " + err.Text());
      return err;
    }
    std::lock_guard lock(mu_);
    e->disconnect.reset();
  }
  bool discarded = false;
  if (e) {
    std::lock_guard lock(mu_);
    discarded = e->disconnectDiscarded;
  }
  if (e && !discarded && opts_.recordStability) {
    opts_.recordStability("backend_disconnect_confirmed", e->old, json::Value{{"disconnect_reason", "auto_switch"}});
  }
  return opts_.connectAutoPool ? opts_.connectAutoPool(ctx, pool) : base::Error::New("automatic selection unavailable");
}

bool AutoSwitchEpisodes::SettleManual(const base::Context& ctx, const std::optional<ActiveConnection>& old,
                                      const std::optional<apirecords::DisconnectRequest>& report) {
  if (!old || !report) return true;
  struct DropOnReturn {
    AutoSwitchEpisodes* self;
    ~DropOnReturn() { self->Drop(); }
  } drop{this};
  if (PendingReport()) {
    base::Error err = opts_.settleDisconnect ? opts_.settleDisconnect(ctx, *report) : base::Error();
    if (err) {
      if (AwaitingNetwork(err)) {
        if (opts_.recordStability) opts_.recordStability("manual_switch_waiting_network", *old, json::Value::object());
      } else if (opts_.supportLog) {
        opts_.supportLog("manual switch disconnect unconfirmed: " + err.Text());
      }
      return false;
    }
  }
  const bool discarded = opts_.guestDisconnectDiscarded && opts_.guestDisconnectDiscarded(report->DisconnectEventID);
  if (!discarded && opts_.recordStability) {
    opts_.recordStability("backend_disconnect_confirmed", *old, json::Value{{"disconnect_reason", "auto_switch"}});
  }
  return true;
}

void AutoSwitchEpisodes::AwaitNetwork(const ActiveConnection& connection) {
  if (opts_.supportLog) opts_.supportLog("auto_switch waiting for network");
  if (opts_.parkForNetwork) opts_.parkForNetwork(connection);
}

bool AutoSwitchEpisodes::Finish(const base::Error& err) {
  if (AwaitingNetwork(err)) return false;  // kept for the resumption
  std::shared_ptr<Episode> e;
  {
    std::lock_guard lock(mu_);
    if (!episode_ || episode_->finishing) return false;
    episode_->finishing = true;
    e = episode_;
  }
  const int64_t elapsed =
      e->since.IsZero() ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now().Sub(e->since)).count();
  if (err) {
    const std::string network = opts_.networkType ? opts_.networkType() : "unknown";
    if (opts_.recordStability) {
      opts_.recordStability(
          "connection_recovery_failed", e->old,
          json::Value{{"elapsed_ms", elapsed}, {"disconnect_reason", "auto_switch"}, {"network_type", network}});
    }
    if (opts_.trackStability) {
      opts_.trackStability("connection_recovery_failed", e->old,
                           json::Value{{"elapsed_ms", elapsed}, {"disconnect_reason", "auto_switch"}});
    }
  } else {
    const auto current = opts_.activeConnection ? opts_.activeConnection() : std::nullopt;
    const std::optional<std::string> ladder = opts_.concludeRecovered ? opts_.concludeRecovered() : std::nullopt;
    const json::Value fields{{"recovery_ms", elapsed}, {"method", ladder ? *ladder : std::string("auto_switch")}};
    if (opts_.recordStability) opts_.recordStability("connection_recovered", current, fields);
    if (opts_.trackStability) opts_.trackStability("connection_recovered", current, fields);
  }
  std::lock_guard lock(mu_);
  if (episode_ == e) episode_.reset();
  return true;
}

}  // namespace tavro::desktop
