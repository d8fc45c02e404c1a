#include "desktop/recovery/keep_connected.h"

#include <chrono>

#include "desktop/recovery/stability_hint.h"

namespace tavro::desktop {

namespace {

int64_t millisSince(const base::Time& now, const base::Time& since) {
  if (since.IsZero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(since)).count();
}

}  // namespace

bool ServiceTeardownRecorded(const ipc::StatusResult& status) {
  for (const auto& d : status.recovery_diagnostics) {
    if (d.step == "system" && d.result == "cancelled") return true;
  }
  return false;
}

std::string RecoveryVariant(const std::optional<ActiveConnection>& connection) {
  return connection && connection->Category == "free_shared" ? "free_shared" : "independent";
}

KeepConnected::KeepConnected(KeepConnectedOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

base::Time KeepConnected::now() const { return base::Time::FromSys(opts_.clock->Now()); }

void KeepConnected::go(std::function<void()> fn) {
  if (opts_.background) {
    opts_.background(std::move(fn));
  } else {
    fn();
  }
}

void KeepConnected::Observe(bool sync, std::optional<base::Time> stallStart, const ipc::StatusResult& s) {
  if (!s.attempt_id.empty() && opts_.activeConnection && opts_.activeConnection() && opts_.statusMatchesAttempt &&
      !opts_.statusMatchesAttempt(s)) {
    return;
  }
  if (s.stall_confirmed && !stallStart && opts_.noteServiceStall) opts_.noteServiceStall(s);

  const bool connected = s.status == ipc::Status::kConnected;
  const RecoveryOutcomeValue outcome = RecoveryOutcomeOf(s);
  const uint64_t g = s.recovery_generation;
  bool started = false;
  bool post = false;
  bool exhausted = false;
  bool teardown = false;
  bool switchDue = false;
  {
    std::unique_lock lock(mu_);
    if (stallStart && *stallStart != stallSince_) return;
    const base::Time t = now();
    if (s.recovering || !connected) {
      stableSince_ = base::Time();
      hintVisible_ = false;
    } else if (stableSince_.IsZero() && count_ > 0) {
      stableSince_ = t;
    }
    if (s.recovering && g != generation_) {
      generation_ = g;
      stableSince_ = base::Time();
      hintVisible_ = false;
      cancelled_ = false;
      started = true;
    }
    if (g != 0 && g != finishedGeneration_ && !s.recovery_result.empty()) {
      finishedGeneration_ = g;
      if (g == generation_) {
        if (outcome == RecoveryOutcome::kSameNode || outcome == RecoveryOutcome::kSwitched) {
          ++count_;
          stableSince_ = t;
          recordRecoveredLocked(lock, outcome.Value());
        } else if (outcome == RecoveryOutcome::kFailed && !cancelled_) {
          exhausted = true;
        }
        post = true;
      }
    }
    if (s.recovery_switch_ready && !switching_ && switchingGeneration_ != g && !cancelled_) {
      switching_ = true;
      switchingGeneration_ = g;
      switchDue = true;
    }
    teardown = s.status == ipc::Status::kDisconnected && !s.recovering && outcome == RecoveryOutcome::kCancelled &&
               !switching_ && ServiceTeardownRecorded(s);
  }
  if (started && opts_.diagnosticLog) opts_.diagnosticLog("keep_connected recovery started trigger=" + s.recovery_trigger);
  if (post && opts_.activity) {
    const std::string variant = RecoveryVariant(opts_.activeConnection ? opts_.activeConnection() : std::nullopt);
    go([this, trigger = s.recovery_trigger, result = s.recovery_result, variant] {
      opts_.activity("keep_connected_recovery_result", trigger, result, variant);
    });
  }
  auto run = [&](std::function<void()> fn) {
    if (sync) {
      fn();
    } else {
      go(std::move(fn));
    }
  };
  if (exhausted) {
    if (opts_.finishExhaustedRecovery) go([this, s] { opts_.finishExhaustedRecovery(s); });
  } else if (teardown && !(opts_.userDisconnected && opts_.userDisconnected()) && opts_.activeConnection &&
             opts_.activeConnection()) {
    if (opts_.finishServiceTeardown) run([this, s] { opts_.finishServiceTeardown(s); });
  }
  if (switchDue) run([this, s] { runSwitch(s); });
}

void KeepConnected::runSwitch(const ipc::StatusResult& status) {
  const bool claimed = opts_.switchRecovery && opts_.switchRecovery(status);
  std::lock_guard lock(mu_);
  switching_ = false;
  // Unclaimed: the daemon may ask again for the same generation.
  if (!claimed) switchingGeneration_ = 0;
}

KeepConnected::Reading KeepConnected::Read(const ipc::StatusResult& s, bool ladderShown, bool keepConnectedEnabled) {
  Reading r;
  bool shown = false;
  {
    std::lock_guard lock(mu_);
    r.recovering = s.recovering || switching_;
    r.failed = RecoveryOutcomeOf(s) == RecoveryOutcome::kFailed && !cancelled_;
    r.switchedNodeId = std::move(switchNoticeNode_);
    switchNoticeNode_.clear();
    if (ladderShown) {
      r.recovering = true;
      r.failed = false;
    }
    if (keepConnectedEnabled && !r.recovering && s.status == ipc::Status::kConnected) {
      if (!hintVisible_) {
        StabilityHintFacts f;
        f.product = opts_.product;
        f.freeUser = freeUser_;
        f.keepConnected = keepConnectedEnabled;
        f.count = count_;
        f.stableSince = stableSince_;
        f.now = now();
        f.lastDay = opts_.hintDayPath.empty() ? "" : ReadStabilityHintDay(opts_.hintDayPath);
        // A failed write keeps the hint hidden; the next poll tries again.
        if (StabilityHintEligible(f) && !opts_.hintDayPath.empty() &&
            !WriteStabilityHintDay(opts_.hintDayPath, SingaporeDay(f.now))) {
          hintVisible_ = true;
          hintTapped_ = false;
          shown = true;
        }
      }
      r.stabilityHintVisible = hintVisible_ && freeUser_ && opts_.product == "tavro";
    }
  }
  if (shown && opts_.activity) go([this] { opts_.activity("stability_hint_shown", "keep_connected", "", ""); });
  return r;
}

void KeepConnected::CloseIdleLadderRun() {
  std::lock_guard lock(mu_);
  if (!stallSince_.IsZero() || switching_) return;
  if (opts_.removedServiceStarted && opts_.removedServiceStarted()) return;
  if (opts_.ladderConnectedMethod) (void)opts_.ladderConnectedMethod();
}

std::optional<RecoveryLadderView> KeepConnected::LadderStatus() {
  return opts_.ladderStatus ? opts_.ladderStatus() : std::nullopt;
}

void KeepConnected::MarkHintTapped() {
  bool send = false;
  {
    std::lock_guard lock(mu_);
    if (hintVisible_ && !hintTapped_) {
      hintTapped_ = true;
      send = true;
    }
  }
  if (send && opts_.activity) opts_.activity("stability_hint_tapped", "keep_connected", "", "");
}

void KeepConnected::Cancel() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    hintVisible_ = false;
    stableSince_ = base::Time();
    cancel = cancel_;
  }
  if (cancel) cancel();
}

