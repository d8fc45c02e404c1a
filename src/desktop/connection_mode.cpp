// The user's connection mode ("auto" or "manual") kept in
// "connection-mode.json", whether automatic selection is usable, the count of
// failed manual connects and the one-per-run prompt to switch to automatic
// selection, and the activity posts that report the prompt.
#include <chrono>
#include <string>

#include "access/policy.h"
#include "appconfig/manager.h"
#include "auth/device_id.h"
#include "base/files.h"
#include "desktop/app.h"
#include "desktop/servers/server_list.h"
#include "desktop/connect/connection_runs.h"
#include "ids/ids.h"
#include "netintel/conn_tracker.h"

namespace tavro::desktop {

namespace {

constexpr auto kPromptSnooze = std::chrono::hours(24);
constexpr auto kActivityDeadline = std::chrono::seconds(3);

AppError validation(const std::string& message) {
  AppError e;
  e.Kind = "validation";
  e.Message = message;
  return e;
}

}  // namespace

std::string App::connectionModePath() const { return paths_.dataDir + "/connection-mode.json"; }

std::shared_ptr<const ServerSnapshot> App::currentServerSnapshot() { return servers_->Published(); }

bool App::autoAvailable(const ServerSnapshot& snapshot) {
  if (!appConfig_ || !appConfig_->Current().Flags.AutoSelectEnabled) return false;
  if (!snapshot.response.AutoSelect) return false;
  const apirecords::AutoSelectPlan& p = *snapshot.response.AutoSelect;
  if (p.SchemaVersion != 1 || p.Candidates.empty()) return false;
  if (p.Pool != "independent" && p.Pool != "free_shared") return false;
  if (p.TotalBudgetMs <= 0 || p.SoftNoticeMs <= 0 || p.SoftNoticeMs > p.TotalBudgetMs) return false;
  if (p.PerAttemptTimeoutMs <= 0 || p.MinRemainingToStartMs < 0) return false;
  return p.ParallelProbe.Count > 0 && p.ParallelProbe.TimeoutMs > 0;
}

// The bytes are decoded as they stand: a file that begins with a byte-order
// mark does not decode and reads as the defaults.
ConnectionSelection App::loadConnectionSelection() {
  ConnectionSelection sel;
  auto text = base::ReadFile(connectionModePath(), 64 << 10);
  // The JSON parser itself would step over a byte-order mark.
  if (text && !text->starts_with("\xEF\xBB\xBF")) {
    if (auto v = json::Parse(*text)) (void)json::DecodeValue(*v, sel);
  }
  if (sel.Mode != ConnectMode::kManual) {
    sel.Mode = ConnectMode::kAuto;
    sel.NodeID.clear();
  }
  return sel;
}

base::Error App::saveConnectionSelection(ConnectMode mode, const std::string& nodeID, const base::Time& suppressUntil) {
  ConnectionSelection sel;
  sel.Mode = mode;
  sel.NodeID = nodeID;
  sel.SuppressUntil = suppressUntil;
  if (base::Error e = base::MakeDirs(paths_.dataDir, 0700)) return e;
  return base::WriteFileInPlace(connectionModePath(), json::EncodeText(sel), 0600);
}

ConnectionModeOutput App::GetConnectionMode(const base::Context&) {
  ConnectionModeOutput out;
  runs_->WithManualChoice([&](ManualChoice& m) {
    ConnectionSelection sel = loadConnectionSelection();
    out.Mode = sel.Mode.Value();
    out.NodeID = (!m.selectedNode.empty() && sel.Mode == ConnectMode::kManual) ? m.selectedNode : sel.NodeID;
  });
  const auto snapshot = currentServerSnapshot();
  out.AutoSelectAvailable = snapshot && autoAvailable(*snapshot);
  return out;
}

base::Error App::SetConnectionMode(const base::Context&, const std::string& mode, const std::string& nodeID) {
  const std::optional<ConnectMode> m = base::FromWire<ConnectMode>(mode);
  if (!m) return validation("invalid connection mode").AsError();
  return applyConnectionMode(*m, nodeID);
}

base::Error App::applyConnectionMode(ConnectMode mode, const std::string& nodeID) {
  auto snapshot = currentServerSnapshot();
  if (mode == ConnectMode::kManual && nodeID.empty()) return validation("manual selection requires node").AsError();
  // Free-shared nodes are never written to the file.
  std::string stored = nodeID;
  if (snapshot) {
    for (const auto& server : snapshot->response.Servers) {
      if (access::NodeID(server) != nodeID) continue;
      if (access::CategoryOf(server) == access::Category::kFreeShared) stored.clear();
      break;
    }
  }
  base::Error err;
  runs_->WithManualChoice([&](ManualChoice& m) {
    ConnectionSelection sel = loadConnectionSelection();
    m.selectedNode = nodeID;
    if (mode == ConnectMode::kAuto) {
      stored.clear();
      m.failures = 0;
    }
    err = saveConnectionSelection(mode, stored, sel.SuppressUntil);
    if (err) return;
    trackEvent("setting_change", json::Value{{"key", "auto_select"}, {"value", mode == ConnectMode::kAuto}});
  });
  return err;
}

void App::manualResult(const base::Context& ctx, const base::Error& err) {
  // Counted under autoMu, with the prompt's memory.
  runs_->WithManualChoice([&](ManualChoice& m) {
    if (!err) {
      m.failures = 0;
      return;
    }
    // The device network is never known to be down on Linux.
    if (ctx.Done()) return;
    const AppError e = mapError(err);
    const bool counts = e.Kind == "probe_failed" || (e.Kind == "network" && e.NetworkCode == "V1");
    if (!counts) return;
    m.failures += 1;
    if (ladderRunActive()) return;
    auto snapshot = currentServerSnapshot();
    ConnectionSelection sel = loadConnectionSelection();
    const base::Time now = base::Time::FromSys(clock_->Now());
    if (m.failures < 2 || m.autoPromptShown || !now.After(sel.SuppressUntil) || !snapshot ||
        !autoAvailable(*snapshot)) {
      return;
    }
    m.autoPromptShown = true;
    m.autoPromptPool = snapshot->response.AutoSelect->Pool;
    setProgress([](ConnectProgress& p) { p.PromptAutoSelect = true; });
    background_.Go([this, pool = m.autoPromptPool](const base::Context&) {
      autoActivity("auto_select_prompt_shown", "manual_failures", "", pool);
    });
  });
}

base::Result<json::Value> App::RespondAutoSelectPrompt(const base::Context& ctx, bool accept) {
  setProgress([](ConnectProgress& p) { p.PromptAutoSelect = false; });
  std::string pool;
  runs_->WithManualChoice([&](ManualChoice& m) { pool = m.autoPromptPool; });
  autoActivity("auto_select_prompt_result", "manual_failures", accept ? "accepted" : "declined", pool);
  if (accept) {
    if (base::Error e = applyConnectionMode(ConnectMode::kAuto, "")) return base::Fail(e);
    if (connectAuto_) return connectAuto_(ctx, "failure_prompt");
    auto run = ConnectAuto(ctx, "failure_prompt");
    if (!run) return base::Fail(run.error());
    return json::EncodeValue(*run);
  }
  base::Error err;
  runs_->WithManualChoice([&](ManualChoice&) {
    ConnectionSelection sel = loadConnectionSelection();
    const base::Time until = base::Time::FromSys(clock_->Now()).Add(kPromptSnooze);
    err = saveConnectionSelection(sel.Mode.Value(), sel.NodeID, until);
  });
  if (err) return base::Fail(err);
  return json::EncodeValue(ConnectResultOutput{});
}

void App::autoActivity(const std::string& event, const std::string& trigger, const std::string& result,
                       const std::string& variant) {
  auto [ctx, cancel] = base::WithTimeout(background_.context(), kActivityDeadline, *clock_);
  // Keys in sorted order, every value a string.
  json::Value body = json::Value::object();
  body["event"] = event;
  body["event_id"] = ids::NewUUID();
  body["result"] = result;
  body["trigger"] = trigger;
  body["variant"] = variant;
  std::string deviceID;
  if (deviceIDs_) {
    if (auto id = deviceIDs_->DeviceID()) deviceID = *id;
  }
  api::Endpoint ep;
  ep.Path = "/client/activity";
  ep.RequiresAuth = true;
  ep.Headers = {{"X-Client-Channel", "direct"},
                {"X-Client-Product", identity_.Product},
                {"X-Client-Platform", identity_.Platform},
                {"X-Client-Version", identity_.AppVersion},
                {"X-Device-ID", deviceID}};
  base::Error err = apiClient_->Do(ctx, ep, api::kPOST, body, nullptr);
  if (err && base::Is(err, api::ErrControlPlaneConnectionClosed) && !ctx.Done()) {
    (void)apiClient_->Do(ctx, ep, api::kPOST, body, nullptr);
  }
  cancel();
}

}  // namespace tavro::desktop
