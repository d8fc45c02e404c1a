// Keep-connected recovery as the client follows it: every status reply of the
// daemon is digested here (whoever polled it), each recovery generation acts
// once (a start, a result, a switch request), the stall episode's start is
// kept, and the recovery status members and the stability hint are derived.
// App owns one and plugs the rest of the client in through the hooks below.
//
// Its mutex is recoveryMu: taken after the disconnect-replay lock, never with
// the disconnect-queue lock, and before the recovery ladder's lock (the
// ladder hook runs with it held). No daemon or service call is made under it;
// the hint file is read and written under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "base/wire_enum.h"
#include "desktop/stores/active_connection_records.h"
#include "ipc/records.h"
#include "desktop/records/recovery_records.h"

namespace tavro::desktop {


// How the daemon's recovery of a stalled tunnel ended. The daemon may add
// outcomes: one the table lacks is kept as kUnknown with its text.
enum class RecoveryOutcome { kUnknown, kSameNode, kSwitched, kFailed, kCancelled };
inline constexpr base::WireName<RecoveryOutcome> kRecoveryOutcomeNames[] = {
    {RecoveryOutcome::kSameNode, "same_node"},
    {RecoveryOutcome::kSwitched, "switched"},
    {RecoveryOutcome::kFailed, "failed"},
    {RecoveryOutcome::kCancelled, "cancelled"},
};
constexpr auto WireNames(RecoveryOutcome) {
  return std::span(kRecoveryOutcomeNames);
}
using RecoveryOutcomeValue = base::OpenEnum<RecoveryOutcome>;
// The outcome a daemon status reports (an empty text when it reports none).
inline RecoveryOutcomeValue RecoveryOutcomeOf(const ipc::StatusResult& status) {
  return RecoveryOutcomeValue::FromText(status.recovery_result);
}

// One of the daemon's recovery diagnostics is the system's cancellation.
bool ServiceTeardownRecorded(const ipc::StatusResult& status);
// "free_shared" for a connection of that category, else "independent".
std::string RecoveryVariant(const std::optional<ActiveConnection>& connection);

struct KeepConnectedOptions {
  base::Clock* clock = &base::SystemClock();
  // "stability-hint-day" in the data folder.
  std::string hintDayPath;
  // The client identity's product word.
  std::string product = "tavro";

  std::function<std::optional<ActiveConnection>()> activeConnection;
  // The reply belongs to the current tunnel attempt.
  std::function<bool(const ipc::StatusResult&)> statusMatchesAttempt;
  // A daemon-confirmed stall seen in a reply that no episode asked for.
  std::function<void(const ipc::StatusResult&)> noteServiceStall;
  std::function<bool()> userDisconnected;
  // Keep-connected is on in the settings and in the remote configuration,
  // and the configuration does not block connecting.
  std::function<bool()> configured;
  // The remote configuration blocks connecting.
  std::function<bool()> connectBlocked;
  // The kill switch is on in the settings (false when they cannot be read).
  std::function<bool()> killSwitchOn;
  // The device network's type as the reports name it ("unknown" without one).
  std::function<std::string()> networkType;
  // A support-log line written only while diagnostic logs are on.
  std::function<void(const std::string&)> diagnosticLog;
  // Starts fn on a background task of its own; absent: fn runs at once.
  std::function<void(std::function<void()>)> background;
  // The best-effort activity post (event, trigger, result, variant).
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)> activity;
  // Ends a running recovery-ladder run as connected and gives its method;
  // none without a run. Runs with recoveryMu held.
  std::function<std::optional<std::string>()> ladderConnectedMethod;
  // The ladder's status record; none without a run.
  std::function<std::optional<RecoveryLadderView>()> ladderStatus;
  // The removed-service episode has started (it owns the connection then).
  std::function<bool()> removedServiceStarted;
  // A journal stability event and an analytics event for a connection.
  StabilityEventHook recordStability;
  StabilityEventHook trackStability;

  // The actions a reply can call for.
  std::function<void(const ipc::StatusResult&)> finishExhaustedRecovery;
  std::function<void(const ipc::StatusResult&)> finishServiceTeardown;
  // The daemon-requested recovery switch; true when the daemon claimed it.
  std::function<bool(const ipc::StatusResult&)> switchRecovery;
};

class KeepConnected {
 public:
  explicit KeepConnected(KeepConnectedOptions opts);
  KeepConnected(const KeepConnected&) = delete;
  KeepConnected& operator=(const KeepConnected&) = delete;

  // Keep-connected applies: configured and the user has not disconnected.
  bool Enabled();
  // The daemon must recover the same tunnel: keep-connected applies, or the
  // active connection is a manual one and connecting is not blocked.
  bool SameTunnelRecoveryRequired();

