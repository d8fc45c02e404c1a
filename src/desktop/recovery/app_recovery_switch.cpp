// App's side of the recovery switch.
#include "desktop/app.h"

namespace tavro::desktop {

bool App::recoverySwitch(bool, const ipc::StatusResult&) { return false; }

}  // namespace tavro::desktop
