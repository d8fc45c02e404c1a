// The plain support log and the operations on the logs folder.
#include "desktop/app.h"

namespace tavro::desktop {

void App::writeSupportLog(const std::string&) {}
void App::writeDiagnosticLog(const std::string&) {}
base::Result<std::string> App::ExportDebugLogs(const base::Context&) { return std::string(); }
base::Error App::RevealDebugLogs(const base::Context&) { return {}; }
base::Error App::ClearDebugLogs(const base::Context&) { return {}; }
App::LogStats App::logStats() const { return {}; }
base::Error App::revealPath(const std::string&) { return {}; }

}  // namespace tavro::desktop
