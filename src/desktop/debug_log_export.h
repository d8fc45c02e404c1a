// Cleaning of log files for the debug-log export that a user hands to support.
#pragma once

#include <string>
#include <string_view>

#include "base/json_raw.h"

namespace tavro::desktop {

inline constexpr int kSafeDebugMaxDepth = 16;

// Rewrites a log file's content line by line: node configurations are
// omitted, device identifiers replaced, JSON (also inside text fields)
// cleaned, and every line then passes the journal redaction. Every input line
// gives exactly one output line ending in "\n".
std::string safeDebugLog(std::string_view bytes);

json::RawValue safeDebugValue(const json::RawValue& value, int depth);
std::string safeDebugString(std::string_view text, int depth);

// Appends the service section: a status block and the daemon's own log files
// from the "logs" folder beside the running executable. Returns how many of
// the daemon's log files it found.
int appendServiceDebugLogs(std::string& buffer);
// The same with the executable's path given; an empty path ends the section
// after the status block.
int appendServiceDebugLogsFor(std::string& buffer, const std::string& executablePath);

}  // namespace tavro::desktop