bool KeepConnected::OpenStall(const base::Time& at) {
  std::lock_guard lock(mu_);
  if (!stallSince_.IsZero()) return false;
  stallSince_ = at.IsZero() ? now() : at;
  return true;
}

base::Time KeepConnected::StallStartedAt() {
  std::lock_guard lock(mu_);
  return stallSince_.IsZero() ? now() : stallSince_;
}

bool KeepConnected::StallEpisodeActive(const base::Time& start) {
  std::lock_guard lock(mu_);
  return !stallSince_.IsZero() && stallSince_ == start;
}

base::Time KeepConnected::StallSince() {
  std::lock_guard lock(mu_);
  return stallSince_;
}

void KeepConnected::CloseStall() {
  std::lock_guard lock(mu_);
  stallSince_ = base::Time();
}

void KeepConnected::RestoreStall(const base::Time& start) {
  std::lock_guard lock(mu_);
  stallSince_ = start;
}

KeepConnected::PromptCheck KeepConnected::CheckBlockedPrompt(base::Duration delay) {
  PromptCheck p;
  std::lock_guard lock(mu_);
  if (stallSince_.IsZero()) return p;
  const base::Time t = now();
  if (t.Sub(stallSince_) < delay) return p;
  p.due = true;
  p.stalledMs = millisSince(t, stallSince_);
  if (blockedPromptSince_ != stallSince_) {
    blockedPromptSince_ = stallSince_;
    p.newlyShown = true;
  }
  return p;
}

