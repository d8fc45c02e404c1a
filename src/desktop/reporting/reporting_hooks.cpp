/*
 * Turns app events into calls on one reporting manager and one crash reporter, which Initialize
 * builds and publishes under mu_. Until then tracking calls are dropped, while the preference and
 * consent methods return ErrReportingUnavailable. Remote configuration reaches the manager through
 * ApplyConfig, after which activated sends the opening event once analytics is on. A connect
 * attempt starts in BeginConnect, which puts a record into the context; request observation adds
 * to it, and ConnectFailed or ConnectSucceeded turns it into one event with coarse buckets.
 * Shutdown flushes crashes before it closes the manager.
 */
#include "desktop/reporting/reporting_hooks.h"

#include <algorithm>

#include "access/policy.h"
#include "base/strings.h"
#include "base/wire_enum.h"
#include "desktop/app_error.h"
#include "desktop/connect_failure.h"

namespace tavro::desktop {

const base::Error ErrReportingUnavailable = base::Error::New("reporting unavailable");

namespace {

const base::ContextKey<std::shared_ptr<ReportingConnectRecord>> kReportingConnectKey("reportingConnect");

}  // namespace

// The pointer is borrowed from the shared_ptr held by the context, so it must not be kept beyond
// that context.
ReportingConnectRecord* reportingConnectRecord(const base::Context& ctx) {
  const auto* p = ctx.Value(kReportingConnectKey);
  return p ? p->get() : nullptr;
}

// Each bound belongs to the upper bucket: exactly 3 s gives "3-5s" and exactly 20 s gives ">20s".
std::string durationBucket(base::Duration d) {
  using std::chrono::seconds;
  if (d < seconds(1)) return "<1s";
  if (d < seconds(3)) return "1-3s";
  if (d < seconds(5)) return "3-5s";
  if (d < seconds(10)) return "5-10s";
  if (d < seconds(20)) return "10-20s";
  return ">20s";
}

// Later checks override earlier ones: the error kind comes first, then cancellation, then an
// expired deadline, then a failed tunnel probe. The stage names the bucket only when all of these
// left "other".
std::string connectErrorBucket(const base::Context& ctx, const base::Error& err, ReportingConnectRecord& rec) {
  std::string bucket = "other";
  if (const AppError* a = AsAppError(err)) {
    const std::string& k = a->Kind;
    if (k == "network") bucket = "config_net";
    else if (k == "cancelled") bucket = "user_cancel";
    else if (k == "forbidden" || k == "access_denied") bucket = "config_403";
    else if (k == "node_offline") bucket = "ext_offline";
    else if (k == "probe_failed") {
      bucket = "probe_fail";
      // Set here because the deadline check below reads the stage: a probe_failed error in an
      // expired context ends as "probe_timeout", not "tunnel_timeout".
      rec.Stage = "probe";
    } else if (k == "server_error") bucket = "config_5xx";
    else if (k == "node_not_found") bucket = "config_404";
    else if (k == "traffic_exceeded") bucket = "traffic_exceeded";
    else if (k == "device_limit_exceeded") bucket = "device_limit";
  }
  // The context is asked as well as the error, since a step stopped by cancellation may return an
  // error that does not say so.
  const bool ctxCancelled = ctx.Done() && base::Is(ctx.Err(), base::ErrCanceled);
  if (base::Is(err, base::ErrCanceled) || ctxCancelled) bucket = "user_cancel";
  const bool ctxExpired = ctx.Done() && base::Is(ctx.Err(), base::ErrDeadlineExceeded);
  if (base::Is(err, base::ErrDeadlineExceeded) || ctxExpired) {
    bucket = rec.Stage == "probe" ? "probe_timeout" : "tunnel_timeout";
  }
  if (base::Is(err, ErrTunnelProbeFailed)) bucket = "probe_fail";
  if (bucket == "other" && rec.Stage == "report") bucket = "report_fail";
  if (bucket == "other" && rec.Stage == "tunnel") bucket = "tunnel_start_fail";
  return bucket;
}

// The display location wins over the server's own country code; the result is empty when the
// chosen code is empty.
std::string reportingCountry(const apirecords::GroupedServer& server) {
  if (server.Display && server.Display->Location) return base::ToUpper(server.Display->Location->CountryCode);
  return base::ToUpper(server.CountryCode);
}

ReportingHooks::ReportingHooks(ReportingHooksOptions opts) : opts_(std::move(opts)) {
  // The connect methods use the clock without a null check, so a null one is replaced here.
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

ReportingHooks::~ReportingHooks() = default;

base::Error ReportingHooks::Initialize(const appconfig::Snapshot& current) {
  if (manager()) return {};  // once per process: one manager owns the file
  reporting::Options o;
  o.Directory = opts_.directory;
  o.Version = opts_.version;
  o.Build = opts_.build;
  o.Channel = opts_.channel;
  o.BaseURL = opts_.activeBaseURL;
  // These callbacks capture this, so the object must outlive the manager's use of them.
  o.APIIndex = [this] { return apiIndex(); };
  o.ConnectionState = [this] { return connectionState(); };
  o.HTTPClient = opts_.transport;
  o.clock = opts_.clock;
  o.uniform = opts_.uniform;
  o.supportLog = opts_.supportLog;
  o.startLoop = opts_.startLoop;
  auto m = reporting::Manager::New(std::move(o));
  if (!m) return m.error();
  auto crash = reporting::CrashReporter::New(*m);
  {
    // Both pointers are published before ApplyConfig runs, because it fetches them through
    // manager() and crashReporter() and would return early without a manager.
    std::lock_guard lock(mu_);
    manager_ = *m;
    crash_ = crash;
  }
  ApplyConfig(current);
  return {};
}

void ReportingHooks::ApplyConfig(const appconfig::Snapshot& snap) {
  auto m = manager();
  if (!m || snap.FetchedAt.IsZero()) return;
  reporting::Config c;
  c.Known = true;
  c.AnalyticsEnabled = snap.Flags.UsageAnalyticsEnabled;
  c.CrashEnabled = snap.Flags.CrashReportsEnabled;
  c.RegionTier = snap.RegionTier;
  // The default holds unless the snapshot carries a rate; a rate of 0 that is present replaces it.
  c.ErrorSampleRate = reporting::kDefaultErrorSampleRate;
  if (snap.ClientReporting) {
    c.AnalyticsSample = snap.ClientReporting->AnalyticsSample;
    c.PolicyVersion = snap.ClientReporting->PolicyVersion;
    if (snap.ClientReporting->ErrorSampleRate) c.ErrorSampleRate = *snap.ClientReporting->ErrorSampleRate;
    // The analytics identifier is passed on only while signed in; otherwise UID keeps its initial
    // value.
    if (opts_.signedIn && opts_.signedIn()) c.UID = snap.ClientReporting->AnalyticsUID;
  }
  m->ApplyConfig(std::move(c));
  activated();
  // Daemon exits are looked for with every fetched snapshot; the reporter
  // claims them only while it can send them.
  if (auto crash = crashReporter(); crash && !opts_.daemonCrashFolder.empty()) {
    (void)crash->ConsumeServiceExit(opts_.daemonCrashFolder);
  }
}

// Runs after every step that can switch analytics on: new configuration, changed preferences,
// acknowledged consent. While analytics is off the flag stays unset, so "app_open" is still sent
// when it is switched on later.
void ReportingHooks::activated() {
  auto m = manager();
  if (!m || !m->CurrentState().AnalyticsEnabled) return;
  bool expected = false;
  // The exchange succeeds for one caller only, so concurrent calls cannot send the event twice.
  if (opened_.compare_exchange_strong(expected, true)) m->Track("app_open", json::Value{{"cold", true}});
}

base::Result<reporting::Preferences> ReportingHooks::GetPreferences() {
  auto m = manager();
  if (!m) return base::Fail(ErrReportingUnavailable);
  return m->GetPreferences();
}

base::Error ReportingHooks::SetPreferences(bool usageAnalytics, bool crashReports) {
  auto m = manager();
  if (!m) return ErrReportingUnavailable;
  if (base::Error e = m->SetPreferences(usageAnalytics, crashReports)) return e;
  activated();
  return {};
}

base::Error ReportingHooks::AcknowledgeConsent() {
  auto m = manager();
  if (!m) return ErrReportingUnavailable;
  if (base::Error e = m->AcknowledgeConsent()) return e;
  activated();
  return {};
}

void ReportingHooks::TrackFeatureUse(const std::string& key) { Track("feature_use", json::Value{{"key", key}}); }

void ReportingHooks::Track(const std::string& event, const json::Value& properties) {
  if (auto m = manager()) m->Track(event, properties);
}

void ReportingHooks::ClearIdentity() {
  if (auto m = manager()) m->ClearIdentity();
}

void ReportingHooks::UpdateMembership(const std::string& member) {
  if (auto m = manager()) m->UpdateMembership(member);
}

void ReportingHooks::Open(bool cold) {
  if (auto m = manager()) m->Open(cold);
}

// A probed connection is checked first and wins over the progress phase. Without it, any phase
// other than kNone or kIdle reads as connecting, and a missing phase callback reads as
// disconnected.
std::string ReportingHooks::connectionState() const {
  auto text = [](ConnectionState s) { return std::string(base::ToWire(s)); };
  if (opts_.connectedWithProbe && opts_.connectedWithProbe()) return text(ConnectionState::kConnected);
  const ConnectPhase phase = opts_.progressPhase ? opts_.progressPhase() : ConnectPhase::kNone;
  const bool idle = phase == ConnectPhase::kNone || phase == ConnectPhase::kIdle;
  return text(idle ? ConnectionState::kDisconnected : ConnectionState::kConnecting);
}

// Position of the active address in the list. 0 stands for the first entry and also for an
// unlisted address or a missing callback.
int ReportingHooks::apiIndex() const {
  if (!opts_.activeBaseURL || !opts_.baseURLs) return 0;
  const std::string active = opts_.activeBaseURL();
  const auto all = opts_.baseURLs();
  auto it = std::find(all.begin(), all.end(), active);
  return it == all.end() ? 0 : static_cast<int>(it - all.begin());
}

// Keeps the identifier of the latest failed request on the two connect routes, for ConnectFailed
// to attach. A later success does not clear it.
void ReportingHooks::ObserveRequest(const base::Context& ctx, const api::RequestObservation& obs) {
  ReportingConnectRecord* rec = reportingConnectRecord(ctx);
  if (!rec) return;
  const bool route = obs.Route == "/api/v1/client/config/{id}" || obs.Route == "/api/v1/client/connect";
  // A 200 whose body could not be decoded counts as failed, and so does a status of 0.
  const bool failed = obs.StatusCode < 200 || obs.StatusCode > 299 || obs.DecodeFailed;
  if (route && failed) rec->RequestID = obs.RequestID;
}

void ReportingHooks::ObserveDomainSwitch(int from, int to, const std::string& reason) {
  Track("api_domain_switch", json::Value{{"from_idx", from}, {"to_idx", to}, {"reason", reason}});
}

void ReportingHooks::AuthResult(const std::string& event, const std::string& method, const base::Error& err) {
  json::Value p = {{"method", method}};
  // Only success or failure is sent; the error's own text and kind stay out of the event.
  if (err) {
    p["result"] = "fail";
    p["err"] = "other";
  } else {
    p["result"] = "ok";
    p["err"] = "";
  }
  Track(event, p);
}

apirecords::ActivityRequest ReportingHooks::activityRequest(const std::string& event, const std::string& trigger,
                                                     const std::string& result, const std::string& variant) {
  apirecords::ActivityRequest r;
  r.Event = event;
  r.Trigger = trigger;
  r.Result = result;
  r.Variant = variant;
  auto m = manager();
  // The install identifier goes out only with the user's consent; without a manager the request is
  // marked as not consented.
  if (m && m->UserConsent()) r.InstallID = m->InstallID();
  else r.AnalyticsConsent = false;
  return r;
}

// The caller must carry on with the returned context: the later connect hooks find the attempt
// only through the record stored in it.
base::Context ReportingHooks::BeginConnect(const base::Context& ctx, const std::string& mode) {
  auto rec = std::make_shared<ReportingConnectRecord>();
  rec->Started = opts_.clock->Steady();
  rec->Mode = mode;
  Track("connect_start", json::Value{{"mode", mode}});
  return base::WithValue(ctx, kReportingConnectKey, std::move(rec));
}

void ReportingHooks::ConnectFailed(const base::Context& ctx, const base::Error& err) {
  ReportingConnectRecord* rec = reportingConnectRecord(ctx);
  if (!err || !rec) return;
  // Must run before the properties are built, since it may change the stage they report. For a
  // probe_failed error the event then carries stage "probe".
  const std::string bucket = connectErrorBucket(ctx, err, *rec);
  json::Value p = {{"node_type", rec->NodeType},
                   {"stage", rec->Stage},
                   {"err", bucket},
                   {"mode", rec->Mode},
                   {"ms_b", durationBucket(opts_.clock->Since(rec->Started))},
                   {"attempt", std::clamp(rec->Attempt, 1, 3)},
                   {"net", "other"}};
  // The request identifier is attached only at the stages "config" and "report"; a failure further
  // on does not carry an earlier request's identifier.
  if ((rec->Stage == "config" || rec->Stage == "report") && !rec->RequestID.empty()) p["rid"] = rec->RequestID;
  Track("connect_failed", p);
}

void ReportingHooks::ConnectSucceeded(const base::Context& ctx, const apirecords::GroupedServer& server) {
  ReportingConnectRecord* rec = reportingConnectRecord(ctx);
  // Without a record the start is taken as now, so the duration falls into "<1s" and the mode
  // becomes "manual".
  const base::SteadyTime started = rec ? rec->Started : opts_.clock->Steady();
  const std::string mode = rec ? rec->Mode : "manual";
  // Here the attempt number comes from the progress callback, not from the record, and is held to
  // 1 to 3: a fifth attempt is sent as 3.
  const int attempt = std::clamp(opts_.progressAttempt ? opts_.progressAttempt() : 1, 1, 3);
  json::Value p = {{"mode", mode},
                   {"node_type", std::string(base::ToWire(access::CategoryOfDisplay(server.Display)))},
                   {"ms_b", durationBucket(opts_.clock->Since(started))},
                   {"attempt", attempt},
                   {"net", "other"}};
  const std::string cc = reportingCountry(server);
  // Anything but a two-character code is left out of the event.
  if (cc.size() == 2) p["node_cc"] = cc;
  Track("connect_success", p);
}

void ReportingHooks::ObserveCrashRequest(const std::string& requestID, const std::string& route, int status,
                                         const base::Time& at) {
  if (auto c = crashReporter()) c->ObserveRequest(requestID, route, status, at);
}

void ReportingHooks::CaptureNonFatal(const std::string& category, const base::Error& err) {
  if (auto c = crashReporter()) (void)c->CaptureNonFatal(category, err);
}

std::shared_ptr<reporting::CrashReporter> ReportingHooks::crashReporter() const {
  // The lock covers only the copy. The returned shared_ptr keeps the reporter alive while the
  // caller uses it unlocked.
  std::lock_guard lock(mu_);
  return crash_;
}

std::shared_ptr<reporting::Manager> ReportingHooks::manager() const {
  std::lock_guard lock(mu_);
  return manager_;
}

void ReportingHooks::Shutdown() {
  auto crash = crashReporter();
  auto m = manager();
  // The crash reporter was built over the manager, so its flush runs while the manager is still
  // open.
  if (crash) (void)crash->Flush(std::chrono::seconds(2));
  if (m) m->Close();
  if (crash) crash->Close();
}

}  // namespace tavro::desktop
