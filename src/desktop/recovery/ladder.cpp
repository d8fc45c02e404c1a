#include "desktop/recovery/ladder.h"

#include <algorithm>
#include <chrono>

#include "access/policy.h"
#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/connect_failure.h"

namespace tavro::desktop {

const base::Error ErrLadderNoCandidate = base::Error::New("recovery ladder: no candidate at this level");

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDelays[] = {30s, 60s, 120s, 300s};

int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

const apirecords::GroupedServer* findNode(const ServerSnapshot& snap, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const auto& s : snap.response.Servers) {
    if (access::NodeID(s) == id) return &s;
  }
  return nullptr;
}

std::string categoryOf(const apirecords::GroupedServer& s) { return std::string(base::ToWire(access::CategoryOf(s))); }

// A network-awaiting failure: network code "N1" or "N2".
bool networkAwaiting(const base::Error& err) {
  const AppError e = mapError(err);
  return e.NetworkCode == "N1" || e.NetworkCode == "N2";
}

// The policy reason of an error that ends the intent.
DisconnectReason policyReasonOf(const base::Error& err) {
  const apirecords::APIError* a = base::As<apirecords::APIError>(err);
  if (a && a->StatusCode == 401) return DisconnectReason::kSessionExpired;
  if (mapError(err).Kind == "traffic_exceeded") return DisconnectReason::kQuotaExceeded;
  return DisconnectReason::kOther;
}

std::vector<apirecords::GroupedServer> serversOf(const std::vector<RegionCandidate>& candidates,
                                          std::map<std::string, std::string>& sources) {
  std::vector<apirecords::GroupedServer> out;
  for (const auto& c : candidates) {
    sources[access::NodeID(c.server)] = c.source;
    out.push_back(c.server);
  }
  return out;
}

}  // namespace

RecoveryLadder::RecoveryLadder(RecoveryLadderOptions options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = &base::SystemClock();
}

RecoveryLadder::~RecoveryLadder() { Shutdown(); }

void RecoveryLadder::Shutdown() { loops_.Shutdown(); }

void RecoveryLadder::log(const std::string& event, json::Value fields) const {
  if (o_.journal) o_.journal(event, std::move(fields));
}

LadderSnapshot RecoveryLadder::Snapshot() const {
  LadderSnapshot out;
  if (auto run = state_.Snapshot()) {
    out.present = true;
    out.run = *run;
  }
  out.intent = state_.IntentSnapshot();
  return out;
}

std::optional<LadderStatusOutput> RecoveryLadder::StatusOutput(base::SteadyTime now) const {
  auto run = state_.Snapshot();
  if (!run) return std::nullopt;
  LadderStatusOutput out;
  out.Level = run->Level;
  if (run->Level == LadderLevel::kS3 && run->NextRetryAt && *run->NextRetryAt > now) {
    const auto left = *run->NextRetryAt - now;
    out.NextRetrySeconds = std::chrono::duration_cast<std::chrono::seconds>(left + 1s - 1ns).count();
  }
  return out;
}

base::Error RecoveryLadder::RetryNow() {
  if (state_.RequestRetryNow()) return {};
  AppError e;
  e.Kind = "service_unavailable";
  e.Message = "no recovery retry pending";
  return e.AsError();
}

LadderState::Begun RecoveryLadder::Begin(LadderTrigger trigger, LadderLevel level, const LadderOrigin& origin) {
  const auto begun = state_.Begin(trigger, origin.NodeID, origin.AutoPool, level, o_.clock->Steady());
  if (!begun.created) {
    log("ladder_merged", json::Value{{"ladder_id", begun.id}, {"trigger", LadderText(trigger)}});
    return begun;
  }
  log("ladder_start", json::Value{{"ladder_id", begun.id},
                                  {"trigger", LadderText(trigger)},
                                  {"origin_node", origin.NodeID},
                                  {"mode", origin.AutoPool.empty() ? "manual" : "auto"}});
  log("ladder_level", json::Value{{"ladder_id", begun.id}, {"level", LadderText(level)}});
  return begun;
}

bool RecoveryLadder::Advance(uint64_t id, LadderLevel level) {
  const auto change = state_.SetLevel(id, level);
  if (!change.ok) return false;
  if (LadderLevelRank(level) > LadderLevelRank(change.previous)) {
    log("ladder_exit", json::Value{{"ladder_id", id},
                                   {"level", LadderText(change.previous)},
                                   {"type", "escalate:" + LadderText(level)}});
    log("ladder_level", json::Value{{"ladder_id", id}, {"level", LadderText(level)}});
  }
  return true;
}

