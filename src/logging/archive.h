// The diagnostic archive of a support upload: the recent journal lines of one
// or more journals merged in time order, and a small metadata document.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace tavro::logging {

extern const base::Error ErrArchiveMetadataTooLarge;  // "diagnostic metadata exceeds archive limit"

inline constexpr size_t kMaxDiagnosticArchiveBytes = 5000000;

// A ZIP file with "logs.jsonl" and "meta.json" (both Deflate, no times, no
// extra fields) of at most limit bytes; the oldest journal lines go first
// when it would be larger.
base::Result<std::string> BuildDiagnosticArchive(const std::vector<std::string>& journalPaths,
                                                 const std::map<std::string, json::Value>& metadata,
                                                 base::Clock& clock = base::SystemClock(),
                                                 size_t limit = kMaxDiagnosticArchiveBytes);

// The switches that may leave the machine, each with a boolean value.
std::map<std::string, bool> diagnosticSwitches(const json::Value& value);

}  // namespace tavro::logging
