// The network gate and the failure classifier of the API client.
//
// CheckNetwork runs before a request leaves and refuses when the device's
// known state says there is no network or no internet. ClassifyFailure turns
// the last error of a failed request into a network Failure with a code, a
// SuppressedNetworkError (a condition that must not be shown as being
// offline), or returns it unchanged. The rules on the error's own shape act on
// every platform; the state-driven rules act only with a source that knows the
// device's state (the Linux source never does).
//
// The hooks are what the connection lifecycle and the health watchers plug in:
// whether a VPN context holds, whether a tunnel change is under way, and an
// observer for suppressed conditions. Absent hooks count as false / no
// listener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "netintel/neutral_probe.h"
#include "netintel/own_domain_probe.h"
#include "netintel/server_clock.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "networkstatus/network_status.h"

namespace tavro::netintel {

// A network condition that must not be shown as being offline. Carried as the
// payload of an error whose text is the text of Err and which wraps Err.
struct SuppressedNetworkError {
  networkstatus::Code Code = networkstatus::Code::kNoInternet;  // always "N2"
  api::SuppressionReason Reason = api::SuppressionReason::kNone;
  base::Error Err;
};

base::Error MakeSuppressedNetworkError(api::SuppressionReason reason, const base::Error& err);
bool IsSuppressedNetwork(const base::Error& err);
const SuppressedNetworkError* AsSuppressedNetwork(const base::Error& err);

// The evidence as a network event carries it: {"neutral_probe", "api_probe",
// "at"}, the time left out when unset.
json::Value EvidenceJSON(const NetworkEvidence& e);

// The request trigger carried in a context.
base::Context WithNetworkTrigger(const base::Context& ctx, std::string trigger);
std::string NetworkTriggerFrom(const base::Context& ctx);

// Hooks that the application plugs in.
// True when an active connection record exists, the daemon's recent status
// shows the system tunnel, or a network pause holds a node.
using VPNConnectedHook = std::function<bool()>;
// True while a tunnel start or stop runs and for 3 s after the last one ended.
using TunnelTransitionHook = std::function<bool()>;
// Hears suppressed conditions, on the task of the request that failed.
using NetworkEventObserver = std::function<void(const api::NetworkEvent&)>;
// Receives the own-domain probe's log line.
using NetworkProbeLogger = std::function<void(const std::string&)>;

// Error shapes the rules look at.
// The certificate is expired or not yet valid at the device's time.
bool IsCertificateTimeError(const base::Error& err);
bool isTLSFailure(const base::Error& err);
bool isTransportFailure(const base::Error& err);
bool isClassifiableFailure(const base::Error& err);

// What the gate is built with. Absent hooks count as false or as no listener.
struct NetworkIntelOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  std::shared_ptr<networkstatus::Source> source;  // absent: the unknown state
  VPNConnectedHook vpnConnected;
  TunnelTransitionHook tunnelTransition;
  NetworkEventObserver eventObserver;
  NetworkProbeLogger probeLogger;  // absent: the own-domain probe logs nothing
  // A replacement of the default neutral probe; when present it also lets the
  // classifier probe without a known state.
  NeutralProbeFunc neutralProbe;
  // The default neutral probe (over the client's transport).
  NeutralProbeFunc defaultNeutralProbe;
  // The active base address's text and the number of base addresses.
  std::function<std::string()> activeEntry;
  std::function<size_t()> baseCount;
  // Closes the HTTP client's idle connections.
  std::function<void()> dropIdleConnections;
  // The own-domain probe's view of the client (its logger and API-success
  // recording are filled in here).
  OwnDomainEnv ownDomains;
  // The health check's time limit, used to size the probe context.
  base::Duration pingTimeout = std::chrono::seconds(5);
};

class NetworkIntel {
 public:
  explicit NetworkIntel(NetworkIntelOptions opts);

  base::Error CheckNetwork(const base::Context& ctx);
  base::Error ClassifyFailure(const base::Context& ctx, const base::Error& err);
  bool ValidateNetworkRecovery(const base::Context& ctx);
  // Forgets the results of the neutral and own-domain probes.
  void InvalidateNetworkProbe();
  // The wall clock jumped: forgets the clock failure and the probe results and
  // closes idle connections.
  void NotifyClockChanged();
  void DropIdleConnections();
  // A "T1" failure for a reachability probe that failed only on certificate time.
  base::Error ClockFailureFromProbe(std::string_view message);
  NetworkEvidence LastNetworkEvidence() const { return neutral_.LastNetworkEvidence(); }

  // Called by the request frame.
  void RecordServerDate(ClockSource source, std::string_view date, std::string_view age) {
    clock_state_.RecordServerDate(source, date, age);
  }
  void ClearClockFailure() { clock_state_.ClearClockFailure(); }
  void RecordAPISuccess() { neutral_.RecordAPISuccess(); }

  bool connectedVPN() const { return opts_.vpnConnected && opts_.vpnConnected(); }
  bool inTunnelTransition() const { return opts_.tunnelTransition && opts_.tunnelTransition(); }
  networkstatus::State networkState() const { return opts_.source ? opts_.source->Snapshot() : networkstatus::State{}; }

  ServerClock& serverClock() { return clock_state_; }
  NeutralProber& neutral() { return neutral_; }
  OwnDomainProber& ownDomains() { return own_; }

  base::Error classifyCertificateTime(const base::Error& err);
  base::Error classifyClockSkew(const base::Context& ctx, const base::Error& err);

 private:
  void emitSuppressed(const base::Context* ctx, networkstatus::Code code, api::SuppressionReason reason);
  // What a failure means when the own domains did not answer: a status code,
  // or none and why it was suppressed.
  struct OwnDomainsDown {
    networkstatus::Code code = networkstatus::Code::kNone;
    api::SuppressionReason reason = api::SuppressionReason::kNone;
  };
  OwnDomainsDown classifyOwnDomainsDown(const base::Context& ctx);
  base::Error clockFailure(std::string evidence, const base::Error& cause);
  std::string entry() const { return opts_.activeEntry ? opts_.activeEntry() : std::string(); }

  NetworkIntelOptions opts_;
  base::Clock& clock_;
  ServerClock clock_state_;
  NeutralProber neutral_;
  OwnDomainProber own_;
};

}  // namespace tavro::netintel
