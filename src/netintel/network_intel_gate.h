// The API client's network gate: the classifier and probes, the server-clock
// check, the control-plane DNS cache and the tracking of connections across
// tunnel changes, installed on the client's transport when the client is
// built. The application core reaches it through its NetworkIntelligence.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "netintel/conn_tracker.h"
#include "netintel/dns_cache.h"
#include "netintel/network_classify.h"
#include "api/network_gate.h"
#include "netintel/neutral_http_probe.h"

namespace tavro::netintel {

class IntelGate : public api::NetworkGate {
 public:
  explicit IntelGate(api::Client& client);
  ~IntelGate() override;

  base::Error CheckNetwork(const base::Context& ctx) override;
  base::Error ClassifyFailure(const base::Context& ctx, const base::Error& err) override;
  std::function<base::Error(const base::Error&)> BeginExchange(base::Context& ctx, httptransport::HTTPRequest& req) override;
  void ObserveReply(const base::Context& ctx, const httptransport::HTTPResponse& resp) override;
  void RecordAPISuccess() override;

  bool ValidateNetworkRecovery(const base::Context& ctx);
  void InvalidateNetworkProbe();
  void NotifyClockChanged();
  void DropIdleConnections();
  size_t CloseTunnelConnections();
  void PrepareControlPlaneDNS(const base::Context& ctx);
  // The authorities whose addresses are cached: those of the current base
  // addresses that are built-in ones, at most three; none on the test channel.
  std::vector<std::string> ControlDNSAuthorities() const;
  NetworkEvidence LastNetworkEvidence() const;
  base::Error ClockFailureFromProbe(std::string_view message);

  // Whether the DNS cache and the connection tracking are installed (not
  // when the transport dials by itself already).
  bool Installed() const;
  void SetNeutralCheckPage(NeutralCheckPage page);
  // Test seams: the resolver of the DNS cache, and the HTTPS port whose
  // addresses are cached (443 outside tests).
  void SetControlDNSLookupForTesting(LookupFunc lookup);
  void SetControlDNSPortForTesting(int port);
  NetworkIntel& intel() { return *intel_; }
  // Absent when not installed.
  ControlPlaneDNS* dns();
  TunnelConnTracker* tracker();

  struct Shared;  // what the transport's hooks hold on to

 private:
  api::Client& client_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<NetworkIntel> intel_;
  httptransport::TransportHooks previous_;
  std::mutex page_mu_;
  NeutralCheckPage page_;  // the connectivity-check page of the default neutral probe
};

// The option that gives a client its usual gate, for a client whose gate
// nobody calls (tools, tests of the frame).
api::Option WithNetworkIntelligence();

// The application core's handle on its client's network intelligence: the
// option that installs the gate on the client, then the gate's operations.
// The client owns the gate; a handle whose client is gone (or was never
// built) answers as for an absent client: false, 0, "skipped" evidence, and
// nothing done.
class NetworkIntelligence {
 public:
  NetworkIntelligence();

  // The option that gives a client the gate this handle then reaches.
  api::Option Install() const;
  // The installed gate, or nullptr.
  std::shared_ptr<IntelGate> gate() const;

  bool ValidateNetworkRecovery(const base::Context& ctx) const;
  void InvalidateNetworkProbe() const;
  void NotifyClockChanged() const;
  void DropIdleConnections() const;
  size_t CloseTunnelConnections() const;
  void PrepareControlPlaneDNS(const base::Context& ctx) const;
  NetworkEvidence LastNetworkEvidence() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

}  // namespace tavro::netintel