void RecoveryLadder::recordExit(const LadderRun& run, const std::string& type) {
  json::Value f{{"ladder_id", run.ID},
                {"level", LadderText(run.Level)},
                {"type", type},
                {"elapsed_ms", millis(o_.clock->Steady() - run.StartedAt)}};
  if (!ValidLadderExit(type)) f["invalid_exit"] = true;
  log("ladder_exit", std::move(f));
}

std::optional<LadderRun> RecoveryLadder::Finish(uint64_t id, const std::string& exitType) {
  auto run = state_.Finish(id);
  if (run) recordExit(*run, exitType);
  return run;
}

bool RecoveryLadder::Supersede() { return Finish(0, "superseded").has_value(); }

void RecoveryLadder::EndIntent(const std::string& reason) {
  auto ended = state_.EndIntent();
  if (!ended.run) return;
  const std::string r(base::TrimSpace(reason));
  recordExit(*ended.run, "intent_ended:" + (r.empty() ? std::string("other") : r));
}

std::string RecoveryLadder::ConnectedMethod() {
  auto run = Finish(0, "connected");
  if (!run) return "";
  switch (run->Level) {
    case LadderLevel::kS0: return "same_node";
    case LadderLevel::kS1: return "same_region";
    case LadderLevel::kS2: return "auto_select";
    case LadderLevel::kS3: return "retry_loop";
  }
  return "";
}

void RecoveryLadder::TracePick(const std::shared_ptr<LadderTrace>& trace, const std::string& nodeID, size_t index) {
  if (!trace || trace->id == 0 || (trace->initial && index == 0)) return;
  state_.MarkTried(trace->id, nodeID);
  log("candidate_pick", json::Value{{"ladder_id", trace->id}, {"node_id", nodeID}, {"source", trace->sourceOf(nodeID)}});
}

void RecoveryLadder::TraceResult(const std::shared_ptr<LadderTrace>& trace, const std::string& nodeID, size_t index,
                                 const base::Error& err) {
  if (!trace) return;
  if (trace->initial && index == 0) {
    if (trace->id == 0 && err && base::Is(err, ErrTunnelProbeFailed)) {
      trace->id = Begin(LadderTrigger::kInitialConnect, LadderLevel::kS1, trace->origin).id;
    }
    return;
  }
  if (trace->id == 0) return;
  log("candidate_result", json::Value{{"ladder_id", trace->id}, {"node_id", nodeID}, {"result", ResultLabel(err)}});
}

bool RecoveryLadder::Terminal(const base::Context& ctx, const base::Error& err) const {
  if (!err) return false;
  if (LadderIntentEndReason(err)) return true;
  if (networkAwaiting(err)) return true;
  if (base::Is(err, base::ErrCanceled) || ctx.Done()) return true;
  const AppError e = mapError(err);
  return e.Kind == "sandbox_permission" || e.Kind == "cancelled";
}

std::string RecoveryLadder::ResultLabel(const base::Error& err) {
  if (!err) return "connected";
  if (base::Is(err, ErrTunnelProbeFailed) || HasAppErrorKind(err, "probe_failed")) return "probe_failed";
  return "failed";
}

base::Result<ConnectResultOutput> RecoveryLadder::S1(const base::Context& ctx, uint64_t id,
                                                     const ServerSnapshot& snapshot, bool switched,
                                                     const apirecords::GroupedServer& origin) {
  (void)Advance(id, LadderLevel::kS1);
  const auto sections = o_.sections ? o_.sections(snapshot) : snapshot.sections;
  const CandidateEligible eligible = o_.eligible ? o_.eligible(snapshot) : CandidateEligible{};
  const auto candidates = ladderSameRegionCandidates(sections, eligible, state_.TriedSet(id), 2, origin);
  if (candidates.empty()) {
    log("candidate_pick", json::Value{{"ladder_id", id}, {"source", "none"}, {"level", LadderText(LadderLevel::kS1)}});
    return base::Fail(ErrLadderNoCandidate);
  }
  auto trace = std::make_shared<LadderTrace>();
  trace->id = id;
  const auto servers = serversOf(candidates, trace->sources);
  if (!o_.connectSequence) return base::Fail(ErrLadderNoCandidate);
  return o_.connectSequence(base::WithValue(ctx, ladderTraceKey, trace), snapshot, servers, switched);
}

