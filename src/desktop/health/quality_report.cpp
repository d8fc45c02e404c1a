/*
 * Reports how a connection fared under its quality probe. A success is posted through the engine's
 * SOCKS5 entry, a failure through the sendObservation callback; both start with validQualityProbe
 * and return silently when a condition is not met. SharedFailureAfterTeardown asks the daemon
 * about one attempt and hands back a stage with a report function. Nothing is sent until the
 * caller runs that function, which starts ReportFailure on tasks_.
 */
#include "desktop/health/quality_report.h"

#include "api/client.h"
#include "base/strings.h"
#include "httptransport/transport.h"
#include "httptransport/url.h"
#include "ids/ids.h"
#include "reachability/prober.h"
#include "reachability/socks5.h"

namespace tavro::desktop {

namespace {

bool failureStageReported(const std::string& s) {
  return s == "tcp_timeout" || s == "reality_handshake_failed" || s == "https_probe_failed";
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

}  // namespace

bool validQualityProbe(const std::optional<apirecords::QualityProbe>& probe, const std::string& connectionID,
                       const std::string& nodeID, const base::Time& now) {
  if (!probe || probe->Token.empty() || probe->ConfigFingerprint.empty()) return false;
  if (probe->ConnectionID != connectionID || probe->NodeID != nodeID) return false;
  // ReportSuccess appends this endpoint to the base URL and sends the bearer token there, so only
  // the one fixed path is accepted.
  if (probe->Endpoint != kQualityProbeEndpoint) return false;
  auto expires = base::ParseRFC3339(probe->ExpiresAt);
  // An expiry that does not parse makes the probe invalid, just as a past one does.
  return expires && expires->After(now);
}

std::string sharedFailureStage(const ipc::StatusResult& status, const std::string& attemptID) {
  // A status about another attempt says nothing about this one.
  if (status.attempt_id != attemptID) return "";
  // Received payload or a successful probe shows that the tunnel worked at some point, so the core
  // failure no longer counts. "https_probe_failed" is never returned here, though ReportFailure
  // accepts it.
  if (!status.last_payload_at.empty() || !status.last_probe_ok_at.empty()) return "";
  if (status.core_failure == "tcp_timeout" || status.core_failure == "reality_handshake_failed") {
    return status.core_failure;
  }
  return "";
}

QualityReports::QualityReports(QualityReportsOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

// The tasks use this object, so they must be finished before its members go.
QualityReports::~QualityReports() { tasks_.Shutdown(); }

void QualityReports::ReportSuccess(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                                   const std::string& connectionID, const std::string& nodeID,
                                   const std::string& deviceID) {
  if (!validQualityProbe(probe, connectionID, nodeID, now()) || ctx.Done()) return;
  if (!opts_.token || !opts_.activeBaseURL) return;
  auto token = opts_.token(ctx);
  if (!token || token->empty()) return;
  auto base = httptransport::ParseURL(opts_.activeBaseURL());
  // The request carries the bearer token, so a base URL with a scheme other than https is refused.
  if (!base || base->scheme != "https" || base->host.empty()) return;
  const std::string host = base->host.find(':') != std::string::npos ? "[" + base->host + "]" : base->host;
  const std::string url = "https://" + host + (base->port.empty() ? "" : ":" + base->port) + probe->Endpoint;

  apirecords::NodeProbeRequest body;
  body.Token = probe->Token;
  body.ConnectionID = connectionID;
  body.NodeID = nodeID;
  body.DeviceID = deviceID;
  body.ConfigFingerprint = probe->ConfigFingerprint;

  auto [c, cancel] = base::WithTimeout(ctx, kSuccessLimit, *opts_.clock);
  base::ScopedCancel done(cancel);
  httptransport::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.body = json::EncodeText(body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + *token);
  req.headers.Set("X-Client-Product", opts_.product);
  req.headers.Set("X-Client-Platform", opts_.platform);
  req.headers.Set("X-Client-Version", opts_.appVersion);
  req.headers.Set("X-Client-Channel", "direct");
  req.headers.Set("X-Client-Capabilities", joined(opts_.capabilities ? opts_.capabilities() : std::vector<std::string>{}));
  req.headers.Set("X-Device-ID", deviceID);
  req.headers.Set("X-Device-Anchor", api::DeviceAnchor(deviceID));
  // The token and body are meant for the URL built above, so a redirect answer ends the exchange.
  req.follow_redirects = false;
  req.no_replay = true;
  req.timeout = kSuccessLimit;
  req.max_body = 0;

  // A transport of its own, through the engine's quality entry only, with the
  // certificate checks of the tunnel probes.
  const std::string entry = opts_.socksAddress ? opts_.socksAddress() : std::string(kQualitySOCKS5);
  httptransport::TransportConfig cfg = reachability::TransportConfigFor(reachability::SOCKS5Dialer(entry), kSuccessLimit);
  if (opts_.caPEM) cfg.ca_pem = opts_.caPEM();
  // Lives for this one request. The outcome of Do is discarded, so a success report is tried once
  // and not queued.
  httptransport::Transport transport(std::move(cfg));
  (void)transport.Do(c, req);
  transport.CloseIdleConnections();
}

void QualityReports::ReportFailure(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                                   const std::string& connectionID, const std::string& nodeID,
                                   const std::string& deviceID, const std::string& stage) {
  if (!validQualityProbe(probe, connectionID, nodeID, now()) || ctx.Done()) return;
  if (opts_.deviceNetworkUnavailable && opts_.deviceNetworkUnavailable()) return;
  // An empty stage or one outside the three known names ends here, before an event identifier is
  // made.
  if (!failureStageReported(stage) || !opts_.sendObservation) return;
  apirecords::NodeObservationRequest req;
  req.EventID = opts_.newEventID ? opts_.newEventID() : ids::NewUUID();
  req.ConnectionID = connectionID;
  req.NodeID = nodeID;
  req.DeviceID = deviceID;
  req.ConfigFingerprint = probe->ConfigFingerprint;
  req.FailureStage = std::string(base::TrimSpace(stage));
  // The limit spans the sendObservation call, whose error is ignored: this path has no queue of
  // its own.
  auto [c, cancel] = base::WithTimeout(ctx, kFailureLimit, *opts_.clock);
  base::ScopedCancel done(cancel);
  (void)opts_.sendObservation(c, req);
}

SharedFailure QualityReports::SharedFailureAfterTeardown(const base::Context& ctx,
                                                         const std::optional<apirecords::QualityProbe>& probe,
                                                         const std::string& connectionID, const std::string& nodeID,
                                                         uint64_t evidenceIndex, const std::string& deviceID,
                                                         uint64_t generation) {
  if (ctx.Done() || !validQualityProbe(probe, connectionID, nodeID, now())) return {};
  // The report function may run after the caller's probe is gone, so it carries this copy.
  const apirecords::QualityProbe copy = *probe;
  const std::string attempt = opts_.attemptID ? opts_.attemptID(evidenceIndex) : "";
  if (attempt.empty() || !opts_.daemonStatus) return {};
  base::Result<ipc::StatusResult> status = base::Fail(base::ErrCanceled);
  {
    // Cancelling ctx does not cut the status call short; only kStatusLimit does. The cancellation
    // still counts, because ctx is tested again right after the call.
    auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kStatusLimit, *opts_.clock);
    base::ScopedCancel done(cancel);
    status = opts_.daemonStatus(c);
    // Once the limit has passed, even an answer that did arrive is discarded.
    if (c.Done()) return {};
  }
  if (!status || ctx.Done()) return {};
  const std::string stage = sharedFailureStage(*status, attempt);
  if (stage.empty()) return {};
  SharedFailure out;
  out.stage = stage;
  // Captures its data by value but this as a pointer, so the function must not be called after the
  // QualityReports object is destroyed.
  out.report = [this, ctx, copy, connectionID, nodeID, deviceID, stage, generation] {
    // Last point at which cancelling ctx stops the report. The task then runs on a detached
    // context, bounded by kFailureLimit inside ReportFailure.
    if (ctx.Done()) return;
    base::Context detached = base::WithoutCancel(ctx);
    if (opts_.withGeneration) detached = opts_.withGeneration(detached, generation);
    // ReportFailure validates the probe again, so one that expired since the status check is not
    // reported.
    tasks_.Go([this, detached, copy, connectionID, nodeID, deviceID, stage](const base::Context&) {
      ReportFailure(detached, copy, connectionID, nodeID, deviceID, stage);
    });
  };
  return out;
}

void QualityReports::Wait() { tasks_.Wait(); }

}  // namespace tavro::desktop
