// The network gate and the failure classifier that the request frame consults,
// behind one interface. The client builds its gate once, at the end of its
// construction, through the factory its options give; the gate may install hooks on the
// client's transport at that moment (dial, resolve overrides, connection
// tracking).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "httptransport/transport.h"
#include "base/context.h"
#include "base/error.h"

namespace tavro::api {

class Client;

// The connection the request ran on was closed because the tunnel it belonged
// to went away. Never failed over.
extern const base::Error ErrControlPlaneConnectionClosed;
// A GET whose route changed while a tunnel was being set up; the frame repeats
// it once against the same address.
extern const base::Error errControlPlaneRouteChanged;

class NetworkGate {
 public:
  virtual ~NetworkGate() = default;

  // Runs before a request leaves: nothing, the context's error, or a network
  // failure (then nothing is sent).
  virtual base::Error CheckNetwork(const base::Context& ctx) = 0;
  // The last error of a failed request: returned unchanged, or as a network
  // failure with a code, or as a suppressed network error. Never fails.
  virtual base::Error ClassifyFailure(const base::Context& ctx, const base::Error& err) = 0;

  // Wraps one exchange before it is sent; it may add values to the context
  // that the exchange is sent under. The returned function is applied to the
  // exchange's send or read error (absent: errors pass unchanged).
  virtual std::function<base::Error(const base::Error&)> BeginExchange(base::Context& ctx, httptransport::HTTPRequest& req) {
    (void)ctx;
    (void)req;
    return nullptr;
  }
  // A reply arrived (its Date header is the service's clock).
  virtual void ObserveReply(const base::Context& ctx, const httptransport::HTTPResponse& resp) {
    (void)ctx;
    (void)resp;
  }
  // A request of the frame succeeded.
  virtual void RecordAPISuccess() {}
};

// Builds the gate of a client under construction, handed to the client in its
// options (ClientOptions::networkGate, or WithNetworkGate). The rest of the
// client is set, its base addresses included.
using NetworkGateFactory = std::function<std::shared_ptr<NetworkGate>(Client& client)>;

// The gate of a client built without one: every request goes out, and errors
// pass unchanged.
std::shared_ptr<NetworkGate> NewOpenGate();

}  // namespace tavro::api
