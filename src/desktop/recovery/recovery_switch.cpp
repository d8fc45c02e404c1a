#include "desktop/recovery/recovery_switch.h"

#include <utility>

#include "base/strings.h"

namespace tavro::desktop {

namespace {

// Runs fn when it leaves scope.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

std::string EndpointFingerprint(const apirecords::ServerInfo& s) {
  const apirecords::VLESSConfig& v = s.Config;
  return base::Join({s.Host, std::to_string(s.Port), s.Protocol, v.UUID, v.Flow, v.Security, v.SNI, v.PublicKey,
                     v.ShortID, v.Fingerprint},
                    "|");
}

RecoverySwitch::RecoverySwitch(RecoverySwitchOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

bool RecoverySwitch::prohibited(const base::Error& err) { return err && opts_.prohibited && opts_.prohibited(err); }

bool RecoverySwitch::stopForIntent(const base::Context& ctx, const base::Error& err) {
  const std::optional<std::string> reason = opts_.intentEndReason ? opts_.intentEndReason(err) : std::nullopt;
  if (!reason) return false;
  if (opts_.ladderEndIntent) opts_.ladderEndIntent(*reason);
  if (opts_.policyStop) opts_.policyStop(ctx, opts_.policyReason ? opts_.policyReason(err) : DisconnectReason::kOther);
  return true;
}

bool RecoverySwitch::Run(bool stallDriven, const ipc::StatusResult& reply) {
  const uint64_t epoch = opts_.connectionEpoch ? opts_.connectionEpoch() : 0;
  std::optional<RunLockGuard> lock = opts_.tryLockConnectRun ? opts_.tryLockConnectRun() : std::nullopt;
  if (!lock) return false;
  const std::optional<ActiveConnection> conn = opts_.activeConnection ? opts_.activeConnection() : std::nullopt;
  if (!conn) return false;
  const bool pooled = !conn->AutoPool.empty();
  const bool keepOn = opts_.keepConnectedEnabled && opts_.keepConnectedEnabled();
  if (!(stallDriven || keepOn || pooled) || (opts_.networkUnavailable && opts_.networkUnavailable())) return false;
  if (!stallDriven && !pooled) {
    if (opts_.recordStability) opts_.recordStability("manual_switch_skipped", conn, json::Value::object());
    return false;
  }

  auto [fresh, cancel] =
      base::WithTimeout(base::Background(), stallDriven ? kStallSwitchDeadline : kDaemonSwitchDeadline, *opts_.clock);
  Defer cancelFresh(cancel);
  if (!opts_.beginConnectionRun) return false;
  base::Result<ConnectionRun> run = opts_.beginConnectionRun(fresh, epoch);
  if (!run) return false;
  // In this order on the way out: the run ends, the record forgets the
  // cancel function, the connect-run lock goes back.
  Defer release([&] {
    if (lock) lock->Release();
  });
  Defer forget([&] {
    if (opts_.record) opts_.record->ClearSwitchCancel();
  });
  Defer finishRun([&] {
    if (run->finish) run->finish();
  });
  if (opts_.record) opts_.record->SetSwitchCancel(cancel);
  const base::Context& ctx = run->ctx;

  if (!opts_.teardownApplies || !opts_.teardownApplies(*conn)) return false;
  if (!opts_.beginSwitch) return false;
  auto claimed = opts_.beginSwitch(ctx, reply.recovery_generation, conn->NodeID);
  if (!claimed || !claimed->recovery_action_claimed) return false;

  Claim c;
  c.stallDriven = stallDriven;
  c.reply = reply;
  c.origin = *conn;
  c.pooled = pooled;
  c.epoch = epoch;
  c.stallStart = opts_.record ? opts_.record->StallStartedAt() : base::Time::FromSys(opts_.clock->Now());
  const LadderLevel level = opts_.ladderLevelForStall ? opts_.ladderLevelForStall(*conn) : LadderLevel::kS0;
  c.ladderID = opts_.ladderBegin ? opts_.ladderBegin(LadderTrigger::kInSessionStall, level, *conn) : 0;
  c.handoff = stallDriven || pooled;
  body(ctx, c, lock);
  end(c);
  return true;
}

bool RecoverySwitch::userGone() const { return opts_.userDisconnected && opts_.userDisconnected(); }

void RecoverySwitch::quotaUnknown(const Claim& c, const char* query) {
  if (opts_.recordEvent) opts_.recordEvent("quota_unknown_allowed", json::Value{{"ladder_id", c.ladderID}, {"query", query}});
}

void RecoverySwitch::park(Claim& c) {
  c.handoff = false;
  if (opts_.ladderFinish) opts_.ladderFinish(c.ladderID, "superseded");
  if (opts_.episodes) opts_.episodes->AwaitNetwork(c.origin);
}

std::optional<OriginRefresh> RecoverySwitch::refreshOrigin(const base::Context& ctx, const Claim& c) {
  const OriginRefresh refresh = opts_.refreshOrigin ? opts_.refreshOrigin(ctx, c.origin) : OriginRefresh{};
  if (!refresh.current) {
    const bool stillWanted =
        c.stallDriven && !ctx.Done() && !userGone() && opts_.activeConnection && opts_.activeConnection();
    if (!stillWanted) return std::nullopt;
    if (stopForIntent(ctx, refresh.err)) return std::nullopt;
    quotaUnknown(c, "config");
  }
  if (ctx.Done() || userGone()) return std::nullopt;
  return refresh;
}

std::shared_ptr<const ServerSnapshot> RecoverySwitch::serverSnapshot(const base::Context& ctx, const Claim& c) {
  if (!opts_.serverSnapshot) return nullptr;
  auto s = opts_.serverSnapshot(ctx);
  if (s) return *s;
  if (opts_.intentEndReason && opts_.intentEndReason(s.error())) {
    if (c.stallDriven) (void)stopForIntent(ctx, s.error());
    return nullptr;
  }
  std::shared_ptr<const ServerSnapshot> snap = opts_.publishedSnapshot ? opts_.publishedSnapshot() : nullptr;
  if (!c.stallDriven || !snap) return nullptr;
  quotaUnknown(c, "grouped");
  return snap;
}

std::optional<RecoverySwitch::Target> RecoverySwitch::chooseTarget(const base::Context& ctx, const Claim& c) {
  Target t;
  t.snap = serverSnapshot(ctx, c);
  if (!t.snap) return std::nullopt;
  if (opts_.connectBlockedByConfig) {
    if (base::Error e = opts_.connectBlockedByConfig()) {
      if (opts_.policyStop) opts_.policyStop(ctx, opts_.policyReason ? opts_.policyReason(e) : DisconnectReason::kOther);
      return std::nullopt;
    }
  }
  t.server = opts_.findNode ? opts_.findNode(*t.snap, c.origin.NodeID) : std::nullopt;
  if (c.pooled) {
    if (!opts_.poolAvailable || !opts_.poolAvailable(*t.snap, c.origin.AutoPool)) return std::nullopt;
  } else if (!t.server) {
    return std::nullopt;
  }
  if (t.server && opts_.authorizeNode) {
    if (base::Error e = opts_.authorizeNode(ctx, *t.snap, *t.server); prohibited(e)) {
      (void)stopForIntent(ctx, e);
      return std::nullopt;
    }
  }
  return t;
}

RecoverySwitch::OldEnd RecoverySwitch::reportOldEnd(const base::Context& ctx, Claim& c) {
  c.oldReported = true;
  OldEnd o;
  o.old = opts_.takeActiveConnection ? opts_.takeActiveConnection() : std::nullopt;
  if (o.old && opts_.disconnectRequest) {
    o.report = opts_.disconnectRequest(*o.old, "auto_switch");
    if (opts_.episodes) opts_.episodes->Begin(c.stallStart, o.report, *o.old);
    base::Error sent = opts_.reportDisconnect ? opts_.reportDisconnect(ctx, *o.report) : base::Error();
    if (!sent) {
      if (opts_.episodes) opts_.episodes->ClearPendingReport();
    } else {
      o.reportFailed = true;
    }
  }
  return o;
}

RecoverySwitch::Reconnect RecoverySwitch::reconnectOrigin(const base::Context& ctx, Claim& c, const Target& t,
                                                          const OldEnd& o) {
  Reconnect r;
  if (o.report && o.reportFailed) {
    base::Error settled = opts_.settleDisconnect ? opts_.settleDisconnect(ctx, *o.report) : base::Error();
    if (!settled) {
      if (opts_.episodes) opts_.episodes->ClearPendingReport();
    } else if (AwaitingNetwork(settled)) {
      park(c);
      r.stop = true;
      return r;
    } else {
      r.err = settled;
    }
  }
  if (!r.err) {
    if (!t.server) {
      r.err = base::Error::New("original node missing from auto-select snapshot");
    } else if (opts_.connectOrigin) {
      auto node = opts_.connectOrigin(ctx, *t.snap, *t.server);
      if (node) {
        r.newNode = *node;
      } else {
        r.err = node.error();
      }
    } else {
      r.err = base::Error::New("original node missing from auto-select snapshot");
    }
  }
  r.kept = !r.err;
  return r;
}

RecoverySwitch::Reconnect RecoverySwitch::rerunAutoSelect(const base::Context& ctx, const Claim& c,
                                                          std::optional<RunLockGuard>& lock) {
  // The automatic selection takes the connect-run lock itself.
  if (lock) lock->Release();
  Reconnect r;
  r.err = opts_.episodes ? opts_.episodes->Run(ctx, c.origin.AutoPool)
                         : base::Error::New("automatic selection unavailable");
  return r;
}

RecoverySwitch::Reconnect RecoverySwitch::switchManual(const base::Context& ctx, const Claim& c, const Target& t,
                                                       bool originChanged, const OldEnd& o) {
  Reconnect r;
  r.stop = true;
  if (opts_.networkUnavailable && opts_.networkUnavailable()) {
    if (opts_.recordStability) opts_.recordStability("manual_switch_waiting_network", c.origin, json::Value::object());
    return r;
  }
  if (opts_.episodes && !opts_.episodes->SettleManual(ctx, o.old, o.report)) return r;
  if (!opts_.ladderManualStallSwitch || !t.server) return r;
  r.stop = false;
  auto node = opts_.ladderManualStallSwitch(ctx, c.ladderID, *t.snap, originChanged, *t.server, c.origin);
  if (node) {
    r.newNode = *node;
    r.kept = originChanged && r.newNode == c.origin.NodeID;
  } else {
    r.err = node.error();
  }
  return r;
}

void RecoverySwitch::switchFailed(const base::Context& ctx, Claim& c, const base::Error& err) {
  if (c.stallDriven || !AwaitingNetwork(err)) {
    if (prohibited(err)) (void)stopForIntent(base::Background(), err);
    if (!c.stallDriven && opts_.manualResult) opts_.manualResult(ctx, err);
    if (opts_.supportLog) opts_.supportLog("keep_connected switch failed: " + err.Text());
    if (!c.stallDriven && opts_.episodes) (void)opts_.episodes->Finish(err);
  } else {
    park(c);
  }
}

void RecoverySwitch::switchSucceeded(const base::Context& ctx, Claim& c, const Reconnect& r) {
  c.switched = true;
  if (c.pooled && opts_.restorePool) opts_.restorePool(c.origin.AutoPool);
  if (r.kept) {
    if (opts_.record) opts_.record->RecordRecovered(RecoveryOutcome::kSwitched);
  } else if (c.stallDriven && opts_.ladderManualSwitched) {
    opts_.ladderManualSwitched(ctx, c.origin.NodeID, r.newNode);
  }
  if (opts_.record) opts_.record->CountSwitched(c.reply.recovery_generation);
  if (opts_.activity) {
    const auto now = opts_.activeConnection ? opts_.activeConnection() : std::nullopt;
    opts_.activity(c.reply.recovery_trigger, RecoveryVariant(now));
  }
  if (!c.stallDriven && opts_.episodes) (void)opts_.episodes->Finish(base::Error());
}

void RecoverySwitch::body(const base::Context& ctx, Claim& c, std::optional<RunLockGuard>& lock) {
  if (!opts_.stopTunnel) return;
  if (base::Error e = opts_.stopTunnel(ctx)) return;
  const std::optional<OriginRefresh> refresh = refreshOrigin(ctx, c);
  if (!refresh) return;
  const std::optional<Target> target = chooseTarget(ctx, c);
  if (!target) return;
  if (!c.stallDriven && !refresh->changed && opts_.rememberFailed) opts_.rememberFailed(c.origin.NodeID);
  if (opts_.reportStallObservation) opts_.reportStallObservation(c.stallStart, c.origin, c.reply);

  // The old connection's end, before anything new is reported.
  const OldEnd old = reportOldEnd(ctx, c);
  Reconnect r;
  if (c.pooled && refresh->changed) {
    r = reconnectOrigin(ctx, c, *target, old);
  } else if (c.pooled) {
    r = rerunAutoSelect(ctx, c, lock);
  } else {
    r = switchManual(ctx, c, *target, refresh->changed, old);
  }
  if (r.stop) return;
  if (r.err) {
    switchFailed(ctx, c, r.err);
    return;
  }
  switchSucceeded(ctx, c, r);
}

void RecoverySwitch::end(Claim& c) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSwitchEndDeadline, *opts_.clock);
  Defer done(cancel);
  const bool cancelled = opts_.record && opts_.record->Cancelled();
  const bool userGone = opts_.userDisconnected && opts_.userDisconnected();
  const bool sameEpoch = !opts_.connectionEpoch || opts_.connectionEpoch() == c.epoch;
  const bool keepOn = opts_.keepConnectedEnabled && opts_.keepConnectedEnabled();
  std::string connectionID;
  if (c.switched) {
    if (auto now = opts_.activeConnection ? opts_.activeConnection() : std::nullopt) connectionID = now->ConnectionID;
  }
  if (!c.switched && !cancelled && !c.oldReported && (c.handoff || !c.pooled || keepOn) && !userGone && sameEpoch) {
    if (auto old = opts_.takeActiveConnection ? opts_.takeActiveConnection() : std::nullopt) {
      if (opts_.disconnectRequest && opts_.reportDisconnect) {
        (void)opts_.reportDisconnect(ctx, opts_.disconnectRequest(*old, "stalled"));
      }
    }
    c.oldReported = true;
  }
  if (!c.switched && !cancelled && c.oldReported && !c.handoff && (!c.pooled || keepOn) && !userGone && sameEpoch &&
      opts_.restoreOriginConnection) {
    connectionID = opts_.restoreOriginConnection(ctx, c.epoch, c.origin);
  }
  if (opts_.endSwitch) opts_.endSwitch(ctx, c.reply.recovery_generation, c.origin.NodeID, connectionID, c.switched);
  if (c.switched) return;
  if (cancelled || userGone || !sameEpoch) {
    if (opts_.ladderFinish) opts_.ladderFinish(c.ladderID, "superseded");
    return;
  }
  if (c.handoff) {
    if (!c.pooled && opts_.episodes) opts_.episodes->Drop();
    if (opts_.ladderHandoffS3) opts_.ladderHandoffS3(c.ladderID, c.epoch, c.origin);
  }
}

}  // namespace tavro::desktop
