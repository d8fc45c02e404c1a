// The shell's door to the tunnel attempts' transition (connect/tunnel_attempts.h).
#include "desktop/app.h"
#include "desktop/connect/tunnel_attempts.h"

namespace tavro::desktop {

TunnelTransition& App::tunnelTransition() { return tunnelAttempts_->Transition(); }

}  // namespace tavro::desktop
