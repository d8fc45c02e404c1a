// The journal's hooks and the ordered shutdown of the backend.
#include <chrono>

#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/engagement/funnels.h"
#include "desktop/reporting/reporting_hooks.h"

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

namespace {

struct Classification {
  const char* category;
  const char* event;
};

Classification classifySupportLine(std::string_view m) {
  if (base::HasPrefix(m, "connect ")) return {"connect", "connect_step"};
  if (base::HasPrefix(m, "recovery ")) return {"recovery", "recovery_step"};
  if (base::HasPrefix(m, "network ")) return {"probe", "network_state"};
  if (base::Contains(m, "config refresh")) return {"api", "config_refresh"};
  if (base::HasPrefix(m, "session ")) return {"app", "session_change"};
  if (base::Contains(m, "checkout")) return {"billing", "checkout_state"};
  return {"app", "state_change"};
}

}  // namespace

void App::recordSupportClassification(const std::string& message) {
  const Classification c = classifySupportLine(message);
  logging::Record r;
  r.Level = "info";
  r.Cat = c.category;
  r.Event = c.event;
  recordDiagnostic(r);
}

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
