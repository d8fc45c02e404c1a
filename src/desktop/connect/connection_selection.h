// ConnectionSelection: how the user's connects choose their node. It keeps
// the mode ("auto" or "manual") and the manual node in
// "connection-mode.json", says whether automatic selection is usable, counts
// failed manual connects and offers, once per run, the prompt to switch to
// automatic selection, and takes the user's answer to it.
//
// Locks: none of its own. The connection mode's memory (ManualChoice) is
// guarded by the connection runs' autoMu, which withManualChoice takes; the
// mode file is read and written under it. Inside it the hooks may take the
// server list's snapshot lock, the recovery ladder's lock and the progress
// board's lock (all after autoMu in the App's lock order); the prompt's
// activity posts and the automatic run start outside it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/run_records.h"
#include "desktop/servers/server_snapshot.h"

namespace tavro::desktop {

struct ConnectionSelectionOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The data folder; the mode file is "connection-mode.json" in it.
  std::string dataDir;
  // Runs fn under autoMu with the mode's memory; absent: a memory of its own
  // (tests).
  std::function<void(const std::function<void(ManualChoice&)>&)> withManualChoice;
  // The remote configuration turns automatic selection on.
  std::function<bool()> autoSelectEnabled;
  // The published server list snapshot (none before the first).
  std::function<std::shared_ptr<const ServerSnapshot>()> published;
  // A recovery-ladder run is active.
  std::function<bool()> ladderRunActive;
  // Shows or hides the prompt in the connect progress.
  std::function<void(bool shown)> showPrompt;
  // One activity post to the service, and a start of one in the background.
  std::function<void(const std::string& event, const std::string& trigger, const std::string& result,
                     const std::string& variant)>
      activity;
  std::function<void(std::function<void()> task)> background;
  // The automatic run an accepted prompt starts (trigger "failure_prompt").
  std::function<base::Result<json::Value>(const base::Context&, const std::string& trigger)> connectAuto;
  // The "setting_change" analytics event.
  std::function<void(const std::string& event, const json::Value& properties)> trackEvent;
};

class ConnectionSelection {
 public:
  explicit ConnectionSelection(ConnectionSelectionOptions opts);
  ConnectionSelection(const ConnectionSelection&) = delete;
  ConnectionSelection& operator=(const ConnectionSelection&) = delete;

  // ---- The page's methods.
  // Never fails.
  ConnectionModeOutput Get();
  // mode: "auto" or "manual" (anything else is a validation error).
  base::Error Set(const std::string& mode, const std::string& nodeID);
  // The user's answer to the auto-select prompt: the automatic run's result
  // when accepted; when declined, an empty record and no prompt for a day.
  base::Result<json::Value> RespondPrompt(const base::Context& ctx, bool accept);

  // ---- The connect roads'.
  // Automatic selection is usable: the remote flag is on and the snapshot
  // carries a well-formed plan.
  bool AutoAvailable(const ServerSnapshot& snapshot) const;
  // Keeps the mode (a manual one needs a node; a free shared node is never
  // written to the file) and ends the failure count when it is "auto".
  base::Error Apply(ConnectMode mode, const std::string& nodeID);
  // The outcome of one manual connect run (no error: it succeeded); the
  // second counted failure in a row may show the prompt.
  void ManualResult(const base::Context& ctx, const base::Error& err);

  // ---- The mode file.
  // The file as it stands; an unreadable one (or one that begins with a
  // byte-order mark) reads as "auto".
  ConnectionModeFile Load() const;
  base::Error Save(ConnectMode mode, const std::string& nodeID, const base::Time& suppressUntil) const;
  std::string Path() const;

 private:
  void withChoice(const std::function<void(ManualChoice&)>& fn);
  std::shared_ptr<const ServerSnapshot> published() const;
  // Under autoMu: whether the failures so far call for the prompt now.
  bool promptDue(const ManualChoice& m, const ServerSnapshot* snapshot) const;
  void activity(const std::string& event, const std::string& result, const std::string& pool) const;

  const ConnectionSelectionOptions opts_;
  std::mutex ownMu_;  // guards ownChoice_ when no withManualChoice hook is given
  ManualChoice ownChoice_;
};

}  // namespace tavro::desktop
