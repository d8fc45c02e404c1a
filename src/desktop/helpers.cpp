// Small helpers shared by many concerns.
#include "desktop/app.h"

namespace tavro::desktop {

base::Error App::openExternalURL(const std::string&) { return {}; }
base::Error App::startDetached(const std::vector<std::string>&) { return {}; }

}  // namespace tavro::desktop
