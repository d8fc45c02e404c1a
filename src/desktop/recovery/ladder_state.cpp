#include "desktop/recovery/ladder_state.h"

#include "access/policy.h"
#include "apirecords/errors.h"
#include "base/strings.h"
#include "desktop/app_error.h"

namespace tavro::desktop {

bool ValidLadderExit(const std::string& type) {
  if (type == "connected" || type == "superseded") return true;
  constexpr std::string_view kIntent = "intent_ended:";
  if (type.size() > kIntent.size() && type.compare(0, kIntent.size(), kIntent) == 0) return true;
  constexpr std::string_view kEscalate = "escalate:";
  if (type.size() <= kEscalate.size() || type.compare(0, kEscalate.size(), kEscalate) != 0) return false;
  const auto level = base::FromWire<LadderLevel>(std::string_view(type).substr(kEscalate.size()));
  return level && *level != LadderLevel::kS0;
}

std::optional<std::string> LadderIntentEndReason(const base::Error& err) {
  if (!err) return std::nullopt;
  const apirecords::APIError* api = base::As<apirecords::APIError>(err);
  if (api && api->StatusCode == 401) return "unauthorized";
  const AppError e = mapError(err);
  static const std::pair<const char*, const char*> kKinds[] = {
      {"no_token", "unauthorized"},
      {"login_required", "unauthorized"},
      {"session_invalid", "unauthorized"},
      {"maintenance", "maintenance"},
      {"access_denied", "access_denied"},
      {"upgrade_required", "access_denied"},
      {"forced_update", "forced_update"},
      {"traffic_exceeded", "traffic_exceeded"},
      {"sandbox_permission", "sandbox_permission"},
      {"device_limit_exceeded", "device_limit"},
  };
  for (const auto& [kind, reason] : kKinds) {
    if (e.Kind == kind) return std::string(reason);
  }
  if (api && api->StatusCode == 403) return "forbidden";
  return std::nullopt;
}

std::vector<RegionCandidate> LadderSectionFallback(const std::vector<access::Section>& sections,
                                                   const CandidateEligible& eligible,
                                                   const std::set<std::string>& excluded, int limit,
                                                   const apirecords::GroupedServer& origin) {
  std::vector<RegionCandidate> out;
  const std::string originID = access::NodeID(origin);
  const access::Section* section = ladderSectionOf(sections, originID);
  if (!section || limit <= 0) return out;
  for (const auto& s : section->Servers) {
    if (static_cast<int>(out.size()) >= limit) break;
    const std::string id = access::NodeID(s);
    if (id.empty() || id == originID || excluded.count(id) || access::IsWireGuardServer(s)) continue;
    if (eligible && !eligible(s)) continue;
    out.push_back(RegionCandidate{s, "list_order"});
  }
  return out;
}

void LadderWake::Put() {
  base::CancelFunc waiter;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    waiter = waiter_;
  }
  if (waiter) waiter();
}

bool LadderWake::Take() {
  std::lock_guard lock(mu_);
  const bool had = pending_;
  pending_ = false;
  return had;
}

bool LadderWake::SetWaiter(base::CancelFunc waiter) {
  std::lock_guard lock(mu_);
  waiter_ = std::move(waiter);
  return pending_;
}

void LadderState::SetIntent(const std::string& nodeID, const std::string& pool) {
  {
    std::lock_guard lock(mu_);
    intent_ = LadderIntent{std::string(base::TrimSpace(nodeID)), std::string(base::TrimSpace(pool))};
  }
  intentSet_.notify_all();
}

bool LadderState::AwaitIntent(const base::Context& ctx) {
  // Registered before the lock is taken: a context that has ended already
  // runs the callback at once.
  base::DoneRegistration ended = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    intentSet_.notify_all();
  });
  std::unique_lock lock(mu_);
  intentSet_.wait(lock, [&] { return intent_.has_value() || ctx.Done(); });
  return intent_.has_value() && !ctx.Done();
}

std::optional<LadderIntent> LadderState::IntentSnapshot() const {
  std::lock_guard lock(mu_);
  return intent_;
}

LadderState::Ended LadderState::EndIntent() {
  std::lock_guard lock(mu_);
  Ended out;
  out.intentPresent = intent_.has_value();
  intent_.reset();
  unguardedSince_.reset();
  out.run = std::move(run_);
  run_.reset();
  if (out.run && out.run->cancel) out.run->cancel();
  return out;
}

