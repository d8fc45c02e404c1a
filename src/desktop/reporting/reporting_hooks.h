// The App's side of anonymous reporting: it creates the reporting manager and
// the crash reporter at start-up, turns every fetched remote configuration
// into reporting settings, answers the page's preference and consent
// methods, follows each connect attempt from start to success or failure,
// observes API requests and domain switches, and fills the identity members
// of activity requests.
//
// The manager's callbacks (connection state, API index) reach App through
// hooks that take App locks; nobody holding connectionMu or progressMu
// calls into this component.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "apirecords/records_reports.h"
#include "apirecords/records_servers.h"
#include "appconfig/snapshot.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/connection_state.h"
#include "desktop/records/connection_records.h"
#include "httptransport/transport.h"
#include "reporting/crash_reporter.h"
#include "reporting/manager.h"

namespace tavro::desktop {

extern const base::Error ErrReportingUnavailable;  // "reporting unavailable"

// One connect attempt's analytics record, carried in the attempt's context
// and written only by that attempt's tasks.
struct ReportingConnectRecord {
  base::SteadyTime Started;
  std::string Mode;
  std::string Stage = "config";
  std::string RequestID;
  int Attempt = 0;
  std::string NodeType;
};
// The attempt's record, or null outside a reported attempt.
ReportingConnectRecord* reportingConnectRecord(const base::Context& ctx);

// "<1s", "1-3s", "3-5s", "5-10s", "10-20s" or ">20s".
std::string durationBucket(base::Duration d);
// The bucket of a failed attempt (the record's stage may become "probe").
std::string connectErrorBucket(const base::Context& ctx, const base::Error& err, ReportingConnectRecord& rec);
// The two-letter country of a server, upper-cased.
std::string reportingCountry(const apirecords::GroupedServer& server);

struct ReportingHooksOptions {
  std::string directory;  // "reporting" in the data folder
  std::string version;
  std::string build;
  std::string channel;
  base::Clock* clock = &base::SystemClock();
  std::function<std::string()> activeBaseURL;
  std::function<std::vector<std::string>()> baseURLs;
  // An active connection whose probes succeeded at least once.
  std::function<bool()> connectedWithProbe;
  std::function<ConnectPhase()> progressPhase;
  std::function<int()> progressAttempt;
  std::function<bool()> signedIn;
  std::function<void(const std::string&)> supportLog;
  // The daemon's crash and exit records.
  std::string daemonCrashFolder;
  // The transport of both relays; null: a transport of the manager's own.
  std::shared_ptr<httptransport::Transport> transport;
  std::function<std::optional<double>()> uniform;  // tests
  bool startLoop = true;
};

class ReportingHooks {
 public:
  explicit ReportingHooks(ReportingHooksOptions opts);
  ~ReportingHooks();

  // Creates the manager and the crash reporter, then applies the snapshot.
  base::Error Initialize(const appconfig::Snapshot& current);
  // The remote configuration's reporting settings (only a fetched snapshot).
  void ApplyConfig(const appconfig::Snapshot& snap);

  base::Result<reporting::Preferences> GetPreferences();
  base::Error SetPreferences(bool usageAnalytics, bool crashReports);
  base::Error AcknowledgeConsent();
  void TrackFeatureUse(const std::string& key);
  void Track(const std::string& event, const json::Value& properties);
  void ClearIdentity();
  void UpdateMembership(const std::string& member);
  void Open(bool cold);

  std::string connectionState() const;
  int apiIndex() const;
  void ObserveRequest(const base::Context& ctx, const api::RequestObservation& obs);
  void ObserveDomainSwitch(int from, int to, const std::string& reason);
  void AuthResult(const std::string& event, const std::string& method, const base::Error& err);
  apirecords::ActivityRequest activityRequest(const std::string& event, const std::string& trigger,
                                       const std::string& result, const std::string& variant);

  base::Context BeginConnect(const base::Context& ctx, const std::string& mode);
  void ConnectFailed(const base::Context& ctx, const base::Error& err);
  void ConnectSucceeded(const base::Context& ctx, const apirecords::GroupedServer& server);

  // The crash side of the journal hooks.
  void ObserveCrashRequest(const std::string& requestID, const std::string& route, int status, const base::Time& at);
  void CaptureNonFatal(const std::string& category, const base::Error& err);
  // The crash reporter for the program entry's last-chance report; null
  // without reporting.
  std::shared_ptr<reporting::CrashReporter> crashReporter() const;
  std::shared_ptr<reporting::Manager> manager() const;

  // Shutdown: the crash flush (2 s), the manager's close, the reporter's.
  void Shutdown();

 private:
  void activated();

  ReportingHooksOptions opts_;
  mutable std::mutex mu_;  // guards the two pointers; never held across a call into them
  std::shared_ptr<reporting::Manager> manager_;
  std::shared_ptr<reporting::CrashReporter> crash_;
  std::atomic<bool> opened_{false};
};

}  // namespace tavro::desktop
