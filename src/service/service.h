// The daemon's diagnostics journal, and the Linux answers of the service
// queries that only a Windows service manager can give.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace tavro::service {

// "diagnostics.jsonl" in the daemon's log folder of this build's channel.
std::string DiagnosticLogPath();
std::string DiagnosticLogPath(bool testChannel);

// Always the empty state and "Windows Service status is only available on Windows".
std::pair<std::string, base::Error> WindowsServiceStatus();
// Always the empty text and "Windows Service diagnostics are only available on Windows".
std::pair<std::string, base::Error> WindowsServiceDiagnostics();

}  // namespace tavro::service