base::Result<ConnectResultOutput> RecoveryLadder::S2(const base::Context& ctx, uint64_t id,
                                                     const ServerSnapshot& snapshot, bool originKnown,
                                                     const std::string& pool, const apirecords::GroupedServer& origin) {
  (void)Advance(id, LadderLevel::kS2);
  std::string p;
  if (originKnown) {
    p = categoryOf(origin) == "free_shared" ? "free_shared" : "independent";
  } else {
    p = pool.empty() ? "independent" : pool;
  }
  const base::Context marked = base::WithValue(ctx, autoSwitchKey, true);
  if (o_.autoAvailable && o_.autoAvailable(snapshot) && o_.planPool && o_.planPool(snapshot) == p && o_.runAutoPool) {
    log("candidate_pick", json::Value{{"ladder_id", id}, {"source", "auto_select"}, {"pool", p}});
    auto r = o_.runAutoPool(marked, p);
    const std::string node = r ? r->NodeID : "";
    state_.MarkTried(id, node);
    log("candidate_result", json::Value{{"ladder_id", id},
                                        {"node_id", node},
                                        {"source", "auto_select"},
                                        {"result", r ? "connected" : "failed"}});
    return r;
  }
  if (originKnown) {
    const auto sections = o_.sections ? o_.sections(snapshot) : snapshot.sections;
    const CandidateEligible eligible = o_.eligible ? o_.eligible(snapshot) : CandidateEligible{};
    const auto candidates = LadderSectionFallback(sections, eligible, state_.TriedSet(id), 2, origin);
    if (!candidates.empty() && o_.connectSequence) {
      auto trace = std::make_shared<LadderTrace>();
      trace->id = id;
      const auto servers = serversOf(candidates, trace->sources);
      return o_.connectSequence(base::WithValue(marked, ladderTraceKey, trace), snapshot, servers, true);
    }
    if (candidates.empty()) log("candidate_pick", json::Value{{"ladder_id", id}, {"source", "none"}, {"level", LadderText(LadderLevel::kS2)}});
  }
  return base::Fail(ErrLadderNoCandidate);
}

void RecoveryLadder::ManualSwitched(const base::Context& ctx, const std::string& origin, const std::string& newNode) {
  const auto run = state_.Snapshot();
  if (o_.manualSwitched) o_.manualSwitched(ctx, origin, newNode);
  // The recovery is over: a run that its recording did not finish ends here,
  // so that it ends exactly once.
  if (run && state_.Snapshot() && state_.Snapshot()->ID == run->ID) (void)Finish(run->ID, "connected");
}

base::Error RecoveryLadder::TriedError(uint64_t id, const base::Error& err) {
  const AppError* e = AsAppError(err);
  if (!e || e->Kind != "probe_failed") return err;
  const auto tried = static_cast<int64_t>(state_.TriedSet(id).size());
  if (e->TriedNodes >= tried) return err;
  AppError raised = *e;
  raised.TriedNodes = tried;
  if (o_.raiseProgressTried) o_.raiseProgressTried(tried);
  return raised.AsError();
}

