// The reporting hooks of App: the page's preference and consent methods and
// the operations other concerns call, each delegating to the component.
#include "appconfig/manager.h"
#include "desktop/app.h"
#include "desktop/connect/progress_board.h"
#include "servicecrash/servicecrash.h"
#include "version/version.h"
#include "desktop/reporting/reporting_hooks.h"
#include "reporting/manager.h"

namespace tavro::desktop {

// Fills the options with values fixed now, such as the directory, version and channel, and with
// lambdas that read App's state each time they are called. The lambdas capture this, so the hooks
// must not call them once the App is gone. A null API client or session is answered with empty
// values or false, whereas progress_ must exist before the phase or attempt is asked for.
std::unique_ptr<ReportingHooks> App::makeReportingHooks() {
  ReportingHooksOptions o;
  o.directory = base::JoinPath(paths_.dataDir, "reporting");
  o.version = version::AppVersion();
  o.build = version::BuildNumber();
  o.channel = version::AppChannel();
  o.clock = clock_;
  o.activeBaseURL = [this] { return apiClient_ ? apiClient_->ActiveBaseURL() : std::string(); };
  o.baseURLs = [this] { return apiClient_ ? apiClient_->BaseURLs() : std::vector<std::string>(); };
  // connectionMu, then progressMu, one after the other and never both.
  o.connectedWithProbe = [this] {
    auto c = currentActiveConnection();
    // A recorded connection without a successful probe counts as not connected here.
    return c && c->ProbeSuccess > 0;
  };
  o.progressPhase = [this] { return progress_->Snapshot().Phase; };
  // Takes its own snapshot, so phase and attempt may come from different moments if the board
  // changes between the two calls.
  o.progressAttempt = [this] { return static_cast<int>(progress_->Snapshot().Attempt); };
  o.signedIn = [this] { return session_ && session_->Current().IsLoggedIn; };
  o.supportLog = [this](const std::string& line) { writeSupportLog(line); };
  o.daemonCrashFolder = servicecrash::Directory(version::AppChannel());
  // The relays share the API client's transport when one was given (its
  // trust and connections); otherwise the manager makes its own.
  o.transport = options_.reportingTransport ? options_.reportingTransport : options_.apiTransport;
  o.uniform = options_.reportingUniform;
  o.startLoop = options_.reportingFlushLoop;
  return std::make_unique<ReportingHooks>(std::move(o));
}

// Needs reporting_ to be set already. Without an app config the hooks start from a
// default-constructed snapshot.
base::Error App::InitializeReporting() {
  return reporting_->Initialize(appConfig_ ? appConfig_->Current() : appconfig::Snapshot{});
}

std::shared_ptr<reporting::CrashReporter> App::crashReporter() const { return reporting_->crashReporter(); }

base::Result<reporting::Preferences> App::GetReportingPreferences(const base::Context&) {
  return reporting_->GetPreferences();
}

base::Error App::SetReportingPreferences(const base::Context&, bool usageAnalytics, bool crashReports) {
  return reporting_->SetPreferences(usageAnalytics, crashReports);
}

base::Error App::AcknowledgeReportingConsent(const base::Context&) { return reporting_->AcknowledgeConsent(); }

void App::TrackFeatureUse(const base::Context&, const std::string& key) { reporting_->TrackFeatureUse(key); }

// Works without the hooks too: the diagnostic observer gets the observation either way.
void App::observeReportingRequest(const base::Context& ctx, const api::RequestObservation& obs) {
  if (reporting_) reporting_->ObserveRequest(ctx, obs);
  observeDiagnosticRequest(obs);
}

// Without the hooks the event is dropped, not queued.
void App::trackEvent(const std::string& event, const json::Value& properties) {
  if (reporting_) reporting_->Track(event, properties);
}

void App::reportingAuthResult(const std::string& event, const std::string& method, const base::Error& err) {
  reporting_->AuthResult(event, method, err);
}

// Callers should go on with the returned context, not their own: the two outcome methods below
// pass whichever context they get straight to the hooks, which gave this one out when the connect
// began.
base::Context App::beginReportingConnect(const base::Context& ctx, const std::string& mode) {
  return reporting_->BeginConnect(ctx, mode);
}

void App::reportingConnectFailedContext(const base::Context& ctx, const base::Error& err) {
  reporting_->ConnectFailed(ctx, err);
}

void App::reportingConnectSucceeded(const base::Context& ctx, const apirecords::GroupedServer& server) {
  reporting_->ConnectSucceeded(ctx, server);
}

}  // namespace tavro::desktop
