// Start-up registration of the replaceable engine router.
//
// The proxy engine runs in the tunnel daemon, never inside this process, and
// the engine document the client builds never refers to the replaceable
// router's configuration type. There is therefore no engine registry here to
// register a message type or a router factory with: the step exists so that
// start-up keeps its order, and it does nothing.
#pragma once

#include "base/error.h"

namespace tavro::service::engine {

// Full name of the replaceable router's configuration message, as the daemon's
// engine knows it.
inline constexpr const char* kSwappableRouterConfigType = "tavro.engine.SwappableRouterConfig";

// Always succeeds; see the note above. A failure here would end start-up.
base::Error RegisterSwappableRouter();

}  // namespace tavro::service::engine