base::Result<ConnectResultOutput> RecoveryLadder::InitialFailure(const base::Context& ctx,
                                                                 const std::shared_ptr<LadderTrace>& trace,
                                                                 uint64_t epoch, const base::Error& err) {
  const uint64_t id = trace->id;
  if (auto reason = LadderIntentEndReason(err)) {
    EndIntent(*reason);
    return base::Fail(err);
  }
  if (Terminal(ctx, err) && !networkAwaiting(err)) {
    (void)Finish(id, "superseded");
    return base::Fail(err);
  }
  const auto snap = o_.cachedSnapshot ? o_.cachedSnapshot() : nullptr;
  if (!snap) {
    HandoffS3(id, epoch, trace->origin);
    return base::Fail(err);
  }
  const std::string originID = trace->origin.NodeID;
  const apirecords::GroupedServer* found = findNode(*snap, originID);
  if (found && access::IsWireGuardServer(*found)) {
    EndIntent("wireguard_failed");
    return base::Fail(err);
  }
  if (found) {
    trace->origin.Category = categoryOf(*found);
    trace->origin.CountryCode = ladderServerCountry(*found);
  }
  if (networkAwaiting(err)) {
    HandoffS3(id, epoch, trace->origin);
    return base::Fail(err);
  }
  auto r = S2(ctx, id, *snap, found != nullptr, "", found ? *found : apirecords::GroupedServer{});
  if (r) {
    const auto tried = static_cast<int64_t>(state_.TriedSet(id).size());
    if (r->TriedNodes < tried) r->TriedNodes = tried;
    if (!r->NodeID.empty() && r->NodeID != originID) r->Switched = true;
    ManualSwitched(ctx, originID, r->NodeID);
    return r;
  }
  if (auto reason = LadderIntentEndReason(r.error())) {
    EndIntent(*reason);
    return base::Fail(r.error());
  }
  const bool disconnected = o_.userDisconnected && o_.userDisconnected();
  const bool moved = o_.currentEpoch && o_.currentEpoch() != epoch;
  if (ctx.Done() || disconnected || moved) {
    (void)Finish(id, "superseded");
    return base::Fail(err);
  }
  // A level without a candidate says nothing to the person: the connect's
  // own failure stands.
  const base::Error failed = base::Is(r.error(), ErrLadderNoCandidate) ? err : r.error();
  base::Error out = TriedError(id, failed);
  HandoffS3(id, epoch, trace->origin);
  return base::Fail(out);
}

base::Result<ConnectResultOutput> RecoveryLadder::ManualStallSwitch(const base::Context& parent, uint64_t id,
                                                                    const ServerSnapshot& snapshot, bool originChanged,
                                                                    const apirecords::GroupedServer& origin,
                                                                    const ActiveConnection& connection) {
  log("fresh_config_changed", json::Value{{"ladder_id", id}, {"changed", originChanged}});
  const base::Context ctx = base::WithValue(parent, autoSwitchKey, true);
  const std::string originID = access::NodeID(origin);
  if (originChanged) {
    if (o_.recordStability) o_.recordStability("manual_switch_reconfigure_origin", connection);
    log("candidate_pick", json::Value{{"ladder_id", id}, {"node_id", originID}, {"source", "origin"}});
    base::Result<ConnectResultOutput> r = base::Fail(ErrLadderNoCandidate);
    if (o_.connectSequence) r = o_.connectSequence(ctx, snapshot, {origin}, true);
    log("candidate_result",
        json::Value{{"ladder_id", id}, {"node_id", originID}, {"result", ResultLabel(r ? base::Error() : r.error())}});
    if (r || Terminal(ctx, r.error())) return r;
  }
  if (o_.recordFailure) o_.recordFailure(originID);
  auto r = S1(ctx, id, snapshot, true, origin);
  if (r || Terminal(ctx, r.error())) return r;
  return S2(ctx, id, snapshot, true, "", origin);
}

void RecoveryLadder::AutoFailure(const std::string& pool, uint64_t epoch) {
  LadderOrigin origin;
  origin.AutoPool = pool;
  const uint64_t id = Begin(LadderTrigger::kInitialConnect, LadderLevel::kS2, origin).id;
  HandoffS3(id, epoch, origin);
}

void RecoveryLadder::HandoffS3(uint64_t id, uint64_t epoch, const LadderOrigin& origin) {
  (void)Advance(id, LadderLevel::kS3);
  const auto run = state_.Snapshot();
  if (!run || run->ID != id) return;
  startLoop(id, epoch, false, origin);
}

void RecoveryLadder::startLoop(uint64_t id, uint64_t epoch, bool immediate, const LadderOrigin& origin) {
  loops_.Go([this, id, epoch, immediate, origin](const base::Context& group) {
    try {
      runRetryLoop(group, id, epoch, immediate, origin);
    } catch (const std::exception& e) {
      if (o_.diagnosticLog) o_.diagnosticLog(std::string("recovery ladder retry loop failed: ") + e.what());
    }
  });
}

base::Duration RecoveryLadder::delayFor(int round) const {
  const auto timing = o_.timing ? o_.timing() : std::nullopt;
  if (timing && !timing->delays.empty()) {
    const auto& d = timing->delays;
    return d[std::min<size_t>(static_cast<size_t>(std::max(round, 0)), d.size() - 1)];
  }
  return kDelays[std::min<size_t>(static_cast<size_t>(std::max(round, 0)), std::size(kDelays) - 1)];
}

