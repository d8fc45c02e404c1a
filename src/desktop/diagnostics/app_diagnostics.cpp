// App's side of the diagnostics session: the component's wiring and the
// page's methods.
#include <fmt/format.h>

#include "api/client.h"
#include "apirecords/errors.h"
#include "appconfig/manager.h"
#include "desktop/app.h"
#include "desktop/support_log.h"
#include "logging/archive.h"
#include "service/service.h"
#include "version/version.h"
#include "desktop/diagnostics/diagnostics_session.h"

namespace tavro::desktop {

// Builds the service client and hands DiagnosticsSession its access to App as hooks. The lambdas
// capture this and read App's members when they are called, so those members must stay valid as
// long as diagnostics_ can call them.
void App::constructDiagnostics() {
  diagnosticsService_ = api::NewDiagnosticsService(apiClient_, identity_);
  DiagnosticsSessionOptions o;
  o.clock = clock_;
  o.generation = [this] { return session_->Generation(); };
  o.signedIn = [this] { return session_->Current().IsLoggedIn; };
  // Fetches with this build's number and stamps the snapshot with the local clock. A fetch error
  // is passed on as it is; the status call then answers from the state it already holds.
  o.fetchConfig = [this](const base::Context& ctx) -> base::Result<appconfig::Snapshot> {
    auto resp = configService_.FetchAppConfig(ctx, version::BuildNumber());
    if (!resp) return base::Fail(resp.error());
    return appconfig::Build({.product = identity_.Product,
                             .platform = identity_.Platform,
                             .currentVersion = identity_.AppVersion,
                             .fetchedAt = base::Time::FromSys(clock_->Now())},
                            *resp);
  };
  // DiagnosticsSession calls this while holding its own mutex, which is not recursive, so nothing
  // reached from here may call back into diagnostics_.
  o.setVerboseUntil = [this](const base::Time& t) { diagnosticsStore_->SetVerboseUntil(t); };
  o.upload = [this](const base::Context& ctx, std::string_view archive, const std::string& trigger,
                    const std::string& feedbackID, const std::string& requestID) {
    return diagnosticsService_.Upload(ctx, archive, trigger, feedbackID, requestID);
  };
  o.requestAction = [this](const base::Context& ctx, const std::string& id, bool accept) {
    return accept ? diagnosticsService_.Accept(ctx, id) : diagnosticsService_.Decline(ctx, id);
  };
  o.createFeedback = [this](const base::Context& ctx, const api::FeedbackRequest& req) {
    return diagnosticsService_.CreateFeedback(ctx, req);
  };
  o.buildArchive = [this](const base::Context& ctx) { return buildDiagnosticArchive(ctx); };
  o.record = [this](const logging::Record& r) { recordDiagnostic(r); };
  // The session compares generations just before this hook, so the current one is passed on. The
  // outcome is dropped because the page receives the error of the operation itself.
  o.handleAuthError = [this](const base::Context& ctx, const base::Error& err) {
    (void)session_->HandleAuthErrorForGeneration(ctx, err, auth::EndpointClass::kWrite, session_->Generation());
  };
  // Options not set here keep their defaults, such as the 45 second operation limit and the device
  // text.
  o.platform = identity_.Platform;
  o.appVersion = identity_.AppVersion;
  // The constructor calls the generation hook at once, so session_ must exist before this line.
  diagnostics_ = std::make_unique<DiagnosticsSession>(std::move(o));
}

// Collects the metadata as best it can: settings that fail to load become defaults and an
// unreadable connection state becomes empty text, so neither stops the archive. The upload path
// calls this without holding the diagnostics mutex.
base::Result<std::string> App::buildDiagnosticArchive(const base::Context& ctx) {
  auto settings = loadDesktopSettings();
  const DesktopSettingsOutput s = settings ? *settings : DesktopSettingsOutput{};
  const std::string state = GetConnectionState(ctx).value_or("");
  std::map<std::string, json::Value> meta;
  meta["product"] = identity_.Product;
  meta["platform"] = identity_.Platform;
  meta["channel"] = "direct";
  meta["version"] = version::AppVersion();
  meta["build"] = version::BuildNumber();
  meta["os_version"] = osReleasePrettyName("/etc/os-release");
  meta["device_model"] = dmiProductName("/sys/class/dmi/id/product_name");
  meta["language"] = s.Language;
  meta["timezone"] = utcOffsetText(base::Time::FromSys(clock_->Now()));
  meta["connection_state"] = state;
  meta["switches"] = json::Value{{"kill_switch", s.KillSwitchEnabled},
                                 {"allow_lan", s.AllowLANEnabled},
                                 {"keep_connected", s.KeepConnectedEnabled}};
  // A path given in the options replaces the service's own journal path.
  const std::string daemonJournal =
      options_.daemonJournalPath ? *options_.daemonJournalPath : service::DiagnosticLogPath();
  return logging::BuildDiagnosticArchive({paths_.journalPath, daemonJournal}, meta, *clock_);
}

// Needs constructDiagnostics to have run, as do the page methods below, because they use
// diagnostics_ without a null test.
void App::applyDiagnosticsConfig(const appconfig::Snapshot& snap, std::optional<uint64_t> generation) {
  diagnostics_->applyDiagnosticsConfig(snap, generation);
}

// Accepts a null diagnostics_, so clearing a session before construction does nothing.
void App::clearDiagnosticsSession() {
  if (diagnostics_) diagnostics_->clearDiagnosticsSession();
}

DiagnosticsStatusOutput App::GetDiagnosticsStatus(const base::Context& ctx) {
  return diagnostics_->GetDiagnosticsStatus(ctx);
}

// The source also becomes the trigger sent with the upload; feedbackID and requestID may be empty
// when the source does not need them.
base::Result<DiagnosticsUploadOutput> App::UploadDiagnostics(const base::Context& ctx, const std::string& source,
                                                             const std::string& feedbackID,
                                                             const std::string& requestID) {
  return diagnostics_->UploadDiagnostics(ctx, source, feedbackID, requestID);
}

base::Result<DiagnosticsStatusOutput> App::RespondDiagnosticsRequest(const base::Context& ctx,
                                                                     const std::string& requestID, bool accept) {
  return diagnostics_->RespondDiagnosticsRequest(ctx, requestID, accept);
}

base::Result<FeedbackOutput> App::SubmitFeedback(const base::Context& ctx, const FeedbackInput& in) {
  return diagnostics_->SubmitFeedback(ctx, in);
}

}  // namespace tavro::desktop
