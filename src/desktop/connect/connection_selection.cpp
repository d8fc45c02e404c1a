/*
 * Keeps the user's choice between automatic and manual node selection, and offers the automatic
 * one after repeated manual failures. The lasting part is a small JSON file and the rest is the
 * ManualChoice in memory; the methods here change both inside withChoice, so that one
 * read-and-save of the file does not overwrite another. ManualResult counts failures and shows the
 * prompt, and RespondPrompt then either applies the automatic mode and connects or puts the next
 * prompt off. A callback given to withChoice must not call a method that enters it again, as the
 * lock is not recursive.
 */
#include "desktop/connect/connection_selection.h"

#include <chrono>

#include "access/policy.h"
#include "base/files.h"
#include "desktop/app_error.h"
#include "desktop/connect_records.h"

namespace tavro::desktop {

namespace {

constexpr auto kPromptSnooze = std::chrono::hours(24);
constexpr const char* kPromptTrigger = "manual_failures";

AppError validation(const std::string& message) {
  AppError e;
  e.Kind = "validation";
  e.Message = message;
  return e;
}

}  // namespace

ConnectionSelection::ConnectionSelection(ConnectionSelectionOptions opts) : opts_(std::move(opts)) {}

std::string ConnectionSelection::Path() const { return opts_.dataDir + "/connection-mode.json"; }

void ConnectionSelection::withChoice(const std::function<void(ManualChoice&)>& fn) {
  if (opts_.withManualChoice) return opts_.withManualChoice(fn);
  std::lock_guard lock(ownMu_);
  fn(ownChoice_);
}

std::shared_ptr<const ServerSnapshot> ConnectionSelection::published() const {
  return opts_.published ? opts_.published() : nullptr;
}

void ConnectionSelection::activity(const std::string& event, const std::string& result, const std::string& pool) const {
  if (opts_.activity) opts_.activity(event, kPromptTrigger, result, pool);
}

bool ConnectionSelection::AutoAvailable(const ServerSnapshot& snapshot) const {
  if (!opts_.autoSelectEnabled || !opts_.autoSelectEnabled()) return false;
  if (!snapshot.response.AutoSelect) return false;
  const apirecords::AutoSelectPlan& p = *snapshot.response.AutoSelect;
  if (p.SchemaVersion != 1 || p.Candidates.empty()) return false;
  if (p.Pool != "independent" && p.Pool != "free_shared") return false;
  // A notice at the very end of the budget is accepted: with a budget of 20000, 20000 passes and
  // 20001 makes the plan unusable.
  if (p.TotalBudgetMs <= 0 || p.SoftNoticeMs <= 0 || p.SoftNoticeMs > p.TotalBudgetMs) return false;
  if (p.PerAttemptTimeoutMs <= 0 || p.MinRemainingToStartMs < 0) return false;
  return p.ParallelProbe.Count > 0 && p.ParallelProbe.TimeoutMs > 0;
}

// The bytes are decoded as they stand: a file that begins with a byte-order
// mark does not decode and reads as the defaults.
ConnectionModeFile ConnectionSelection::Load() const {
  ConnectionModeFile sel;
  auto text = base::ReadFile(Path(), 64 << 10);
  // The JSON parser itself would step over a byte-order mark.
  if (text && !text->starts_with("\xEF\xBB\xBF")) {
    if (auto v = json::Parse(*text)) (void)json::DecodeValue(*v, sel);
  }
  // Anything but manual becomes auto and loses its node, but SuppressUntil is kept, so a snooze
  // still counts in automatic mode.
  if (sel.Mode != ConnectMode::kManual) {
    sel.Mode = ConnectMode::kAuto;
    sel.NodeID.clear();
  }
  return sel;
}

base::Error ConnectionSelection::Save(ConnectMode mode, const std::string& nodeID, const base::Time& suppressUntil) const {
  ConnectionModeFile sel;
  sel.Mode = mode;
  sel.NodeID = nodeID;
  sel.SuppressUntil = suppressUntil;
  if (base::Error e = base::MakeDirs(opts_.dataDir, 0700)) return e;
  return base::WriteFileInPlace(Path(), json::EncodeText(sel), 0600);
}

ConnectionModeOutput ConnectionSelection::Get() {
  ConnectionModeOutput out;
  withChoice([&](ManualChoice& m) {
    ConnectionModeFile sel = Load();
    out.Mode = sel.Mode.Value();
    // The node in memory goes first because Apply stores a free shared node as an empty string;
    // after a restart only that empty string is left.
    out.NodeID = (!m.selectedNode.empty() && sel.Mode == ConnectMode::kManual) ? m.selectedNode : sel.NodeID;
  });
  const auto snapshot = published();
  out.AutoSelectAvailable = snapshot && AutoAvailable(*snapshot);
  return out;
}

base::Error ConnectionSelection::Set(const std::string& mode, const std::string& nodeID) {
  const std::optional<ConnectMode> m = base::FromWire<ConnectMode>(mode);
  if (!m) return validation("invalid connection mode").AsError();
  return Apply(*m, nodeID);
}

base::Error ConnectionSelection::Apply(ConnectMode mode, const std::string& nodeID) {
  auto snapshot = published();
  if (mode == ConnectMode::kManual && nodeID.empty()) return validation("manual selection requires node").AsError();
  // Free-shared nodes are never written to the file.
  std::string stored = nodeID;
  if (snapshot) {
    // A node that is not on the snapshot cannot be classed and is stored as given, as is any
    // manual node when there is no snapshot.
    for (const auto& server : snapshot->response.Servers) {
      if (access::NodeID(server) != nodeID) continue;
      if (access::CategoryOf(server) == access::Category::kFreeShared) stored.clear();
      break;
    }
  }
  base::Error err;
  withChoice([&](ManualChoice& m) {
    ConnectionModeFile sel = Load();
    // Set before the save, so the choice holds in this process even when the file write fails.
    m.selectedNode = nodeID;
    if (mode == ConnectMode::kAuto) {
      stored.clear();
      m.failures = 0;
    }
    err = Save(mode, stored, sel.SuppressUntil);
    if (err || !opts_.trackEvent) return;
    opts_.trackEvent("setting_change", json::Value{{"key", "auto_select"}, {"value", mode == ConnectMode::kAuto}});
  });
  return err;
}

bool ConnectionSelection::promptDue(const ManualChoice& m, const ServerSnapshot* snapshot) const {
  // One failure is not enough. Nothing in this class clears autoPromptShown, so a success or a
  // change of mode does not bring a second prompt.
  if (m.failures < 2 || m.autoPromptShown || !snapshot) return false;
  const ConnectionModeFile sel = Load();
  const base::Time now = base::Time::FromSys(opts_.clock->Now());
  return now.After(sel.SuppressUntil) && AutoAvailable(*snapshot);
}

void ConnectionSelection::ManualResult(const base::Context& ctx, const base::Error& err) {
  // Counted under autoMu, with the prompt's memory.
  withChoice([&](ManualChoice& m) {
    if (!err) {
      m.failures = 0;
      return;
    }
    // The device network is never known to be down on Linux.
    if (ctx.Done()) return;
    const AppError e = mapError(err);
    // Only these kinds of failure count; the others leave the count as it is and do not end the
    // row.
    const bool counts = e.Kind == "probe_failed" || (e.Kind == "network" && e.NetworkCode == "V1");
    if (!counts) return;
    m.failures += 1;
    // The failure is already counted, so a ladder run that is active at the second failure only
    // puts the prompt off: the third may show it.
    if (opts_.ladderRunActive && opts_.ladderRunActive()) return;
    const auto snapshot = published();
    if (!promptDue(m, snapshot.get())) return;
    m.autoPromptShown = true;
    // promptDue has checked that the snapshot and its plan are present. The pool is remembered for
    // the post that RespondPrompt makes later.
    m.autoPromptPool = snapshot->response.AutoSelect->Pool;
    if (opts_.showPrompt) opts_.showPrompt(true);
    if (opts_.background) {
      opts_.background([this, pool = m.autoPromptPool] { activity("auto_select_prompt_shown", "", pool); });
    }
  });
}

base::Result<json::Value> ConnectionSelection::RespondPrompt(const base::Context& ctx, bool accept) {
  if (opts_.showPrompt) opts_.showPrompt(false);
  std::string pool;
  withChoice([&](ManualChoice& m) { pool = m.autoPromptPool; });
  activity("auto_select_prompt_result", accept ? "accepted" : "declined", pool);
  if (accept) {
    // Stays outside withChoice, since Apply enters it itself. When the save fails the answer ends
    // here and no automatic run starts.
    if (base::Error e = Apply(ConnectMode::kAuto, "")) return base::Fail(e);
    if (!opts_.connectAuto) return base::Fail(base::Error::New("automatic selection unavailable"));
    return opts_.connectAuto(ctx, "failure_prompt");
  }
  base::Error err;
  withChoice([&](ManualChoice&) {
    ConnectionModeFile sel = Load();
    const base::Time until = base::Time::FromSys(opts_.clock->Now()).Add(kPromptSnooze);
    // Mode and node are written back as loaded. After a refusal at 10:00 the next prompt can come
    // just after 10:00 the next day; this matters after a restart, when autoPromptShown is false
    // again.
    err = Save(sel.Mode.Value(), sel.NodeID, until);
  });
  if (err) return base::Fail(err);
  return json::EncodeValue(ConnectResultOutput{});
}

}  // namespace tavro::desktop