base::Duration RecoveryLadder::slice() const {
  const auto timing = o_.timing ? o_.timing() : std::nullopt;
  if (timing && timing->poll > base::Duration::zero()) return timing->poll;
  return kPoll;
}

bool RecoveryLadder::alive(const base::Context& loop, uint64_t id, uint64_t epoch) {
  if (loop.Done()) return false;
  const auto run = state_.Snapshot();
  if (!run || run->ID != id) return false;
  const bool disconnected = o_.userDisconnected && o_.userDisconnected();
  const bool moved = o_.currentEpoch && o_.currentEpoch() != epoch;
  if (disconnected || moved) {
    (void)Finish(id, "superseded");
    return false;
  }
  return true;
}

RecoveryLadder::WaitOutcome RecoveryLadder::wait(const base::Context& loop, uint64_t id, uint64_t epoch,
                                                 base::Duration d, const std::shared_ptr<LadderWake>& wake) {
  const bool wasUnavailable = o_.networkUnavailable && o_.networkUnavailable();
  const base::SteadyTime end = o_.clock->Steady() + d;
  for (;;) {
    if (!alive(loop, id, epoch)) return {false, false};
    const base::Duration left = end - o_.clock->Steady();
    if (left <= base::Duration::zero()) return {false, true};
    auto [sliceCtx, cancel] = base::WithCancel(loop);
    base::ScopedCancel done(cancel);
    const bool pending = wake->SetWaiter(cancel);
    if (!pending) (void)o_.clock->Sleep(sliceCtx, std::min(slice(), left));
    (void)wake->SetWaiter(nullptr);
    if (wake->Take()) {
      log("ladder_retry_now", json::Value{{"ladder_id", id}});
      return {false, true};
    }
    if (loop.Done()) return {false, false};
    if (wasUnavailable && !(o_.networkUnavailable && o_.networkUnavailable())) {
      log("ladder_network_back", json::Value{{"ladder_id", id}});
      return {true, true};
    }
  }
}

bool RecoveryLadder::waitNetwork(const base::Context& loop, uint64_t id, uint64_t epoch) {
  log("ladder_waiting_network", json::Value{{"ladder_id", id}});
  while (o_.networkUnavailable && o_.networkUnavailable()) {
    if (!alive(loop, id, epoch)) return false;
    if (o_.clock->Sleep(loop, slice())) return false;
  }
  return alive(loop, id, epoch);
}

void RecoveryLadder::runRetryLoop(const base::Context& group, uint64_t id, uint64_t epoch, bool immediate,
                                  LadderOrigin origin) {
  auto [loop, cancel] = base::WithCancel(group);
  base::ScopedCancel done(cancel);
  const auto wake = state_.Attach(id, cancel);
  if (!wake) return;
  int round = 0;
  bool first = immediate;
  bool now = immediate;
  for (;;) {
    const base::Duration delay = delayFor(round);
    const base::Duration waitFor = now ? base::Duration::zero() : delay;
    state_.SetRetry(id, round, o_.clock->Steady() + waitFor);
    if (waitFor > base::Duration::zero()) {
      log("ladder_retry_scheduled", json::Value{{"ladder_id", id}, {"round", round}, {"delay_ms", millis(waitFor)}});
    }
    const WaitOutcome waited = wait(loop, id, epoch, waitFor, wake);
    if (!waited.alive) return;
    if (o_.hasActiveConnection && o_.hasActiveConnection()) {
      (void)Finish(id, "superseded");
      return;
    }
    bool counts = !now && !waited.networkBack;
    if (o_.networkUnavailable && o_.networkUnavailable()) {
      if (!waitNetwork(loop, id, epoch)) return;
      counts = false;
    }
    std::optional<RunLockGuard> guard = o_.tryLockConnectRun ? o_.tryLockConnectRun() : std::nullopt;
    if (guard && guard->Owns()) {
      const bool stop = retryRound(loop, id, epoch, first, origin);
      guard->Release();
      if (stop) return;
      const auto run = state_.Snapshot();
      if (!run || run->ID != id) return;
      state_.ResetTried(id);
      first = false;
      if (counts) ++round;
      now = false;
    } else {
      if (o_.clock->Sleep(loop, slice())) return;
      now = true;
    }
  }
}

