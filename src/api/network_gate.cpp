#include "api/network_gate.h"

namespace tavro::api {

const Error ErrControlPlaneConnectionClosed = Error::New("control-plane connection closed for tunnel change");
const Error errControlPlaneRouteChanged = Error::New("control-plane route changed during tunnel setup");

}  // namespace tavro::api
