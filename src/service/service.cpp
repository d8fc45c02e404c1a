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

base::Result<std::string> WindowsServiceStatus() {
  return base::Fail(base::Error::New("Windows Service status is only available on Windows"));
}

base::Result<std::string> WindowsServiceDiagnostics() {
  return base::Fail(base::Error::New("Windows Service diagnostics are only available on Windows"));
}

}  // namespace tavro::service
