// Redaction of journal lines and free-text log lines.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/json_raw.h"

namespace tavro::logging {

extern const base::Error ErrLineNotUTF8;         // "diagnostic line is not UTF-8"
extern const base::Error ErrLineNotObject;       // "diagnostic line is not a JSON object"
extern const base::Error ErrLineTrailing;        // "diagnostic line contains trailing content"
extern const base::Error ErrLineNestingTooDeep;  // "diagnostic nesting exceeds 16 levels"

inline constexpr int kMaxDiagnosticDepth = 16;

// Checks one journal line (a JSON object) and rewrites it without sensitive
// members and with sensitive text masked. The result is compact JSON without
// a line feed, keys in byte order, numbers exactly as they were written.
base::Result<std::string> RedactJSONLine(std::string_view line);
// Reads a journal line as RedactJSONLine does: numbers kept as written, at
// most kMaxDiagnosticDepth levels.
json::RawParseResult ParseLine(std::string_view line);

// Masks a free-text log line (support log); never fails.
std::string Redact(std::string_view text);

// The building blocks, exposed for the journal and the tests.
bool sensitiveDiagnosticKey(std::string_view key);
bool networkClassCode(std::string_view code);
std::string redactDiagnosticString(std::string_view text, std::string_view key);
json::RawValue redactDiagnosticValue(const json::RawValue& value, std::string_view key);
// Redacts an already parsed line (the top object); the parse checks are the caller's.
std::string redactParsedLine(const json::RawValue& object);

}  // namespace tavro::logging