  // Digests one status reply. sync: the actions run on the caller's task
  // (an exhausted recovery always runs on a task of its own). stallStart
  // ties the call to one stall episode: a reply for an episode that is over
  // changes nothing.
  void Observe(bool sync, std::optional<base::Time> stallStart, const ipc::StatusResult& status);

  // The members of the recovery status that this record decides, for a
  // reply the daemon gave. ladderShown: the ladder record is reported.
  struct Reading {
    bool recovering = false;
    bool failed = false;
    std::string switchedNodeId;  // reported once per manual switch
    bool stabilityHintVisible = false;
  };
  Reading Read(const ipc::StatusResult& status, bool ladderShown, bool keepConnectedEnabled);
  // Ends a ladder run left open after the tunnel came back by itself, unless
  // a stall episode, a switch or a removed-service episode still owns it.
  void CloseIdleLadderRun();
  std::optional<RecoveryLadderView> LadderStatus();
  // Marks the shown hint as tapped (its report is sent once, before return).
  void MarkHintTapped();
  // Cancels keep-connected recovery until the daemon starts a new
  // generation, and ends a running recovery switch.
  void Cancel();

  // ---- The stall episode ----
  // Opens the episode at `at` (zero: now); false when one is open already.
  bool OpenStall(const base::Time& at);
  // The episode's start, or now when none is open.
  base::Time StallStartedAt();
  bool StallEpisodeActive(const base::Time& start);
  // The open episode's start; zero when none is open.
  base::Time StallSince();
  void CloseStall();
  // Sets the episode's start (a user's blocked-line switch keeps measuring
  // from the stall's beginning).
  void RestoreStall(const base::Time& start);
  // The blocked-switch prompt: an episode at least `delay` old. newlyShown
  // is true once per episode.
  struct PromptCheck {
    bool due = false;
    bool newlyShown = false;
    int64_t stalledMs = 0;
  };
  PromptCheck CheckBlockedPrompt(base::Duration delay);
  // Opens the episode for a daemon-confirmed stall of `record` at `at` and
  // reports "stall_confirmed"; true only when none was open.
  bool MarkStallDetected(const ActiveConnection& record, const base::Time& at);
  // The blocked-switch prompt is due: a connection with the kill switch on
  // stalled for `delay` (reports "blocked_switch_prompt_shown" once).
  bool BlockedSwitchPromptVisible(base::Duration delay);

  // ---- Recoveries ----
  // A recovery the client or the daemon completed: ends the ladder run as
  // connected, closes the stall episode and reports "connection_recovered".
  void RecordRecovered(RecoveryOutcome result);
  // A manual stall switch moved to another node: reported once in the
  // status, and counted as switched.
  void NoteManualSwitch(const std::string& nodeID);
  // Automatic node switches of a successful connect run (keep-connected on).
  void RecordAutomaticSwitches(int64_t count);
  // A recovery switch made a new connection for the generation.
  void CountSwitched(uint64_t generation);

  // ---- The recovery switch ----
  bool SwitchRunning();
  bool Cancelled();
  void SetSwitchCancel(base::CancelFunc cancel);
  void ClearSwitchCancel();

  void SetFreeUser(bool free);
  bool FreeUser();

  // For tests and diagnostics.
  struct Snapshot {
    uint64_t generation = 0;
    uint64_t finishedGeneration = 0;
    uint64_t switchingGeneration = 0;
    bool switching = false;
    int64_t count = 0;
    base::Time stableSince;
    bool hintVisible = false;
    bool hintTapped = false;
    bool cancelled = false;
  };
  Snapshot Current();

 private:
  base::Time now() const;
  void go(std::function<void()> fn);
  void recordRecoveredLocked(const std::unique_lock<std::mutex>& held, RecoveryOutcome result);
  // Runs the daemon-requested switch and then clears what the observer set.
  void runSwitch(const ipc::StatusResult& status);

  KeepConnectedOptions opts_;

  std::mutex mu_;  // recoveryMu
  uint64_t generation_ = 0;
  uint64_t finishedGeneration_ = 0;
  uint64_t switchingGeneration_ = 0;
  bool switching_ = false;
  int64_t count_ = 0;
  base::Time stableSince_;
  bool hintVisible_ = false;
  bool hintTapped_ = false;
  bool cancelled_ = false;
  base::CancelFunc cancel_;
  base::Time stallSince_;
  base::Time blockedPromptSince_;
  std::string switchNoticeNode_;
  bool freeUser_ = false;
};

}  // namespace tavro::desktop
