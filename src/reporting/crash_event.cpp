/*
 * Builds crash events as JSON, strips private detail from them and serializes them for sending.
 * NewCrashEvent makes the skeleton, callers fill in the body, and the scrub functions then edit
 * text and stack frames in place. crashFingerprint reduces an event to a hash for grouping, and
 * BuildEnvelope writes the event and its attachments as length-prefixed items. ValidUTF8 supports
 * the rest, since the JSON writer's default mode throws on malformed text.
 */
#include "reporting/crash_event.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <cstdio>

#include "logging/redact.h"

namespace tavro::reporting {
namespace {

constexpr size_t kTailBytes = 32768;

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

// Backslashes are turned into slashes first, so Windows paths are cut as well: C:\src\a.cpp gives
// a.cpp.
std::string baseName(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Length of the valid UTF-8 sequence at p (0: invalid).
size_t utf8Len(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return 0;
  // A character cut off at the end of the input counts as invalid, which also keeps the loop below
  // from reading past the buffer.
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms are refused: the bytes C0 AF have a two-byte shape but decode to 0x2F, which
  // fits in one byte. The surrogate range is refused next, as UTF-8 may not encode it.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

std::string ValidUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = utf8Len(p + i, bytes.size() - i);
    if (n == 0) {
      // Only one byte is skipped, so decoding picks up again at the next good character instead of
      // losing the valid bytes behind a broken lead byte.
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::string CrashEvent::Level() const {
  auto it = body.find("level");
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string CrashEvent::Tag(std::string_view name) const {
  auto tags = body.find("tags");
  if (tags == body.end() || !tags->is_object()) return "";
  auto it = tags->find(std::string(name));
  return it != tags->end() && it->is_string() ? it->get<std::string>() : "";
}

void CrashEvent::SetTag(const std::string& name, const std::string& value) {
  // A tags member of any other type is replaced by an empty object, because indexing it by name
  // would throw.
  if (!body.contains("tags") || !body["tags"].is_object()) body["tags"] = json::Value::object();
  body["tags"][name] = value;
}

std::string NewEventID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  return hex(b, sizeof b);
}

CrashEvent NewCrashEvent(const std::string& level, const base::Time& at) {
  CrashEvent e;
  e.body["event_id"] = NewEventID();
  e.body["timestamp"] = base::FormatRFC3339Nano(at);
  e.body["level"] = level;
  e.body["platform"] = "native";
  return e;
}

// A match runs up to the next blank, quote or angle bracket, so surrounding punctuation of that
// kind survives: open "/tmp/a.log" failed becomes open "[path]" failed.
std::string scrubCrashText(std::string_view text) {
  static const RE2 url(R"((?i:https?)://[^\s"'<>]*)");
  static const RE2 path(R"(/(?:home|Users|root|tmp)/[^\s"'<>]*)");
  std::string s(text);
  RE2::GlobalReplace(&s, url, "[url]");
  RE2::GlobalReplace(&s, path, "[path]");
  return s;
}

void scrubCrashValue(json::Value& v) {
  if (v.is_string()) {
    // The scrubbed text is a separate string, complete before the assignment replaces the one it
    // was read from.
    v = scrubCrashText(v.get_ref<const std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) scrubCrashValue(item);
  }
}

// Edits the frames in place and does nothing for a null pointer or a value of another shape, so
// callers can pass the result of a lookup directly.
void scrubStack(json::Value* stacktrace) {
  if (!stacktrace || !stacktrace->is_object()) return;
  auto frames = stacktrace->find("frames");
  if (frames == stacktrace->end() || !frames->is_array()) return;
  for (auto& f : *frames) {
    if (!f.is_object()) continue;
    f.erase("abs_path");
    if (auto fn = f.find("filename"); fn != f.end() && fn->is_string()) *fn = baseName(fn->get<std::string>());
    f.erase("pre_context");
    f.erase("post_context");
    f.erase("context_line");
    f.erase("vars");
  }
}

// Message and line numbers take no part, so the same crash keeps its hash when they change.
// Category "c", type "runtime_panic", module "app" and function "run" hash the text
// c|runtime_panic|app.run; parts that are absent from the event shorten it.
std::string crashFingerprint(const CrashEvent& e, const std::string& category) {
  std::string text = category;
  auto exc = e.body.find("exception");
  if (exc != e.body.end() && exc->is_object()) {
    auto values = exc->find("values");
    if (values != exc->end() && values->is_array() && !values->empty()) {
      const json::Value& last = values->back();
      text += "|" + last.value("type", std::string());
      auto st = last.find("stacktrace");
      if (st != last.end() && st->is_object()) {
        auto frames = st->find("frames");
        if (frames != st->end() && frames->is_array() && !frames->empty()) {
          const json::Value& f = frames->back();
          text += "|" + f.value("module", std::string()) + "." + f.value("function", std::string());
        }
      }
    }
  }
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  return hex(digest, n);
}

std::string redactCrashTail(std::string_view bytes) {
  if (bytes.size() > kTailBytes) bytes = bytes.substr(bytes.size() - kTailBytes);
  // The cut above can land inside a character, and dump() below would throw on the leftover bytes.
  std::string text = ValidUTF8(bytes);
  json::Value wrapped = {{"message", text}};
  auto redacted = logging::RedactJSONLine(wrapped.dump());
  // Each failure from here on gives an empty text, so the unredacted tail is never handed back.
  if (!redacted) return "";
  auto back = json::Parse(*redacted);
  if (!back || !back->is_object()) return "";
  auto m = back->find("message");
  if (m == back->end() || !m->is_string()) return "";
  std::string out = scrubCrashText(m->get<std::string>());
  // Replacement can lengthen the text, as "/tmp/" has five bytes and "[path]" six, so the limit is
  // applied again. This cut may split a character too, hence the second ValidUTF8.
  if (out.size() > kTailBytes) out.resize(kTailBytes);
  return ValidUTF8(out);
}

std::string BuildEnvelope(const CrashEvent& e, const std::string& dsn, const base::Time& sentAt) {
  // The body is serialized once, so that the length in the item header is the exact byte count of
  // the payload written. The replace handler substitutes malformed UTF-8 instead of throwing.
  const std::string payload = e.body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  json::Value header = {{"event_id", e.body.value("event_id", std::string())},
                        {"sent_at", base::FormatRFC3339Nano(sentAt)},
                        {"dsn", dsn}};
  std::string out = header.dump() + "\n";
  out += json::Value({{"type", "event"}, {"length", payload.size()}}).dump() + "\n" + payload + "\n";
  for (const auto& a : e.attachments) {
    // The length counts raw bytes, which lets attachment data contain line breaks of its own.
    json::Value item = {{"type", "attachment"},
                        {"length", a.data.size()},
                        {"filename", a.filename},
                        {"content_type", a.contentType}};
    out += item.dump() + "\n" + a.data + "\n";
  }
  return out;
}

}  // namespace tavro::reporting
