#include "desktop/debug_log_export.h"

#include <limits.h>
#include <re2/re2.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_raw.h"
#include "base/strings.h"
#include "logging/redact.h"

namespace tavro::desktop {
namespace {

const char* const kServiceLogs[] = {"zelmar-recovery.log", "zelmar-xray.log", "zelmar-tun2socks.log"};
constexpr const char* kNested = "[redacted nested content]";

const RE2& deviceIDPattern() {
  static const RE2 re(R"re((?i)("?\bdevice[_-]?id"?\s*[=:]\s*"?)[^\s",;}]+)re");
  return re;
}

bool deviceIDKey(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (c != '_' && c != '-') k += c;
  }
  return base::EqualFold(k, "deviceid");
}

// Reads text as JSON the way the journal does (an escaped lone surrogate
// reads as U+FFFD rather than failing the whole value), deep enough for the
// nested-value rules: anything deeper comes out as null, which those rules
// replace anyway.
bool decode(std::string_view text, json::RawValue& out) {
  json::RawParseResult r = json::ParseRaw(text, {.maxDepth = kSafeDebugMaxDepth + 1, .skipByteOrderMark = true});
  if (r.status != json::RawStatus::kOk && r.status != json::RawStatus::kTooDeep) return false;
  out = std::move(r.value);
  return true;
}

std::string dump(const json::RawValue& v) {
  return json::DumpRaw(v, json::RawEscape::kPlain);
}

// A decoded number passes through double precision, as the export has
// always written numbers; one beyond the range of a double keeps its text.
json::RawValue throughDouble(const json::RawValue& number) {
  json::Value v;
  if (!json::ParseValue(number.text, v) || !v.is_number() || json::IsOutOfRangeNumber(v)) return number;
  json::RawValue out = number;
  out.text = json::Dump(v);
  return out;
}

bool nodeConfiguration(std::string_view piece) {
  const std::string l = base::ToLower(piece);
  return l.find("node_config") != std::string::npos || l.find("\"outbounds\"") != std::string::npos ||
         l.find("\"inbounds\"") != std::string::npos;
}

// The value without the members that the journal redaction drops. Called on
// values that safeDebugValue has already cut to a bounded depth.
json::RawValue withoutSensitiveMembers(const json::RawValue& value) {
  json::RawValue out = value;
  out.members.clear();
  out.items.clear();
  for (const auto& [key, member] : value.members) {
    if (!logging::sensitiveDiagnosticKey(key)) out.members[key] = withoutSensitiveMembers(member);
  }
  for (const auto& item : value.items) out.items.push_back(withoutSensitiveMembers(item));
  return out;
}

std::string safeLine(std::string_view raw) {
  if (nodeConfiguration(raw)) return "[node configuration omitted]";
  // A stray byte must not keep a JSON line from being read as JSON (its
  // members would then pass as plain text, sensitive ones included): every
  // invalid byte reads as U+FFFD, as it would in the output anyway.
  const std::string valid = base::ValidUTF8(raw) ? std::string() : base::SanitizeUTF8(raw);
  const std::string_view piece = valid.empty() ? raw : std::string_view(valid);
  std::string candidate;
  json::RawValue cleaned;  // the decoded line after safeDebugValue (bounded depth)
  const bool decoded = decode(piece, cleaned);
  if (decoded) {
    cleaned = safeDebugValue(cleaned, 0);
    candidate = dump(cleaned);
  } else {
    candidate = safeDebugString(piece, 0);
  }
  if (auto redacted = logging::RedactJSONLine(candidate)) return *redacted;
  // Not a single JSON object (or too deep): the journal's text rules as for
  // a message. A list, or an object too deep for a journal line, leaves as
  // text; its sensitive members must not leave with it.
  if (decoded && cleaned.IsStructured()) candidate = dump(withoutSensitiveMembers(cleaned));
  json::RawValue wrapped = json::RawValue::Object();
  wrapped.members["message"] = json::RawValue::String(std::move(candidate));
  if (auto redacted = logging::RedactJSONLine(dump(wrapped))) {
    json::RawValue back;
    if (decode(*redacted, back)) {
      if (const json::RawValue* message = back.Find("message"); message && message->IsString()) return message->text;
    }
  }
  return "[redacted]";
}

}  // namespace

json::RawValue safeDebugValue(const json::RawValue& value, int depth) {
  if (depth > kSafeDebugMaxDepth) return json::RawValue::String(kNested);
  switch (value.kind) {
    case json::RawValue::Kind::kObject: {
      json::RawValue out = json::RawValue::Object();
      for (const auto& [key, member] : value.members) {
        out.members[key] = deviceIDKey(key) ? json::RawValue::String("[redacted]") : safeDebugValue(member, depth + 1);
      }
      return out;
    }
    case json::RawValue::Kind::kArray: {
      json::RawValue out = json::RawValue::Array();
      for (const auto& item : value.items) out.items.push_back(safeDebugValue(item, depth + 1));
      return out;
    }
    case json::RawValue::Kind::kString:
      return json::RawValue::String(safeDebugString(value.text, depth + 1));
    case json::RawValue::Kind::kNumber:
      return throughDouble(value);
    case json::RawValue::Kind::kNull:
    case json::RawValue::Kind::kBool:
      return value;
  }
  return value;
}

std::string safeDebugString(std::string_view text, int depth) {
  if (depth > kSafeDebugMaxDepth) return kNested;
  json::RawValue v;
  if (decode(text, v)) {
    if (v.IsString()) return safeDebugString(v.text, depth + 1);
    return dump(safeDebugValue(v, depth + 1));
  }
  std::string out(text);
  RE2::GlobalReplace(&out, deviceIDPattern(), R"(\1[redacted])");
  return out;
}

std::string safeDebugLog(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t start = 0;
  for (;;) {
    size_t nl = bytes.find('\n', start);
    std::string_view piece = bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += safeLine(piece);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

int appendServiceDebugLogsFor(std::string& buffer, const std::string& executablePath) {
  buffer += "===== service-status =====\n";
  // The service-status source has nothing to report on Linux.
  buffer += "service diagnostics unavailable\n";
  if (executablePath.empty()) return 0;
  int found = 0;
  const std::string logs = base::JoinPath(base::DirName(executablePath), "logs");
  for (const char* name : kServiceLogs) {
    auto content = base::ReadFile(base::JoinPath(logs, name));
    if (!content) continue;
    found++;
    buffer += "\n===== service/";
    buffer += name;
    buffer += " =====\n";
    buffer += safeDebugLog(*content);
  }
  buffer += "\n";
  return found;
}

int appendServiceDebugLogs(std::string& buffer) {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return appendServiceDebugLogsFor(buffer, n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string());
}

}  // namespace tavro::desktop