bool RecoveryLadder::endIntentAndStop(const base::Error& err) {
  const auto reason = LadderIntentEndReason(err);
  EndIntent(reason ? *reason : "other");
  if (o_.policyStop) o_.policyStop(base::WithoutCancel(base::Background()), policyReasonOf(err));
  return true;
}

bool RecoveryLadder::retryRound(const base::Context& loop, uint64_t id, uint64_t epoch, bool firstRound,
                                const LadderOrigin& origin) {
  auto [deadlined, cancelDeadline] =
      base::WithTimeout(base::WithValue(loop, connectionEpochKey, epoch), kRoundDeadline, *o_.clock);
  base::ScopedCancel deadlineDone(cancelDeadline);
  if (!o_.beginConnectionRun) {
    (void)Finish(id, "superseded");
    return true;
  }
  auto run = o_.beginConnectionRun(deadlined, epoch);
  if (!run) {
    (void)Finish(id, "superseded");
    return true;
  }
  base::ScopedCancel finishRun(run->finish);
  const base::Context& ctx = run->ctx;
  const auto snap0 = state_.Snapshot();
  log("ladder_round", json::Value{{"ladder_id", id}, {"round", snap0 ? snap0->Round : 0}});

  if (std::optional<bool> ended = roundChecks(ctx, id)) return *ended;
  const RoundSnapshot list = roundSnapshot(ctx, id);
  if (!list.snap) return list.endResult;
  const ServerSnapshot& snap = *list.snap;

  const apirecords::GroupedServer* found = findNode(snap, origin.NodeID);
  const base::Context marked = base::WithValue(ctx, autoSwitchKey, true);
  base::Result<ConnectResultOutput> result = base::Fail(ErrLadderNoCandidate);
  if (found && origin.AutoPool.empty()) {
    base::Error refused = o_.authorizeNode ? o_.authorizeNode(ctx, snap, *found) : base::Error();
    if (refused && LadderIntentEndReason(refused)) return endIntentAndStop(refused);
    if (!refused) result = retryOrigin(ctx, marked, id, snap, *found, origin);
  }
  if (!result && firstRound && found && origin.AutoPool.empty() && !Terminal(ctx, result.error())) {
    result = S1(ctx, id, snap, true, *found);
  }
  if (!result && !Terminal(ctx, result.error())) result = retryLastLevel(ctx, marked, id, snap, found, origin);
  return settleRound(loop, ctx, id, epoch, origin, result);
}

std::optional<bool> RecoveryLadder::roundChecks(const base::Context& ctx, uint64_t id) {
  if (o_.healthCheck) {
    if (base::Error e = o_.healthCheck(ctx)) return false;
  }
  if (o_.connectBlocked) {
    if (base::Error e = o_.connectBlocked()) return endIntentAndStop(e);
  }
  if (o_.ensureSession) {
    if (base::Error e = o_.ensureSession(ctx)) {
      if (LadderIntentEndReason(e)) return endIntentAndStop(e);
      return false;
    }
  }
  if (o_.pendingDisconnects && o_.pendingDisconnects() > 0 && o_.replayDisconnects) {
    if (base::Error e = o_.replayDisconnects(ctx); e && o_.pendingDisconnects() > 0) {
      log("ladder_disconnect_pending", json::Value{{"ladder_id", id}});
      return false;
    }
  }
  return std::nullopt;
}

RecoveryLadder::RoundSnapshot RecoveryLadder::roundSnapshot(const base::Context& ctx, uint64_t id) {
  RoundSnapshot list;
  if (!o_.serverSnapshot) return list;
  auto fetched = o_.serverSnapshot(ctx, true);
  if (fetched) {
    list.snap = *fetched;
    return list;
  }
  if (LadderIntentEndReason(fetched.error())) {
    list.endResult = endIntentAndStop(fetched.error());
    return list;
  }
  list.snap = o_.cachedSnapshot ? o_.cachedSnapshot() : nullptr;
  if (list.snap) log("quota_unknown_allowed", json::Value{{"ladder_id", id}, {"query", "grouped"}});
  return list;
}

