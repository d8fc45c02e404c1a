#include "desktop/recovery/blocked_switch.h"

#include <chrono>

#include "access/policy.h"
#include "desktop/app_error.h"

namespace tavro::desktop {

namespace {

const char* const kNoCandidate = "recovery ladder: no candidate at this level";

base::Error serviceUnavailable(const std::string& message) {
  AppError e;
  e.Kind = "service_unavailable";
  e.Message = message;
  return e.AsError();
}

// Runs finish when the answer returns, however it returns.
struct RunEnd {
  std::function<void()> finish;
  ~RunEnd() {
    if (finish) finish();
  }
};

}  // namespace

std::optional<apirecords::GroupedServer> FindServerNode(const ServerSnapshot& snap, const std::string& node) {
  for (const auto& s : snap.response.Servers) {
    if (access::NodeID(s) == node) return s;
  }
  return std::nullopt;
}

BlockedSwitch::BlockedSwitch(BlockedSwitchOptions opts) : o_(std::move(opts)) {
  if (!o_.clock) o_.clock = &base::SystemClock();
}

base::Result<ConnectResultOutput> BlockedSwitch::Answer(const base::Context& ctx) {
  std::optional<RunLockGuard> lock = o_.tryLockConnectRun ? o_.tryLockConnectRun() : std::nullopt;
  if (!lock) return base::Fail(serviceUnavailable("connection already in progress"));
  const std::optional<ActiveConnection> origin = o_.activeConnection ? o_.activeConnection() : std::nullopt;
  if (!origin || !(o_.promptVisible && o_.promptVisible())) {
    return base::Fail(serviceUnavailable("no blocked line to switch"));
  }
  const base::Time stallStart = o_.stallStartedAt ? o_.stallStartedAt() : base::Time::FromSys(o_.clock->Now());
  const int64_t stalledMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Time::FromSys(o_.clock->Now()).Sub(stallStart))
          .count();
  if (o_.recordStability) o_.recordStability("blocked_switch_tapped", *origin, json::Value{{"stalled_ms", stalledMs}});

  const uint64_t epoch = o_.connectionEpoch ? o_.connectionEpoch() : 0;
  // A user's stop: runs cancelled, the block released (the existing release;
  // nothing is re-applied afterwards), the tunnel stopped, the end reported.
  if (base::Error e = o_.stopTunnel ? o_.stopTunnel(ctx) : base::Error()) return base::Fail(e);
  if (!o_.beginConnectionRun) return base::Fail(serviceUnavailable("connection already in progress"));
  auto run = o_.beginConnectionRun(ctx, epoch + 1);
  if (!run) return base::Fail(run.error());
  RunEnd runEnd{run->finish};
  return this->run(run->ctx, *origin, stallStart);
}

base::Error BlockedSwitch::checks(const base::Context& rc) {
  if (o_.checkNetwork) {
    if (base::Error e = o_.checkNetwork(rc)) return e;
  }
  if (o_.ensureSession) return o_.ensureSession(rc);
  return {};
}

base::Result<ConnectResultOutput> BlockedSwitch::run(const base::Context& rc, const ActiveConnection& origin,
                                                     const base::Time& stallStart) {
  if (base::Error e = checks(rc)) return base::Fail(e);
  if (!o_.serverSnapshot) return base::Fail(base::Error::New(kNoCandidate));
  auto snap = o_.serverSnapshot(rc);
  if (!snap) return base::Fail(snap.error());
  const std::optional<apirecords::GroupedServer> server = FindServerNode(**snap, origin.NodeID);
  if (!server) {
    AppError e;
    e.Kind = "node_not_found";
    e.Message = "node not found";
    e.NodeID = origin.NodeID;
    return base::Fail(e.AsError());
  }
  const uint64_t ladderID = o_.ladderBegin ? o_.ladderBegin(origin) : 0;
  const bool changed = o_.originChanged && o_.originChanged(rc, origin);
  if (o_.journal) o_.journal("fresh_config_changed", json::Value{{"ladder_id", ladderID}, {"changed", changed}});

  base::Result<ConnectResultOutput> result = candidates(rc, **snap, *server, origin, changed);
  if (!result) return base::Fail(failure(rc, result.error()));
  if (o_.restoreStall) o_.restoreStall(stallStart);
  if (result->NodeID != origin.NodeID) {
    if (o_.manualSwitched) o_.manualSwitched(rc, result->NodeID);
  } else if (o_.originRecovered) {
    o_.originRecovered();
  }
  return result;
}

bool BlockedSwitch::terminal(const base::Context& rc, const base::Error& err) const {
  return rc.Done() || (o_.prohibited && o_.prohibited(err));
}

base::Result<ConnectResultOutput> BlockedSwitch::candidates(const base::Context& rc, const ServerSnapshot& snap,
                                                            const apirecords::GroupedServer& server,
                                                            const ActiveConnection& origin, bool changed) {
  base::Result<ConnectResultOutput> result = base::Fail(base::Error::New(kNoCandidate));
  auto connect = [&](const std::vector<apirecords::GroupedServer>& list) -> base::Result<ConnectResultOutput> {
    if (!o_.connectSequence) return base::Fail(base::Error::New(kNoCandidate));
    return o_.connectSequence(rc, snap, list);
  };
  if (changed) {
    if (o_.recordStability) o_.recordStability("blocked_switch_reconfigure_origin", origin, json::Value::object());
    result = connect({server});
  } else if (o_.rememberFailed) {
    o_.rememberFailed(origin.NodeID);
  }
  if (!result && !terminal(rc, result.error())) {
    // The nodes beside the origin; never the unchanged origin again.
    std::vector<apirecords::GroupedServer> beside;
    if (o_.switchCandidates) {
      for (const auto& c : o_.switchCandidates(snap, server)) {
        if (access::NodeID(c) != origin.NodeID) beside.push_back(c);
      }
    }
    if (!beside.empty()) result = connect(beside);
  }
  if (!result && !terminal(rc, result.error()) && o_.autoAvailable && o_.autoAvailable(snap) && o_.runAutoPool) {
    result = o_.runAutoPool(rc);
  }
  return result;
}

base::Error BlockedSwitch::failure(const base::Context& rc, const base::Error& err) {
  if (o_.prohibited && o_.prohibited(err)) {
    const DisconnectReason reason = o_.policyReason ? o_.policyReason(err) : DisconnectReason::kOther;
    if (o_.ladderEndIntent) o_.ladderEndIntent(std::string(base::ToWire(reason)));
  } else if (!(rc.Done() || (o_.userDisconnected && o_.userDisconnected()))) {
    if (o_.ladderEndIntent) o_.ladderEndIntent("killswitch_switch_failed");
  }
  if (err.Text() == kNoCandidate) {
    AppError e;
    e.Kind = "probe_failed";
    e.NetworkCode = "V1";
    e.HelpID = 47;
    e.TriedNodes = 1;
    e.Retryable = true;
    e.Message = "节点暂时无法连接";
    return e.AsError();
  }
  return err;
}

}  // namespace tavro::desktop
