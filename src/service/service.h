// The daemon's diagnostics journal, and the Linux answers of the service
// queries that only a Windows service manager can give.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace tavro::service {

// "diagnostics.jsonl" in the daemon's log folder of this build's channel.
std::string DiagnosticLogPath();
std::string DiagnosticLogPath(bool testChannel);

// Always "Windows Service status is only available on Windows".
base::Result<std::string> WindowsServiceStatus();
// Always "Windows Service diagnostics are only available on Windows".
base::Result<std::string> WindowsServiceDiagnostics();

}  // namespace tavro::service
