// The API client's network gate: the classifier and probes, the server-clock
// check, the control-plane DNS cache and the tracking of connections across
// tunnel changes, installed on the client's transport when the client is
// built. The operations below are the client's; each takes the client and
// does nothing (or answers false / 0) when its gate is not this one.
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

namespace tavro::api {

class IntelGate : public NetworkGate {
 public:
  explicit IntelGate(Client& client);
  ~IntelGate() override;

  Error CheckNetwork(const Context& ctx) override;
  Error ClassifyFailure(const Context& ctx, const Error& err) override;
  std::function<Error(const Error&)> BeginExchange(Context& ctx, HTTPRequest& req) override;
  void ObserveReply(const Context& ctx, const HTTPResponse& resp) override;
  void RecordAPISuccess() override;

  bool ValidateNetworkRecovery(const Context& ctx);
  void InvalidateNetworkProbe();
  void NotifyClockChanged();
  void DropIdleConnections();
  size_t CloseTunnelConnections();
  void PrepareControlPlaneDNS(const Context& ctx);
  // The authorities whose addresses are cached: those of the current base
  // addresses that are built-in ones, at most three; none on the test channel.
  std::vector<std::string> ControlDNSAuthorities() const;
  NetworkEvidence LastNetworkEvidence() const;
  Error ClockFailureFromProbe(std::string_view message);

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
  Client& client_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<NetworkIntel> intel_;
  TransportHooks previous_;
  std::mutex page_mu_;
  NeutralCheckPage page_;  // the connectivity-check page of the default neutral probe
};

// The client's usual gate, for WithNetworkGate.
std::unique_ptr<NetworkGate> NewNetworkGate(Client& client);
// The option that gives a client this gate.
Option WithNetworkIntelligence();

// The client's gate when it is the one above.
IntelGate* IntelGateOf(Client& client);

bool ValidateNetworkRecovery(Client& client, const Context& ctx);
void InvalidateNetworkProbe(Client& client);
void NotifyClockChanged(Client& client);
void DropIdleConnections(Client* client);
size_t CloseTunnelConnections(Client* client);
void PrepareControlPlaneDNS(Client& client, const Context& ctx);
NetworkEvidence LastNetworkEvidence(Client& client);
Error ClockFailureFromProbe(Client& client, std::string_view message);

}  // namespace tavro::api
