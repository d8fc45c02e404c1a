// The journal's hooks, App's side of the support log and the ordered
// shutdown of the backend.
#include <chrono>

#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/engagement/funnels.h"
#include "desktop/reporting/reporting_hooks.h"
#include "desktop/health/probe_records.h"
#include "desktop/settings/desktop_settings.h"
#include "desktop/support_log.h"

namespace tavro::desktop {

void App::recordDiagnostic(const logging::Record& record) {
  if (diagnosticsStore_) (void)diagnosticsStore_->Record(record);
}

void App::observeDiagnosticRequest(const api::RequestObservation& obs) {
  if (session_ && obs.Generation != session_->Generation()) return;
  const base::Time now = base::Time::FromSys(clock_->Now());
  if (reporting_) {
    reporting_->ObserveCrashRequest(obs.RequestID, obs.Route, obs.StatusCode, now);
    if (obs.DecodeFailed) reporting_->CaptureNonFatal("decode_error", base::Error::New("API response decode failed"));
  }
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(obs.Elapsed).count();
  logging::Record detail;
  detail.Ts = now;
  detail.Level = "debug";
  detail.Cat = "api";
  detail.Event = "request_detail";
  detail.ReqID = obs.RequestID;
  detail.Fields = json::Value{{"method", obs.Method}, {"status", obs.StatusCode}, {"ms", ms}};
  recordDiagnostic(detail);
  logging::Record complete;
  complete.Ts = now;
  complete.Level = "info";
  complete.Cat = "api";
  complete.Event = "request_complete";
  complete.ReqID = obs.RequestID;
  // No network tracer is installed in this client, so there is no
  // "network_trace" member.
  complete.Fields = json::Value{{"status", obs.StatusCode}, {"ms", ms}};
  recordDiagnostic(complete);
}

void App::constructSupportLog() {
  supportLog_ = std::make_unique<SupportLog>(SupportLogOptions{
      .logsDir = paths_.logsDir,
      .clock = clock_,
      .executablePath = options_.executablePath,
      .record = [this](const logging::Record& r) { recordDiagnostic(r); },
      .diagnosticLogsEnabled =
          [this] {
            if (!settings_) return false;
            auto s = loadDesktopSettings();
            return s && s->DiagnosticLogsEnabled;
          },
      .start = [this](const std::vector<std::string>& argv) { return startDetached(argv); },
      .probeRecords =
          [this] {
            std::vector<std::string> out;
            if (probeJournal_) {
              for (const auto& r : probeJournal_->Records()) out.push_back(json::Dump(r.ToJson()));
            }
            return out;
          },
      .wrapError = [](const base::Error& err) { return wrapError(err); },
  });
}

void App::writeSupportLog(const std::string& message) {
  if (supportLog_) supportLog_->Write(message);
}

void App::writeDiagnosticLog(const std::string& message) {
  if (supportLog_) supportLog_->WriteDiagnostic(message);
}

base::Result<std::string> App::ExportDebugLogs(const base::Context&) { return supportLog_->Export(); }

base::Error App::RevealDebugLogs(const base::Context&) { return supportLog_->Reveal(); }

base::Error App::ClearDebugLogs(const base::Context&) { return supportLog_->Clear(); }

base::Error App::ServiceShutdown() {
  // 1. The funnels' pending flushes.
  if (funnels_) funnels_->Stop();
  // 2. No further control task; the running ones are cancelled.
  runs_->CloseControlTasks();
  // 3. Wait for them without holding controlMu (each has its own deadline).
  runs_->WaitControlTasks();
  // 4-6. Reporting.
  if (reporting_) reporting_->Shutdown();
  // 7-8. Diagnostics session and desktop recovery.
  clearDiagnosticsSession();
  cancelDesktopRecovery();
  // 9. The journal; later records are ignored.
  if (diagnosticsStore_) diagnosticsStore_->Close();
  return {};
}

}  // namespace tavro::desktop