LadderState::Begun LadderState::Begin(LadderTrigger trigger, const std::string& origin, const std::string& pool,
                                      LadderLevel level, base::SteadyTime start) {
  std::lock_guard lock(mu_);
  if (run_) return Begun{run_->ID, false};
  LadderRun r;
  r.ID = ++nextID_;
  r.Trigger = trigger;
  r.Origin = origin;
  r.Pool = pool;
  r.Level = level;
  r.StartedAt = start;
  r.Round = 0;
  if (!origin.empty()) r.tried.insert(origin);
  run_ = std::move(r);
  if (!intent_ && !origin.empty()) {
    intent_ = LadderIntent{std::string(base::TrimSpace(origin)), std::string(base::TrimSpace(pool))};
  }
  unguardedSince_.reset();
  return Begun{run_->ID, true};
}

std::optional<LadderRunSnapshot> LadderState::Snapshot() const {
  std::lock_guard lock(mu_);
  if (!run_) return std::nullopt;
  return static_cast<const LadderRunSnapshot&>(*run_);
}

LadderState::LevelChange LadderState::SetLevel(uint64_t id, LadderLevel level) {
  std::lock_guard lock(mu_);
  if (!run_ || id == 0 || run_->ID != id) return LevelChange{};
  LevelChange out{run_->Level, true};
  if (LadderLevelRank(level) > LadderLevelRank(run_->Level)) run_->Level = level;
  return out;
}

void LadderState::MarkTried(uint64_t id, const std::string& nodeID) {
  std::lock_guard lock(mu_);
  if (run_ && id != 0 && run_->ID == id && !nodeID.empty()) run_->tried.insert(nodeID);
}

std::set<std::string> LadderState::TriedSet(uint64_t id) const {
  std::lock_guard lock(mu_);
  if (!run_ || id == 0 || run_->ID != id) return {};
  return run_->tried;
}

void LadderState::ResetTried(uint64_t id) {
  std::lock_guard lock(mu_);
  if (run_ && id != 0 && run_->ID == id) run_->tried.clear();
}

void LadderState::SetRetry(uint64_t id, int round, std::optional<base::SteadyTime> next) {
  std::lock_guard lock(mu_);
  if (!run_ || id == 0 || run_->ID != id) return;
  run_->Round = round;
  run_->NextRetryAt = next;
}

std::shared_ptr<LadderWake> LadderState::Attach(uint64_t id, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  if (!run_ || id == 0 || run_->ID != id) return nullptr;
  run_->cancel = std::move(cancel);
  run_->retryNow = std::make_shared<LadderWake>();
  return run_->retryNow;
}

bool LadderState::RequestRetryNow() {
  std::shared_ptr<LadderWake> wake;
  {
    std::lock_guard lock(mu_);
    if (!run_ || run_->Level != LadderLevel::kS3 || !run_->retryNow) return false;
    wake = run_->retryNow;
  }
  // The queue has its own lock; the token is put without waiting.
  wake->Put();
  return true;
}

std::optional<LadderRun> LadderState::Finish(uint64_t id) {
  std::lock_guard lock(mu_);
  if (!run_ || (id != 0 && run_->ID != id)) return std::nullopt;
  std::optional<LadderRun> out = std::move(run_);
  run_.reset();
  unguardedSince_.reset();
  if (out->cancel) out->cancel();
  return out;
}

bool LadderState::Reattach(std::optional<LadderRun> run) {
  std::lock_guard lock(mu_);
  if (!run || run_) return false;
  run->cancel = nullptr;
  run->retryNow = nullptr;
  if (!intent_ && !run->Origin.empty()) {
    intent_ = LadderIntent{std::string(base::TrimSpace(run->Origin)), std::string(base::TrimSpace(run->Pool))};
  }
  run_ = std::move(run);
  unguardedSince_.reset();
  return true;
}

bool LadderState::WatchdogDue(bool unguarded, base::SteadyTime now) {
  std::lock_guard lock(mu_);
  if (!unguarded || !intent_ || run_) {
    unguardedSince_.reset();
    return false;
  }
  if (!unguardedSince_) {
    unguardedSince_ = now;
    return false;
  }
  if (now - *unguardedSince_ < kWatchdogThreshold) return false;
  unguardedSince_.reset();
  return true;
}

}  // namespace tavro::desktop
