// The process-wide destination of the fatal-error report.
#pragma once

#include "base/error.h"

namespace tavro::servicecrash {

// Duplicates fd and writes the fatal-error report to it when the process dies
// of a fatal signal or an uncaught exception. Replaces an earlier destination.
base::Error registerFatalReport(int fd);
// Restores the handlers that were in place before and closes the duplicate.
base::Error unregisterFatalReport();

}  // namespace tavro::servicecrash
