// Automatic selection over the service's pool plan: the context mark of an
// attempt inside the pool and the bounds every plan is held to before a run
// uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/context.h"
#include "base/wire_enum.h"

namespace tavro::desktop {

// What started an automatic run: the user's pick from the list, the answer
// to the failure prompt, or an automatic reconnect on the original pool.
enum class AutoSelectTrigger { kList, kFailurePrompt, kAutoReconnect };
inline constexpr base::WireName<AutoSelectTrigger> kAutoSelectTriggerNames[] = {
    {AutoSelectTrigger::kList, "list"},
    {AutoSelectTrigger::kFailurePrompt, "failure_prompt"},
    {AutoSelectTrigger::kAutoReconnect, "auto_reconnect"},
};
constexpr auto WireNames(AutoSelectTrigger) {
  return std::span(kAutoSelectTriggerNames);
}

// Set (true) on the context of every attempt that runs inside the pool.
inline constexpr base::ContextKey<bool> autoSelectModeKey{"autoSelectMode"};

// The plan comes from the service, and its numbers decide how many threads
// and sockets a run opens and how long it holds the connect-run lock; a run
// never goes beyond these, whatever the plan says.
struct AutoSelectBounds {
  // Pre-probes started at once (one thread and one socket each).
  static constexpr int64_t kMaxParallelProbes = 8;
  static constexpr int64_t kMaxProbeTimeoutMs = 10'000;
  // The whole run, so the connect-run lock is never held longer than this.
  static constexpr int64_t kMaxTotalBudgetMs = 120'000;
  // One attempt: a tunnel start bound and two probe rounds fit well inside.
  static constexpr int64_t kMaxAttemptTimeoutMs = 60'000;
  // Candidates read from one plan.
  static constexpr size_t kMaxCandidates = 64;
};

// How long the follow-up of a run that left the daemon's clean-up unfinished
// waits for it to settle. It runs as a control task (cancelled at shutdown)
// with this deadline of its own instead of the 15 s of other control tasks:
// a daemon clean-up that takes longer than 15 s is exactly the case the
// follow-up exists for, and cutting it short would leave the progress at
// "connecting" while the daemon is long idle.
inline constexpr std::chrono::seconds kAutoCleanupFollowUp{120};

}  // namespace tavro::desktop
