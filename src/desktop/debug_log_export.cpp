#include "desktop/debug_log_export.h"

#include <limits.h>
#include <re2/re2.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "logging/raw_json.h"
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
    if (c == '_' || c == '-') continue;
    k += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return k == "deviceid";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads text as JSON the way the journal does: an escaped lone surrogate
// reads as U+FFFD rather than failing the whole value.
bool decode(std::string_view text, nlohmann::json& out) {
  const std::optional<std::string> replaced = logging::ReplaceLoneSurrogates(text);
  if (replaced) text = *replaced;
  out = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  return !out.is_discarded();
}

std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool nodeConfiguration(std::string_view piece) {
  std::string l = lower(piece);
  return l.find("node_config") != std::string::npos || l.find("\"outbounds\"") != std::string::npos ||
         l.find("\"inbounds\"") != std::string::npos;
}

// The value without the members that the journal redaction drops. Called on
// values that safeDebugValue has already cut to a bounded depth.
nlohmann::json withoutSensitiveMembers(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!logging::sensitiveDiagnosticKey(it.key())) out[it.key()] = withoutSensitiveMembers(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(withoutSensitiveMembers(item));
    return out;
  }
  return value;
}

std::string safeLine(std::string_view raw) {
  if (nodeConfiguration(raw)) return "[node configuration omitted]";
  // A stray byte must not keep a JSON line from being read as JSON (its
  // members would then pass as plain text, sensitive ones included): every
  // invalid byte reads as U+FFFD, as it would in the output anyway.
  const std::string valid = base::ValidUTF8(raw) ? std::string() : base::SanitizeUTF8(raw);
  const std::string_view piece = valid.empty() ? raw : std::string_view(valid);
  std::string candidate;
  nlohmann::json cleaned;  // the decoded line after safeDebugValue (bounded depth)
  const bool decoded = decode(piece, cleaned);
  if (decoded) {
    cleaned = safeDebugValue(cleaned, 0);
    try {
      candidate = dump(cleaned);
    } catch (const std::exception&) {
      candidate = std::string(piece);
    }
  } else {
    candidate = safeDebugString(piece, 0);
  }
  if (auto redacted = logging::RedactJSONLine(candidate)) return *redacted;
  // Not a single JSON object (or too deep): the journal's text rules as for
  // a message. A list, or an object too deep for a journal line, leaves as
  // text; its sensitive members must not leave with it.
  if (decoded && cleaned.is_structured()) candidate = dump(withoutSensitiveMembers(cleaned));
  nlohmann::json wrapped = {{"message", candidate}};
  if (auto redacted = logging::RedactJSONLine(dump(wrapped))) {
    nlohmann::json back;
    if (decode(*redacted, back) && back.is_object() && back.contains("message") && back["message"].is_string()) {
      return back["message"].get<std::string>();
    }
  }
  return "[redacted]";
}

}  // namespace

nlohmann::json safeDebugValue(const nlohmann::json& value, int depth) {
  if (depth > kSafeDebugMaxDepth) return kNested;
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = deviceIDKey(it.key()) ? nlohmann::json("[redacted]") : safeDebugValue(it.value(), depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(safeDebugValue(item, depth + 1));
    return out;
  }
  if (value.is_string()) return safeDebugString(value.get_ref<const std::string&>(), depth + 1);
  return value;
}

std::string safeDebugString(std::string_view text, int depth) {
  if (depth > kSafeDebugMaxDepth) return kNested;
  nlohmann::json v;
  if (decode(text, v)) {
    if (v.is_string()) return safeDebugString(v.get_ref<const std::string&>(), depth + 1);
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
