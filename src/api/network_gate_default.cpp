// The gate of a device whose network state is unknown: it never refuses a
// live context, and the classifier applies only the rules that look at the
// error itself (already classified, session and business errors, cancellation,
// closure by tunnel removal, timeouts and server errors).
#include <cerrno>

#include "api/client.h"
#include "api/errors.h"
#include "api/network_gate.h"
#include "networkstatus/network_status.h"

namespace tavro::api {

namespace {

class shapeGate : public NetworkGate {
 public:
  explicit shapeGate(Client& client) : client_(&client) {}

  Error CheckNetwork(const Context& ctx) override { return ctx.Err(); }

  Error ClassifyFailure(const Context& ctx, const Error& err) override {
    if (!err) return {};
    if (networkstatus::AsFailure(err)) return err;
    if (base::Is(err, ErrNoLocalToken) || base::Is(err, ErrStaleResponse) || base::Is(err, ErrUnauthorized)) return err;
    auto [api, isAPI] = AsAPIError(err);
    if (isAPI && api.HasBusinessCode()) return err;
    if (base::Is(err, base::ErrCanceled) && ctx.Done() && base::Is(ctx.Err(), base::ErrCanceled)) return err;
    if (const TransportFailure* t = base::As<TransportFailure>(err);
        t && t->kind == TransportFailureKind::kCanceled) {
      return err;
    }
    if (base::Is(err, ErrControlPlaneConnectionClosed)) return err;
    std::string code;
    const TransportFailure* t = base::As<TransportFailure>(err);
    if (t && t->os_errno == ENETUNREACH) {
      code = client_->connectedVPN() ? networkstatus::kNetworkLostVPN : networkstatus::kNoNetwork;
    } else if (IsTimeoutError(err)) {
      if (!client_->connectedVPN()) code = networkstatus::kTimeout;
    } else if (isAPI && api.StatusCode >= 500) {
      code = networkstatus::kServerError;
    }
    if (code.empty()) return err;
    return networkstatus::FailureError(networkstatus::NewFailure(code, {}, client_->ActiveBaseURL(), err));
  }

 private:
  Client* client_;
};

}  // namespace

std::unique_ptr<NetworkGate> NewNetworkGate(Client& client) { return std::make_unique<shapeGate>(client); }

}  // namespace tavro::api
