// The recovery ladder's closed sets: its levels, which widen the search step
// by step, and the triggers that begin a run. Their texts appear only in the
// journal, analytics and the recovery status.
#pragma once

#include <span>
#include <string>

#include "base/wire_enum.h"

namespace tavro::desktop {

// "S0" the same node, "S1" other nodes of its region, "S2" the automatic pool
// or its section, "S3" the timed retry loop. Declared in rank order.
enum class LadderLevel { kS0, kS1, kS2, kS3 };
inline constexpr base::WireName<LadderLevel> kLadderLevelNames[] = {
    {LadderLevel::kS0, "S0"}, {LadderLevel::kS1, "S1"}, {LadderLevel::kS2, "S2"}, {LadderLevel::kS3, "S3"}};
constexpr auto WireNames(LadderLevel) { return std::span(kLadderLevelNames); }

// 0 for "S0" ... 3 for "S3".
constexpr int LadderLevelRank(LadderLevel level) { return static_cast<int>(level); }

// What began a ladder run.
enum class LadderTrigger { kInitialConnect, kInSessionStall, kServiceExhausted, kBlockedSwitchTap, kWatchdog };
inline constexpr base::WireName<LadderTrigger> kLadderTriggerNames[] = {
    {LadderTrigger::kInitialConnect, "initial_connect"},
    {LadderTrigger::kInSessionStall, "in_session_stall"},
    {LadderTrigger::kServiceExhausted, "service_exhausted"},
    {LadderTrigger::kBlockedSwitchTap, "blocked_switch_tap"},
    {LadderTrigger::kWatchdog, "watchdog"}};
constexpr auto WireNames(LadderTrigger) { return std::span(kLadderTriggerNames); }

inline std::string LadderText(LadderLevel level) { return std::string(base::ToWire(level)); }
inline std::string LadderText(LadderTrigger trigger) { return std::string(base::ToWire(trigger)); }

}  // namespace tavro::desktop
