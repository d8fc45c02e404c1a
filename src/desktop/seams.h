// Where App meets concerns that are not built yet: each seam below is the
// least default (a no-op, "none", the direct daemon call) with one comment
// line naming the concern that replaces it. A concern that lands deletes its
// seam here and defines the operation in its own file; the declaration stays
// in its section of app.h.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/app.h"
#include "reachability/failure_memory.h"
#include "reachability/stall_detector.h"

namespace tavro::desktop {

// ---- Reporting (analytics manager and crash reporter) ----

// The analytics manager as App calls it; null until InitializeReporting.
// Filled by: reporting manager and analytics events.
class ReportingManager {
 public:
  virtual ~ReportingManager() = default;
  virtual void Track(const std::string& event, const json::Value& properties) = 0;
  // Forgets the account's analytics identity.
  virtual void ClearIdentity() {}
  // The final analytics flush and the end of the send loop.
  virtual void Close() = 0;
};

// The crash reporter as App calls it; null until InitializeReporting.
// Filled by: crash reporter.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual void ObserveRequest(const std::string& requestID, const std::string& route, int status,
                              const base::Time& at) = 0;
  virtual void CaptureNonFatal(const std::string& category, const std::string& text) = 0;
  virtual void Flush(base::Duration limit) = 0;
  virtual void Close() = 0;
};

// ---- Commerce ----

// A funnel with a pending flush timer. Filled by: commerce and engagement.
class Funnel {
 public:
  virtual ~Funnel() = default;
  virtual void stop() = 0;
};

// ---- Connection health ----

// One probe of the reachability prober as the probe journal keeps it.
// Filled by: connection health (the prober writes these).
struct ProbeRecord {
  base::Time at;
  std::string nodeId;
  std::string nodeName;
  std::string networkType;
  json::Value result;  // the probe result record
  std::string verdict;  // "pass" or "fail"

  json::Value ToJson() const;
  static base::Error FromJson(const json::Value& v, ProbeRecord& out);
};

// The newest 20 probe records.
class ProbeJournal {
 public:
  static constexpr size_t kMaxRecords = 20;
  void Add(ProbeRecord r);
  std::vector<ProbeRecord> Records() const;

 private:
  mutable std::mutex mu_;
  std::deque<ProbeRecord> records_;
};

// Nodes that failed recently (the connect sequence records its failed
// candidates). Filled by: connection health.
class FailureMemory : public reachability::FailureMemory {
 public:
  using reachability::FailureMemory::FailureMemory;
};
// Sent-but-not-received stall detection over the tunnel's byte counters.
class StallDetector : public reachability::StallDetector {
 public:
  using reachability::StallDetector::StallDetector;
};

// ---- Default operations of App (declared in their sections of app.h) ----

// Filled by: connection health (the rest of the keep-connected digest: the
// recovery result, switch, exhaustion and teardown).
inline void App::observeRecoveryNow(bool, std::optional<base::Time>, const ipc::StatusResult& status) {
  if (status.stall_confirmed) noteServiceStall(status);
}
// Filled by: connection health (adds the "stall_confirmed" events).
inline bool App::markStallDetected(const ActiveConnection&, const base::Time& at) {
  std::lock_guard lock(recovery_.mu);
  if (!recovery_.stallSince.IsZero()) return false;
  recovery_.stallSince = at.IsZero() ? base::Time::FromSys(clock_->Now()) : at;
  return true;
}
// Filled by: connection health.
inline void App::recordStability(const std::string& event, const ActiveConnection* record,
                                 const json::Value& fields) {
  logging::Record r;
  r.Level = "info";
  r.Cat = "recovery";
  r.Event = event;
  json::Value f = fields.is_object() ? fields : json::Value::object();
  if (record) {
    r.ConnID = record->ConnectionID;
    r.NodeID = record->NodeID;
    f["mode"] = record->AutoPool.empty() ? "manual" : "auto";
  }
  r.Fields = std::move(f);
  recordDiagnostic(r);
}
// Filled by: connection health.
inline bool App::stallTeardownApplies(const ActiveConnection&) {
  if (!currentActiveConnection() || userDisconnected()) return false;
  auto s = loadDesktopSettings();
  return !(s && s->KillSwitchEnabled);
}
// Filled by: connection health (the stall watch and its switch).
inline void App::watchStall(const base::Context&, const base::Time&, base::Duration, base::Duration,
                            const std::optional<ipc::StatusResult>&, const ActiveConnection&) {}
