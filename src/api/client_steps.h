// The request frame's own steps, for the parts of the API client that live
// outside the frame (the endpoint services, the network gate) and for their
// tests. They are not the client's face: everything else uses Client.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/client.h"

namespace tavro::api::detail {

struct ClientSteps {
  // One POST to the active address only, never resent and never failed over.
  static Error DoNonReplay(Client& c, const Context& ctx, const std::string& body, const std::vector<httptransport::FormPart>& form,
                           const ReplyDecoder& decode, Endpoint ep) {
    return c.doNonReplay(ctx, body, form, decode, std::move(ep));
  }
  static Result<std::string> Token(const Client& c, const Context& ctx) { return c.token(ctx); }
  static uint64_t CurrentGeneration(const Client& c) { return c.currentGeneration(); }

  // Base addresses by index, as the own-domain probe walks them.
  static std::string BaseURLAt(const Client& c, int index) { return c.baseURLAt(index); }
  static std::vector<int> BaseURLAttemptOrder(const Client& c) { return c.baseURLAttemptOrder(); }
  static void MarkWorkingAfterRequest(Client& c, int index, bool persist) { c.markWorkingAfterRequest(index, persist); }
  static int ActiveIndex(const Client& c) { return c.activeIndex(); }
  static Error PingWithTimeout(Client& c, const Context& ctx, int index, Duration limit) {
    return c.pingWithTimeout(ctx, index, limit);
  }

  // The hooks and settings as the options gave them, read by the gate.
  static bool ConnectedVPN(const Client& c) { return c.opts_.vpnConnected && c.opts_.vpnConnected(); }
  static bool InTunnelTransition(const Client& c) { return c.opts_.tunnelTransition && c.opts_.tunnelTransition(); }
  static const std::shared_ptr<networkstatus::Source>& NetworkSource(const Client& c) { return c.opts_.networkSource; }
  static const std::function<void(const NetworkEvent&)>& EventObserver(const Client& c) { return c.opts_.eventObserver; }
  static const std::function<void(const std::string&)>& ProbeLogger(const Client& c) { return c.opts_.probeLogger; }
  static const DomainSwitchObserver& DomainSwitchObserverOf(const Client& c) { return c.opts_.domainSwitchObserver; }
  static Duration PingTimeout(const Client& c) { return c.pingTimeout_; }
  static const std::vector<std::string>& BuiltInBaseURLs(const Client& c) { return c.opts_.builtInBaseURLs; }

  // Headers of every request.
  static std::string CapabilityHeader(const Client& c) { return c.capabilityHeader(); }
  static Error SetContractHeaders(const Client& c, const Context& ctx, httptransport::HTTPHeaders& headers) {
    return c.setContractHeaders(ctx, headers);
  }
};

}  // namespace tavro::api::detail