base::Result<ConnectResultOutput> RecoveryLadder::retryOrigin(const base::Context& ctx, const base::Context& marked,
                                                              uint64_t id, const ServerSnapshot& snap,
                                                              const apirecords::GroupedServer& found,
                                                              const LadderOrigin& origin) {
  if (!origin.Endpoint.empty() && o_.refreshedOriginEndpoint) {
    if (auto changed = o_.refreshedOriginEndpoint(ctx, origin)) {
      log("fresh_config_changed", json::Value{{"ladder_id", id}, {"changed", *changed}});
    }
  }
  log("candidate_pick", json::Value{{"ladder_id", id}, {"node_id", origin.NodeID}, {"source", "origin"}});
  base::Result<ConnectResultOutput> result = base::Fail(ErrLadderNoCandidate);
  if (o_.connectSequence) result = o_.connectSequence(marked, snap, {found}, true);
  log("candidate_result", json::Value{{"ladder_id", id},
                                      {"node_id", origin.NodeID},
                                      {"result", ResultLabel(result ? base::Error() : result.error())}});
  return result;
}

base::Result<ConnectResultOutput> RecoveryLadder::retryLastLevel(const base::Context& ctx,
                                                                 const base::Context& marked, uint64_t id,
                                                                 const ServerSnapshot& snap,
                                                                 const apirecords::GroupedServer* found,
                                                                 const LadderOrigin& origin) {
  if (!origin.AutoPool.empty()) {
    (void)Advance(id, LadderLevel::kS2);
    log("candidate_pick", json::Value{{"ladder_id", id}, {"source", "auto_select"}, {"pool", origin.AutoPool}});
    return o_.runAutoPool ? o_.runAutoPool(marked, origin.AutoPool) : base::Fail(ErrLadderNoCandidate);
  }
  return S2(ctx, id, snap, found != nullptr, origin.Category == "free_shared" ? "free_shared" : "",
            found ? *found : apirecords::GroupedServer{});
}

bool RecoveryLadder::settleRound(const base::Context& loop, const base::Context& ctx, uint64_t id, uint64_t epoch,
                                 const LadderOrigin& origin, const base::Result<ConnectResultOutput>& result) {
  if (!result) {
    if (LadderIntentEndReason(result.error())) return endIntentAndStop(result.error());
    (void)Advance(id, LadderLevel::kS3);
    if (alive(loop, id, epoch)) {
      if (o_.diagnosticLog) o_.diagnosticLog("recovery ladder retry round failed: " + result.error().Text());
      return false;
    }
    return true;
  }
  if (!origin.AutoPool.empty()) {
    if (o_.pooledRecovered) o_.pooledRecovered();
    if (auto r = state_.Snapshot(); r && r->ID == id) (void)Finish(id, "connected");
  } else {
    ManualSwitched(ctx, origin.NodeID, result->NodeID);
  }
  if (o_.recoveryActivity) {
    const std::string category = o_.activeCategory ? o_.activeCategory() : "";
    o_.recoveryActivity(category == "free_shared" ? "free_shared" : "independent");
  }
  return true;
}

void RecoveryLadder::WatchdogTick(base::SteadyTime now) {
  // Without an intent nothing is guarded; the conditions (which try the
  // connect-run lock) are not even looked at.
  const bool unguarded = state_.IntentSnapshot() && o_.unguarded && o_.unguarded();
  if (!state_.WatchdogDue(unguarded, now)) return;
  const auto intent = state_.IntentSnapshot();
  if (!intent) return;
  log("ladder_watchdog_restart",
      json::Value{{"origin_node", intent->NodeID}, {"mode", intent->Pool.empty() ? "manual" : "auto"}});
  LadderOrigin origin;
  origin.NodeID = intent->NodeID;
  origin.AutoPool = intent->Pool;
  const LadderState::Begun begun = Begin(LadderTrigger::kWatchdog, LadderLevel::kS0, origin);
  // A run that another path began meanwhile keeps its own loop.
  if (!begun.created) return;
  const uint64_t epoch = o_.currentEpoch ? o_.currentEpoch() : 0;
  startLoop(begun.id, epoch, true, origin);
}

void RecoveryLadder::Watch(const base::Context& ctx) {
  while (!ctx.Done()) {
    // Without an intent nothing is guarded: the watch sleeps until one is set.
    if (!state_.AwaitIntent(ctx)) return;
    if (o_.clock->Sleep(ctx, kWatchdogTick)) return;
    WatchdogTick(o_.clock->Steady());
  }
}

}  // namespace tavro::desktop