// Filled by: connection health (also ends the recovery's own tasks).
inline void App::cancelDesktopRecovery() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(recovery_.mu);
    recovery_.desktop.cancelled = true;
    recovery_.desktop.switching = false;
    recovery_.desktop.hint.clear();
    recovery_.desktop.stableAt = base::Time();
    cancel = recovery_.desktop.cancel;
  }
  if (cancel) cancel();
}
// Filled by: connection health (adds the remote flag and the config block).
inline bool App::sameTunnelRecoveryRequired() {
  auto s = loadDesktopSettings();
  return s && s->KeepConnectedEnabled;
}
// Filled by: connection health (the Linux source never knows the type).
inline std::string App::currentNetworkType() { return "unknown"; }
// Filled by: connection health (network-state changes).
inline void App::watchNetwork(const base::Context&) {}
// Filled by: connection health (the 500 ms wall-clock jump check).
inline void App::watchClock(const base::Context&) {}
// Filled by: connection health (a line for network-status failures only).
inline void App::logNetworkFailure(const base::Error& err) {
  if (networkstatus::AsFailure(err)) writeSupportLog("network failure: " + err.Text());
}
// Filled by: connection health (traffic flag, recovery, stall and the queued
// disconnect report).
inline void App::policyStopTunnel(const base::Context& ctx, DisconnectReason reason) {
  ladderEndIntent(std::string(base::ToWire(reason)));
  cancelConnectionRuns();
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(9));
  base::ScopedCancel done(cancel);
  (void)stopTunnel(c, "policy", reason);
}

// Filled by: commerce and engagement (the checkout-return scope file).
inline void App::loadCheckoutReturnScope() {}
// Filled by: commerce and engagement (drops the checkout and its file).
inline void App::clearCheckoutForAccountChange() {
  std::lock_guard lock(checkout_.mu);
  checkout_.accountRevision++;
}
// Filled by: commerce and engagement.
inline void App::restorePendingCheckout(const auth::Session&) {}
// Filled by: commerce and engagement (the first-connect funnel's outbox).
inline void App::funnelFlushAsync() {}
// Filled by: commerce and engagement (the paywall funnel's outbox).
inline void App::paywallFlushAsync() {}
// Filled by: commerce and engagement (read guard of a checkout attempt).
inline base::Error App::readForRefresh(const base::Context& ctx, const CheckoutRefresh*,
                                       const std::function<base::Error(const base::Context&)>& fetch) {
  return fetch(ctx);
}
// Filled by: commerce and engagement (the checkout attempt must be current).
inline bool App::applyForRefresh(uint64_t generation, const CheckoutRefresh*, const std::function<void()>& update) {
  return session_->ApplyForGeneration(generation, update);
}

// Filled by: reporting hooks (analytics of each request, then the journal).
inline void App::observeReportingRequest(const base::Context&, const api::RequestObservation& obs) {
  observeDiagnosticRequest(obs);
}
// Filled by: reporting hooks.
inline void App::observeReportingDomainSwitch(int, int, const std::string&) {}
// Filled by: reporting hooks ("register_result", "login_result").
inline void App::reportingAuthResult(const std::string& event, const std::string& method, const base::Error& err) {
  trackEvent(event, json::Value{{"method", method}, {"result", err ? "fail" : "ok"}});
}
// Filled by: reporting hooks (the manager exists after InitializeReporting).
inline void App::trackEvent(const std::string& event, const json::Value& properties) {
  if (reporting_) reporting_->Track(event, properties);
}

}  // namespace tavro::desktop
