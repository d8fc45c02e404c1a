// Where App plugs its own state into the lifecycle components: the sandbox
// preflight and other-VPN check, the attempt evidence, the connect failure
// classification and the daemon's installation and repair. Each component is
// built on first use, with the App's clock and hooks.
#include "netintel/network_intel_gate.h"
#include "auth/session_coordinator.h"
#include "desktop/app.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/daemon_install.h"
#include "desktop/sandbox_preflight.h"
#include "desktop/servers/server_list.h"
#include "desktop/connect/connection_runs.h"

namespace tavro::desktop {

// ---- Sandbox preflight and other VPN ----

SandboxPreflight& App::sandboxPreflight() {
  // Runs once per App even when several threads ask at the same time; the late ones wait until the
  // pointer is set. Nothing in the lambda may lead back to sandboxPreflight() while it runs, since
  // entering the same once flag again would not return. The hooks are stored here and called
  // later.
  std::call_once(sandboxOnce_, [this] {
    SandboxPreflightOptions o;
    o.clock = clock_;
    o.log = [this](const std::string& line) { writeDiagnosticLog(line); };
    // Replaces the whole record, so the node, pool, attempt count and start time of an earlier
    // connect go too. The phase comes from the default member value, kIdle, not kNone.
    o.progressIdle = [this] { setProgress([](ConnectProgress& p) { p = ConnectProgress{}; }); };
    o.progressFailed = [this] {
      // Also a whole replacement: the page then sees "failed" with attempt 0 and no node, not the
      // node that was being tried.
      setProgress([](ConnectProgress& p) { p = ConnectProgress{.Phase = ConnectPhase::kFailed}; });
    };
    TakeoverSettlement t;
    t.hasActiveConnection = [this] { return currentActiveConnection().has_value(); };
    // Reads tunnelAttempts_ when the hook is called, not when the preflight is built.
    t.transitionRunning = [this] { return tunnelAttempts_->Transition().running(); };
    t.cancelConnectionRuns = [this] { cancelConnectionRuns(); };
    t.killSwitchEnabled = [this]() -> base::Result<bool> {
      auto s = loadDesktopSettings();
      // A failed settings load goes back as an error instead of false, so the settlement can tell
      // an unreadable setting from a kill switch that is off.
      if (!s) return base::Fail(s.error());
      return s->KillSwitchEnabled;
    };
    t.stopTunnel = [this](const base::Context& ctx, const std::string& stopReason, DisconnectReason endReason) {
      // Hands on only the error of the stop's outcome; the rest of the outcome is not read on this
      // road.
      return tunnelStop_->Stop(ctx, StopTriggerValue::FromText(stopReason), endReason).err;
    };
    t.releaseNetworkBlock = [this](const base::Context& ctx) { return runs_->ReleaseNetworkBlock(ctx); };
    sandboxPreflight_ = std::make_unique<SandboxPreflight>(std::move(o), std::move(t));
  });
  return *sandboxPreflight_;
}

std::optional<sandbox::PermissionError> App::sandboxServiceDenied() { return sandboxPreflight().ServiceDenied(); }

// Overload of the accessor above: with a context it runs the check and wraps its error, without
// one it returns the component.
base::Error App::sandboxPreflight(const base::Context& ctx) { return wrapError(sandboxPreflight().Check(ctx)); }

bool App::isSandboxPermission(const base::Error& err) {
  return IsSandboxPermission(err, [](const base::Error& e) {
    const AppError* a = AsAppError(e);
    // An error that is no AppError has no kind, and the empty string says so.
    return a ? a->Kind : std::string();
  });
}

base::Error App::otherVPNConflict() { return sandboxPreflight().OtherVPNConflict(); }

bool App::checkOtherVPNTakeover(const base::Context& ctx) { return sandboxPreflight().CheckOtherVPNTakeover(ctx); }

void App::setOtherVPNTakeoverNotice(bool on) { sandboxPreflight().SetOtherVPNTakeoverNotice(on); }

bool App::otherVPNTakeoverNoticeVisible() { return sandboxPreflight().OtherVPNTakeoverNoticeVisible(); }

bool App::detectOtherVPN(const base::Context& ctx) { return sandboxPreflight().DetectOtherVPN(ctx); }

// ---- Attempt evidence ----

void App::beginAttemptEvidence(const std::string& nodeID, ConnectMode mode) {
  // Begin has to come first, because the index it returns is what the attempts store. Setting the
  // index before Begin would leave them on an earlier attempt's evidence.
  const int64_t index = attemptEvidence_->Begin(nodeID, mode, base::Time::FromSys(clock_->Now()));
  tunnelAttempts_->SetEvidenceIndex(static_cast<uint64_t>(index));
}

// ---- Connect failure classification ----

ConnectFailureContext App::connectFailureContext() {
  // Built anew for each classification, so the choice of hooks follows what App holds at that
  // moment.
  ConnectFailureContext fc;
  // Without an API client both hooks stay empty. Calling an empty std::function throws
  // std::bad_function_call, so code that uses this context has to test a hook before it calls it;
  // the same goes for networkState.
  if (apiClient_) {
    fc.classify = [this](const base::Context& ctx, const base::Error& err) {
      return apiClient_->gate().ClassifyFailure(ctx, err);
    };
    fc.activeBaseURL = [this] { return apiClient_->ActiveBaseURL(); };
  }
  if (networkSource_) fc.networkState = [this] { return networkSource_->Snapshot(); };
  fc.isAppError = [](const base::Error& err) { return AsAppError(err) != nullptr; };
  fc.keep = {auth::ErrLoginRequired};
  return fc;
}

base::Error App::classifyConnectFailure(const base::Context& ctx, const base::Error& err) {
  return ClassifyConnectFailure(ctx, err, connectFailureContext());
}

base::Error App::classifyTunnelStartFailure(const base::Context& ctx, const base::Error& err) {
  return ClassifyTunnelStartFailure(ctx, err, connectFailureContext());
}

void App::recordPreflightFailure(const std::string& stage, const base::Error& err) {
  // An empty error writes nothing, so a caller can pass on a result without testing it first.
  if (!err) return;
  logging::Record r;
  r.Ts = base::Time::FromSys(clock_->Now());
  r.Level = "warn";
  r.Cat = "connect";
  r.Event = "connect_preflight_failed";
  // Passes the error twice: as it arrived and as mapError turns it into an AppError.
  r.Fields = preflightFields(stage, err, mapError(err));
  recordDiagnostic(r);
}

json::Value App::preflightFields(const std::string& stage, const base::Error& err, const AppError& shown) {
  // The local shared_ptr keeps this snapshot alive while its fields are copied, even if a newer
  // server list is published meanwhile.
  const std::shared_ptr<const ServerSnapshot> snapshot = servers_->Published();
  // Stays empty when no server list was published, which differs from a list that has an empty
  // user ID.
  std::optional<PreflightSnapshot> seen;
  if (snapshot) seen = PreflightSnapshot{snapshot->fetchedAt, snapshot->userID};
  const std::string userID = session_ ? session_->Current().UserID : std::string();
  return PreflightFields(stage, err, shown, seen, userID, base::Time::FromSys(clock_->Now()));
}

// ---- Daemon installation and repair ----

DaemonInstaller& App::daemonInstaller() {
  // The installer has a once flag of its own, apart from sandboxOnce_. Its sandboxKind hook can
  // therefore build the preflight on demand without waiting on itself.
  std::call_once(installerOnce_, [this] {
    DaemonInstallerOptions o;
    o.daemon = ipcClient_;
    o.clock = clock_;
    o.hostNetwork = hostNetwork_;
    o.sandboxKind = [this] { return sandboxPreflight().Kind(); };
    o.log = [this](const std::string& line) { writeDiagnosticLog(line); };
    o.permissionPrompt = [this] { funnelPermissionPrompt(); };
    o.permissionResult = [this](std::string_view result) { funnelPermissionResult(result); };
    // The hook is set only when App has a launcher, so an empty repairLauncher tells the installer
    // there is none.
    if (serviceRepairLauncher_) {
      o.repairLauncher = [this](const PromptCallback& prompt) {
        // The prompt callback may be empty. It runs before the launcher starts, so its owner hears
        // of the prompt first.
        if (prompt) prompt();
        // The launcher gets a background context, so cancelling the request that asked for the
        // repair does not reach it.
        return serviceRepairLauncher_(base::Background());
      };
    }
    daemonInstaller_ = std::make_unique<DaemonInstaller>(std::move(o));
  });
  return *daemonInstaller_;
}

base::Error App::ensureBackgroundService(const base::Context& ctx) {
  // Returns the installer's error unwrapped, unlike RepairBackgroundService below, which sends its
  // error through wrapError.
  return daemonInstaller().EnsureBackgroundService(ctx);
}

base::Error App::RepairBackgroundService(const base::Context& ctx) {
  return wrapError(daemonInstaller().RepairBackgroundService(ctx));
}

// Builds the installer if nothing has asked for it yet.
void App::DetachServiceOwner() { daemonInstaller().DetachServiceOwner(); }

void App::prepareControlPlaneDNS(const base::Context& ctx) {
  networkIntel_.PrepareControlPlaneDNS(ctx);
}

}  // namespace tavro::desktop
