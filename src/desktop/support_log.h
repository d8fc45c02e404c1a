// The plain support log and the logs folder.
#pragma once

#include <cstdint>
#include <string>

namespace tavro::desktop {

inline constexpr const char* kSupportLogFile = "zelmar-desktop.log";
inline constexpr const char* kDebugExportFile = "zelmar-debug-logs.txt";
inline constexpr const char* kNoDiagnosticLogs = "No diagnostic log files found.\n";
// Past this size the support log becomes its ".1" file (one previous file
// kept) before the next line is written.
inline constexpr int64_t kSupportLogMaxBytes = 4 << 20;

// One support-log line: RFC 3339 time with up to nine fraction digits, a
// blank, the redacted message and a line feed.
std::string supportLogLine(const std::string& timestamp, const std::string& message);

// The PRETTY_NAME of an os-release file, "Linux" without one.
std::string osReleasePrettyName(const std::string& path);
// The DMI product name, "Linux PC" when unreadable or blank.
std::string dmiProductName(const std::string& path);

}  // namespace tavro::desktop
