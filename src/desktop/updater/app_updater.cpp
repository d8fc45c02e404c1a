// App's side of the direct-download updater: the component's wiring, the
// page's four methods and the journal record of each user action.
#include <cstdlib>

#include "appconfig/manager.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/app_error.h"
#include "version/version.h"
#include "desktop/updater/updater.h"

// The service's installer download host (the build setting
// TAVRO_UPDATE_DOWNLOAD_HOST).
#ifndef TAVRO_UPDATE_DOWNLOAD_HOST
#define TAVRO_UPDATE_DOWNLOAD_HOST "download.zelmar.app"
#endif

namespace tavro::desktop {

void App::constructUpdater() {
  UpdaterOptions o;
  o.dir = paths_.updatesDir;
  o.allowedHost = TAVRO_UPDATE_DOWNLOAD_HOST;
  httptransport::TransportConfig cfg;
  // A developer's or a test's own download host (host or host:port) and its
  // authority; a released client only ever fetches from the built-in host.
  if (version::AppChannel() != "release") {
    if (const char* h = std::getenv("TAVRO_UPDATE_HOST"); h && *h) {
      const std::string hostPort(base::TrimSpace(h));
      const size_t colon = hostPort.rfind(':');
      if (colon != std::string::npos) {
        o.allowedHost = hostPort.substr(0, colon);
        o.allowedPort = std::atoi(hostPort.c_str() + colon + 1);
      } else {
        o.allowedHost = hostPort;
      }
    }
    if (const char* ca = std::getenv("TAVRO_UPDATE_CA_FILE"); ca && *ca) cfg.ca_file = ca;
  }
  o.transport = std::make_shared<httptransport::Transport>(cfg);
  o.launch = [this](const std::string& path) { return startDetached({"/usr/bin/xdg-open", path}); };
  o.clock = clock_;
  o.record = [this](const std::string& action, const base::Error& err, const UpdateStatus& status) {
    recordDirectUpdate(action, err, status);
  };
  updater_ = std::make_unique<Updater>(std::move(o));
}

void App::recordDirectUpdate(const std::string& action, const base::Error& err, const UpdateStatus& status) {
  json::Value fields{{"action", action}, {"state", status.State}, {"version", status.Version}};
  std::string level = "info";
  if (err || !status.ErrorCode.empty()) {
    fields["code"] = err ? CodeOf(err) : status.ErrorCode;
    level = "warn";
  }
  writeDiagnosticLog("direct_update action=" + action + " state=" + status.State + " version=" + status.Version +
                     " code=" + status.ErrorCode);
  logging::Record r;
  r.Level = level;
  r.Cat = "ui";
  r.Event = "direct_update";
  r.Fields = std::move(fields);
  recordDiagnostic(r);
}

base::Result<UpdateStatus> App::StartDirectUpdate(const base::Context&) {
  const auto decision = appConfig_->Current().Update;
  return updater_->UserStart(decision.LatestVersion, decision.DirectDownload);
}

UpdateStatus App::GetDirectUpdateStatus(const base::Context&) { return updater_->Status(); }

UpdateStatus App::CancelDirectUpdate(const base::Context&) { return updater_->UserCancel(); }

base::Result<UpdateStatus> App::InstallDirectUpdate(const base::Context&) {
  auto status = updater_->UserInstall();
  if (!status) return base::Fail(wrapError(status.error()));
  return status;
}

}  // namespace tavro::desktop
