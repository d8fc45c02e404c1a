// Quality reports: the service may attach a quality probe to its answer to a
// connect report, a short-lived token that lets the client prove that a node
// really carries traffic. A passed tunnel probe sends the token back through
// the new tunnel itself (the engine's second local SOCKS5 entry), a failed
// one sends a node observation with the failure stage; a free shared node
// whose probe got no answer at all asks the daemon what its proxy core saw
// and reports that once the tunnel is cleaned up.
//
// The token leaves only over HTTPS with the certificate and host name
// verified as the tunnel probes verify them: any local program may listen
// on the entry's port when the engine does not run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apirecords/records_reports.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/time.h"
#include "ipc/records.h"

namespace tavro::desktop {

inline constexpr const char* kQualityProbeEndpoint = "/api/v1/client/node-probe";
inline constexpr const char* kQualitySOCKS5 = "127.0.0.1:10810";

// The probe is present, has a token and a configuration fingerprint, names
// this connection and node, the exact endpoint, and expires after now.
bool validQualityProbe(const std::optional<apirecords::QualityProbe>& probe, const std::string& connectionID,
                       const std::string& nodeID, const base::Time& now);
// The daemon's core failure when the reply is this attempt's, the tunnel
// never carried payload nor passed a probe, and the failure is "tcp_timeout"
// or "reality_handshake_failed"; else empty.
std::string sharedFailureStage(const ipc::StatusResult& status, const std::string& attemptID);

struct QualityReportsOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The session token; empty or an error: no success report.
  std::function<base::Result<std::string>(const base::Context&)> token;
  // The API client's active base address.
  std::function<std::string()> activeBaseURL;
  // The identity headers' values.
  std::string product;
  std::string platform;
  std::string appVersion;
  std::function<std::vector<std::string>()> capabilities;
  // The engine's quality entry; absent: kQualitySOCKS5.
  std::function<std::string()> socksAddress;
  // The authority the tunnel probes trust instead of the system store (tests
  // and the dev channel); absent or empty: the system store.
  std::function<std::string()> caPEM;
  // The device itself has no usable network. Absent: never.
  std::function<bool()> deviceNetworkUnavailable;
  // POST "/client/node-observations" through the API client.
  std::function<base::Error(const base::Context&, const apirecords::NodeObservationRequest&)> sendObservation;
  // The daemon's "GetStatus".
  std::function<base::Result<ipc::StatusResult>(const base::Context&)> daemonStatus;
  // The daemon's attempt identifier of an evidence record; empty: unknown.
  std::function<std::string(uint64_t index)> attemptID;
  // The context of a report that the API client drops when the session
  // generation has moved since.
  std::function<base::Context(const base::Context&, uint64_t generation)> withGeneration;
  // A fresh event identifier. Absent: a random UUID.
  std::function<std::string()> newEventID;
};

// What the shared-node check found: the stage (empty: none) and the report
// to run once the tunnel is cleaned up.
struct SharedFailure {
  std::string stage;
  std::function<void()> report;
};

class QualityReports {
 public:
  static constexpr base::Duration kSuccessLimit = std::chrono::seconds(3);
  static constexpr base::Duration kFailureLimit = std::chrono::seconds(2);
  static constexpr base::Duration kStatusLimit = std::chrono::seconds(2);

  explicit QualityReports(QualityReportsOptions opts);
  // Waits for the deferred reports in flight.
  ~QualityReports();
  QualityReports(const QualityReports&) = delete;
  QualityReports& operator=(const QualityReports&) = delete;

  // Sends the token back through the tunnel; returns whatever happens.
  void ReportSuccess(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                     const std::string& connectionID, const std::string& nodeID, const std::string& deviceID);
  // Sends a node observation with the stage (neither limited nor queued).
  void ReportFailure(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                     const std::string& connectionID, const std::string& nodeID, const std::string& deviceID,
                     const std::string& stage);
  SharedFailure SharedFailureAfterTeardown(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                                           const std::string& connectionID, const std::string& nodeID,
                                           uint64_t evidenceIndex, const std::string& deviceID,
                                           uint64_t generation);
  // Waits for the deferred reports started so far.
  void Wait();

 private:
  base::Time now() const { return base::Time::FromSys(opts_.clock->Now()); }

  QualityReportsOptions opts_;
  base::TaskGroup tasks_;  // declared last: stopped first
};

}  // namespace tavro::desktop
