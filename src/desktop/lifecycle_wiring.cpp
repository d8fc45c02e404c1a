// Where App plugs its own state into the lifecycle components: the sandbox
// preflight and other-VPN check, the attempt evidence, the connect failure
// classification and the daemon's installation and repair. Each component is
// built on first use, with the App's clock and hooks.
#include "netintel/network_intel_gate.h"
#include "auth/session_coordinator.h"
#include "desktop/app.h"

namespace tavro::desktop {

// ---- Sandbox preflight and other VPN ----

SandboxPreflight& App::sandboxPreflight() {
  std::call_once(sandboxOnce_, [this] {
    SandboxPreflightOptions o;
    o.log = [this](const std::string& line) { writeDiagnosticLog(line); };
    o.progressIdle = [this] {
      std::lock_guard lock(progress_.mu);
      progress_.progress = ConnectProgress{};
    };
    o.progressFailed = [this] {
      std::lock_guard lock(progress_.mu);
      progress_.progress = ConnectProgress{};
      progress_.progress.Phase = "failed";
    };
    TakeoverSettlement t;
    t.hasActiveConnection = [this] { return currentActiveConnection().has_value(); };
    t.transitionRunning = [this] { return tunnelTransition_.running(); };
    t.cancelConnectionRuns = [this] { cancelConnectionRuns(); };
    t.killSwitchEnabled = [this]() -> base::Result<bool> {
      auto s = loadDesktopSettings();
      if (!s) return base::Fail(s.error());
      return s->KillSwitchEnabled;
    };
    t.stopTunnel = [this](const base::Context& ctx, const std::string& stopReason, const std::string& endReason) {
      return stopTunnel(ctx, stopReason, endReason).second;
    };
    t.releaseNetworkBlock = [this](const base::Context& ctx) { return releaseNetworkBlock(ctx); };
    sandboxPreflight_ = std::make_unique<SandboxPreflight>(std::move(o), std::move(t));
  });
  return *sandboxPreflight_;
}

bool App::sandboxServiceDenied(const base::Error&) { return sandboxPreflight().ServiceDenied().has_value(); }

base::Error App::sandboxPreflightError(const base::Context& ctx) { return sandboxPreflight().Check(ctx); }

// ---- Attempt evidence ----

int64_t App::beginConnectionAttempt(const std::string& nodeID, const std::string& mode, base::Time configStartedAt) {
  return attemptEvidence_.list.Begin(nodeID, mode, configStartedAt);
}

void App::beginAttemptEvidence(const std::string& nodeID, const std::string& mode) {
  const int64_t index = beginConnectionAttempt(nodeID, mode, base::Time::FromSys(clock_->Now()));
  std::lock_guard lock(tunnelAttempt_.mu);
  tunnelAttempt_.evidenceIndex = static_cast<uint64_t>(index);
}

void App::updateConnectionAttempt(uint64_t index, const std::function<void(AttemptEvidenceList::Record&)>& edit) {
  attemptEvidence_.list.Update(static_cast<int64_t>(index), edit);
}

std::optional<AttemptEvidenceList::Record> App::connectionAttempt(uint64_t index) {
  return attemptEvidence_.list.Get(static_cast<int64_t>(index));
}

// ---- Connect failure classification ----

ConnectFailureContext App::connectFailureContext() {
  ConnectFailureContext fc;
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

// ---- Daemon installation and repair ----

DaemonInstaller& App::daemonInstaller() {
  std::call_once(installerOnce_, [this] {
    DaemonInstallerOptions o;
    o.daemon = ipcClient_;
    o.clock = clock_;
    o.hostNetwork = hostNetwork_;
    o.sandboxKind = [this] { return sandboxPreflight().Kind(); };
    if (serviceRepairLauncher_) {
      o.repairLauncher = [this](const PromptCallback& prompt) {
        if (prompt) prompt();
        return serviceRepairLauncher_(base::Background());
      };
    }
    daemonInstaller_ = std::make_unique<DaemonInstaller>(std::move(o));
  });
  return *daemonInstaller_;
}

base::Error App::ensureBackgroundService(const base::Context& ctx) {
  return daemonInstaller().EnsureBackgroundService(ctx);
}

base::Error App::RepairBackgroundService(const base::Context& ctx) {
  return wrapError(daemonInstaller().RepairBackgroundService(ctx));
}

void App::DetachServiceOwner() { daemonInstaller().DetachServiceOwner(); }

void App::prepareControlPlaneDNS(const base::Context& ctx) {
  if (apiClient_) api::PrepareControlPlaneDNS(*apiClient_, ctx);
}

}  // namespace tavro::desktop
