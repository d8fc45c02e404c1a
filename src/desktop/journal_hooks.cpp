// The journal's hooks and the ordered shutdown of the backend.
#include "desktop/app.h"

namespace tavro::desktop {

void App::recordDiagnostic(const logging::Record& record) {
  if (diagnosticsStore_) (void)diagnosticsStore_->Record(record);
}
void App::observeDiagnosticRequest(const api::RequestObservation&) {}
void App::recordSupportClassification(const std::string&) {}
base::Error App::ServiceShutdown() { return {}; }

}  // namespace tavro::desktop
