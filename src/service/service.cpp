#include "service/service.h"

#include "base/files.h"
#include "linuxpaths/linuxpaths.h"
#include "version/version.h"

namespace tavro::service {

std::string DiagnosticLogPath(bool testChannel) {
  return base::JoinPath(linuxpaths::LogDir(testChannel), "diagnostics.jsonl");
}

std::string DiagnosticLogPath() {
  return DiagnosticLogPath(version::IsTest());
}

std::pair<std::string, base::Error> WindowsServiceStatus() {
  return {"", base::Error::New("Windows Service status is only available on Windows")};
}

std::pair<std::string, base::Error> WindowsServiceDiagnostics() {
  return {"", base::Error::New("Windows Service diagnostics are only available on Windows")};
}

}  // namespace tavro::service
