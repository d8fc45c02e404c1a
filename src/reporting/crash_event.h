// Crash and error events in the published Sentry event and envelope formats,
// built with the client's JSON model, and the scrubbing every event passes
// before it leaves the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tavro::reporting {

struct Attachment {
  std::string filename;
  std::string contentType;
  std::string data;
};

// One event: the event's JSON object and its attachments.
struct CrashEvent {
  json::Value body = json::Value::object();
  std::vector<Attachment> attachments;

  std::string Level() const;
  std::string Tag(std::string_view name) const;
  void SetTag(const std::string& name, const std::string& value);
};

// A new event with its id, timestamp, level and platform.
CrashEvent NewCrashEvent(const std::string& level, const base::Time& at);
// 32 lower-case hexadecimal digits from the cryptographic random source.
std::string NewEventID();

// Web addresses become "[url]", home, user, root and tmp paths "[path]".
std::string scrubCrashText(std::string_view text);
// scrubCrashText on every text inside the value.
void scrubCrashValue(json::Value& v);
// Frames keep only their file's base name: no absolute path, no source
// context, no variables.
void scrubStack(json::Value* stacktrace);
// SHA-256 (hex) of the category, the last exception's type and its last
// frame's module and function.
std::string crashFingerprint(const CrashEvent& e, const std::string& category);
// The last 32,768 bytes, redacted and scrubbed, valid UTF-8; empty on failure.
std::string redactCrashTail(std::string_view bytes);
// Drops invalid UTF-8 sequences.
std::string ValidUTF8(std::string_view bytes);

// The envelope: its header line, the event item and one item per attachment.
std::string BuildEnvelope(const CrashEvent& e, const std::string& dsn, const base::Time& sentAt);

}  // namespace tavro::reporting
