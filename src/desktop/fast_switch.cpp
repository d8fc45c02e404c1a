// Initial fast switch: while the first probe of a connect that a person waits
// for runs, the daemon's status is read every 500 ms; evidence of a dead node
// cuts the probe short so that the sequence tries the next candidate early.
#include "desktop/fast_switch.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "access/policy.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect_candidates.h"
#include "desktop/connect_failure.h"

namespace tavro::desktop {

base::Error InitialFastSwitchError(const std::string& stage, base::Duration elapsed) {
  return base::MakeError("initial fast switch: " + stage, {ErrTunnelProbeFailed}, InitialFastSwitch{stage, elapsed});
}

bool ConnectRoad::initialFastSwitchApplies(access::Category category, base::Duration budget) {
  // The auto-select pool always runs with a budget, so the budget test also
  // keeps pool attempts on the ordinary probe.
  if (category == access::Category::kFreeShared) return false;
  return budget <= base::Duration{0};
}

std::string ConnectRoad::deadNodeEvidence(const base::Context& ctx) {
  if (!o_.daemonStatus) return "";
  auto [statusCtx, cancelStatus] = base::WithTimeout(ctx, kFastEvidenceStatusWait, *o_.clock);
  auto status = o_.daemonStatus(statusCtx);
  cancelStatus();
  if (!status || status->attempt_id.empty()) return "";
  if (!o_.statusMatchesAttempt || !o_.statusMatchesAttempt(*status)) return "";
  const bool carried = !status->last_payload_at.empty() || !status->last_probe_ok_at.empty();
  const std::string& failure = status->core_failure;
  if (carried || (failure != "reality_handshake_failed" && failure != "tcp_timeout")) return "";
  return failure;
}

ConnectRoad::FastEvidenceProbe ConnectRoad::probeWithFastEvidence(const base::Context& ctx,
                                                                  base::SteadyTime tunnelStart) {
  auto [probeCtx, cancelProbe] = base::WithCancel(ctx);
  base::ScopedCancel cancelOnReturn(cancelProbe);

  // The probe's one result, handed over exactly once.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<reachability::Result> result;
  };
  auto slot = std::make_shared<Slot>();
  std::jthread probe([this, slot, probeCtx = probeCtx] {
    auto r = Probe(probeCtx, false);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  auto waitResult = [&] {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->result.has_value(); });
    return std::move(*slot->result);
  };

  const base::SteadyTime deadline = tunnelStart + kFastEvidenceWindow;
  for (;;) {
    base::SteadyTime nextTick = o_.clock->Steady() + kFastEvidenceTick;
    // Wait for the result or the tick, whichever is first.
    for (;;) {
      {
        std::lock_guard lock(slot->mu);
        if (slot->result) return FastEvidenceProbe{std::move(*slot->result), "", base::Duration{0}};
      }
      const auto left = nextTick - o_.clock->Steady();
      if (left <= base::Duration{0}) break;
      // Short real-time slices keep the result seen at once; the tick is
      // measured on the road's clock.
      std::unique_lock lock(slot->mu);
      slot->cv.wait_for(lock, std::min<base::Duration>(left, std::chrono::milliseconds(20)),
                        [&] { return slot->result.has_value(); });
    }
    if (o_.clock->Steady() >= deadline) return FastEvidenceProbe{waitResult(), "", base::Duration{0}};
    if (ctx.Done()) continue;  // the probe ends with the context
    const std::string failure = deadNodeEvidence(ctx);
    if (failure.empty()) continue;
    const base::Duration delay = o_.clock->Steady() - tunnelStart;
    cancelProbe();
    auto r = waitResult();
    if (r.passed) return FastEvidenceProbe{std::move(r), "", base::Duration{0}};
    return FastEvidenceProbe{std::move(r), failure, delay};
  }
}

void ConnectRoad::recordInitialFastSwitch(const base::Context& ctx, const base::Error& err, const std::string& nodeID,
                                          size_t index, const std::vector<apirecords::GroupedServer>& candidates) {
  const auto* fs = base::As<InitialFastSwitch>(err);
  if (!fs || !o_.journal) return;
  std::string target;
  std::string source = "none";
  if (index + 1 < candidates.size()) {
    target = access::NodeID(candidates[index + 1]);
    const auto trace = ladderTraceOf(ctx);
    source = trace ? trace->sourceOf(target) : "list_order";
  }
  logging::Record r;
  r.Level = "info";
  r.Cat = "connect";
  r.Event = "initial_fast_switch";
  r.NodeID = nodeID;
  r.Fields = json::Value{{"origin_node", nodeID},
                         {"evidence", fs->Stage},
                         {"confirm_ms", std::chrono::duration_cast<std::chrono::milliseconds>(fs->Elapsed).count()},
                         {"target_node", target},
                         {"source", source}};
  o_.journal(r);
}

}  // namespace tavro::desktop