void KeepConnected::recordRecoveredLocked(const std::unique_lock<std::mutex>&, RecoveryOutcome result) {
  const std::optional<std::string> ladder = opts_.ladderConnectedMethod ? opts_.ladderConnectedMethod() : std::nullopt;
  std::string method;
  if (!ladder) {
    method = result == RecoveryOutcome::kSwitched ? "auto_switch" : "same_tunnel";
  } else {
    method = result == RecoveryOutcome::kSameNode ? "same_node" : *ladder;
  }
  const int64_t ms = millisSince(now(), stallSince_);
  stallSince_ = base::Time();
  const json::Value fields{{"recovery_ms", ms}, {"method", method}};
  auto current = [this] { return opts_.activeConnection ? opts_.activeConnection() : std::nullopt; };
  if (opts_.recordStability) {
    go([this, fields, current] { opts_.recordStability("connection_recovered", current(), fields); });
  }
  if (opts_.trackStability) {
    go([this, fields, current] { opts_.trackStability("connection_recovered", current(), fields); });
  }
  if (opts_.recordStability) {
    go([this] { opts_.recordStability("reasserting_cleared", std::nullopt, json::Value::object()); });
  }
}

void KeepConnected::RecordRecovered(RecoveryOutcome result) {
  std::unique_lock lock(mu_);
  recordRecoveredLocked(lock, result);
}

void KeepConnected::NoteManualSwitch(const std::string& nodeID) {
  std::unique_lock lock(mu_);
  switchNoticeNode_ = nodeID;
  recordRecoveredLocked(lock, RecoveryOutcome::kSwitched);
}

void KeepConnected::RecordAutomaticSwitches(int64_t count) {
  if (count <= 0) return;
  std::lock_guard lock(mu_);
  if (switching_) return;
  count_ += count;
  stableSince_ = now();
  hintVisible_ = false;
}

void KeepConnected::CountSwitched(uint64_t generation) {
  std::lock_guard lock(mu_);
  ++count_;
  stableSince_ = now();
  finishedGeneration_ = generation;
}

bool KeepConnected::SwitchRunning() {
  std::lock_guard lock(mu_);
  return switching_;
}

bool KeepConnected::Cancelled() {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void KeepConnected::SetSwitchCancel(base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
}

void KeepConnected::ClearSwitchCancel() {
  std::lock_guard lock(mu_);
  cancel_ = nullptr;
}

void KeepConnected::SetFreeUser(bool free) {
  std::lock_guard lock(mu_);
  freeUser_ = free;
}

bool KeepConnected::FreeUser() {
  std::lock_guard lock(mu_);
  return freeUser_;
}

KeepConnected::Snapshot KeepConnected::Current() {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.generation = generation_;
  s.finishedGeneration = finishedGeneration_;
  s.switchingGeneration = switchingGeneration_;
  s.switching = switching_;
  s.count = count_;
  s.stableSince = stableSince_;
  s.hintVisible = hintVisible_;
  s.hintTapped = hintTapped_;
  s.cancelled = cancelled_;
  return s;
}

bool KeepConnected::Enabled() {
  if (opts_.userDisconnected && opts_.userDisconnected()) return false;
  return opts_.configured && opts_.configured();
}

bool KeepConnected::SameTunnelRecoveryRequired() {
  if (Enabled()) return true;
  const auto active = opts_.activeConnection ? opts_.activeConnection() : std::nullopt;
  return active && active->AutoPool.empty() && !(opts_.connectBlocked && opts_.connectBlocked());
}

bool KeepConnected::MarkStallDetected(const ActiveConnection& record, const base::Time& at) {
  if (!OpenStall(at)) return false;
  int64_t sinceConnect = 0;
  if (!record.StartedAt.IsZero()) {
    sinceConnect = std::chrono::duration_cast<std::chrono::seconds>(now().Sub(record.StartedAt)).count();
  }
  const std::string network = opts_.networkType ? opts_.networkType() : std::string("unknown");
  if (opts_.recordStability) {
    opts_.recordStability("stall_confirmed", record,
                          json::Value{{"network_type", network}, {"since_connect", sinceConnect}});
  }
  if (opts_.trackStability) {
    opts_.trackStability("connection_stall_detected", record,
                         json::Value{{"network_type", network},
                                     {"mode", record.AutoPool.empty() ? "manual" : "auto"},
                                     {"since_connect_s", sinceConnect}});
  }
  return true;
}

bool KeepConnected::BlockedSwitchPromptVisible(base::Duration delay) {
  const auto active = opts_.activeConnection ? opts_.activeConnection() : std::nullopt;
  // The Linux network source never reports the device offline.
  if (!active || !(opts_.killSwitchOn && opts_.killSwitchOn())) return false;
  const PromptCheck p = CheckBlockedPrompt(delay);
  if (p.newlyShown && opts_.recordStability) {
    opts_.recordStability("blocked_switch_prompt_shown", *active, json::Value{{"stalled_ms", p.stalledMs}});
  }
  return p.due;
}

}  // namespace tavro::desktop
