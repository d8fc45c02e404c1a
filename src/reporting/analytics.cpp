/*
 * Reduces analytics events to a closed vocabulary, so that unlisted events and properties carry
 * nothing through. sanitize finds the event's row in the schema, hands each listed property that
 * is present to judge, and copies whatever judge returns. judge looks in the word table first and
 * then goes by property name, leaning on safeValue, oneOf and the format checks. The tables and
 * the pattern are constant once built, so the functions share no changing state. The remaining
 * functions settle queue priority, the sending address, the retry time and the install-age bucket.
 */
#include "reporting/analytics.h"

#include <re2/re2.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "httptransport/url.h"

namespace tavro::reporting {
namespace {

struct SchemaRow {
  std::string_view event;
  std::vector<std::string_view> properties;
};

// A new property needs two edits: its name in the event's row here, and a rule in kWordRules or
// judge. With the row alone, judge reaches its final return and the property is dropped.
const std::vector<SchemaRow>& schema() {
  static const std::vector<SchemaRow> rows = {
      {"app_install", {"src"}},
      {"app_open", {"cold", "d_inst"}},
      {"register_result", {"method", "result", "err"}},
      {"login_result", {"method", "result", "err"}},
      {"connect_start", {"mode", "node_type"}},
      {"connect_success", {"mode", "node_type", "ms_b", "attempt", "net", "node_cc"}},
      {"first_connect_success", {"mode", "node_type", "ms_b", "attempt", "net", "node_cc"}},
      {"connect_failed", {"stage", "err", "ms_b", "mode", "node_type", "attempt", "net", "rid"}},
      {"tunnel_abnormal_exit", {"proc", "reason"}},
      {"api_domain_switch", {"from_idx", "to_idx", "reason"}},
      {"setting_change", {"key", "value"}},
      {"feature_use", {"key"}},
      {"connection_stall_detected", {"conn_id", "network_type", "mode", "since_connect_s"}},
      {"connection_recovered", {"conn_id", "recovery_ms", "method"}},
      {"connection_recovery_failed", {"conn_id", "elapsed_ms", "disconnect_reason"}},
      {"network_changed", {"from", "to", "connected"}},
  };
  return rows;
}

const SchemaRow* rowOf(std::string_view event) {
  for (const auto& r : schema()) {
    if (r.event == event) return &r;
  }
  return nullptr;
}

// Matching ignores case and finds the pattern anywhere in the text. The group for hexadecimal
// blocks with colons also catches clock times such as 12:30:45. The word boundary after https? is
// what lets the reason word http_5xx pass: an underscore counts as a word character, so no
// boundary follows "http".
const RE2& identityPattern() {
  static const RE2 re(
      R"((?i)(@|://|::|\b(?:\d{1,3}\.){3}\d{1,3}\b|(?:[a-f0-9]{1,4}:){2}|\b[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\b|\beyJ[A-Za-z0-9_-]*\.|(?:Bearer\s)|(?:https?\b)|(?:www\.)))");
  return re;
}

bool isText(const json::Value& v) { return v.is_string(); }
const std::string& text(const json::Value& v) { return v.get_ref<const std::string&>(); }

// The value's text form for the "attempt" rule.
std::optional<std::string> textForm(const json::Value& v) {
  if (v.is_string()) return text(v);
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Whole floats lose their fraction, so 2.0 gives "2" and passes the attempt rule like the
    // integer 2. The 1e15 bound keeps the cast well inside the int64_t range.
    if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    return v.dump();
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return std::nullopt;
}

bool wholeNonNegative(const json::Value& v) {
  // Unsigned values must be tested first, because the JSON library also reports them as integers
  // and the next branch would read them as signed.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  if (v.is_number_integer()) return v.get<int64_t>() >= 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 12.0 passes and 12.5 does not; the finite check keeps infinity out, which would otherwise
    // equal its own floor.
    return std::isfinite(d) && d >= 0 && d == std::floor(d);
  }
  return false;
}

bool ridText(const json::Value& v) {
  if (!isText(v)) return false;
  const std::string& s = text(v);
  if (s.size() < 8 || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Accepts lower-case digits only, in the 8-4-4-4-12 layout whose dashes sit at offsets 8, 13, 18
// and 23. Callers with mixed case must lower the text first, as judge does for conn_id.
bool uuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// A property whose value is one of a closed set of words; for one event
// the set may differ from the set of every other event.
struct WordRule {
  std::string_view name;
  std::string_view words;       // for every event, or for every event but `event`
  std::string_view event = {};  // empty: the one set serves every event
  std::string_view eventWords = {};
};

constexpr WordRule kWordRules[] = {
    {"src", "store direct unknown"},
    {"d_inst", "0 1 2-7 8-30 31+"},
    {"method", "email guest apple google", "connection_recovered", "same_tunnel auto_switch"},
    {"result", "ok fail"},
    {"mode", "manual quick auto_select", "connection_stall_detected", "manual auto"},
    {"ms_b", "<1s 1-3s 3-5s 5-10s 10-20s >20s"},
    {"net", "wifi cell eth other"},
    {"stage", "config tunnel probe report"},
    {"proc", "ne sysext vpn_proc service"},
    {"reason", "jetsam crash unknown", "api_domain_switch", "timeout tls http_5xx dns"},
    {"key", "server_search recent_list auto_select_prompt diagnostics_upload share boost", "setting_change",
     "auto_select keep_connected lan_access kill_switch launch_at_login routing_mode"},
    {"network_type", "wifi cellular ethernet unknown"},
};

// The first row with the name wins, so a property has a single row, and an event with its own
// words goes into that row's event fields rather than into a second row.
const WordRule* wordRuleOf(std::string_view name) {
  for (const WordRule& r : kWordRules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The value itself when it is one of the words, else the fallback word.
std::optional<json::Value> wordOr(const json::Value& v, std::string_view words, const char* fallback) {
  // An unsafe value is dropped outright and does not become the fallback. For err in
  // connect_failed, "disk_full" turns into "other", while a text with an @ in it leaves no
  // property at all.
  if (!safeValue(v)) return std::nullopt;
  // oneOf refuses anything but text, so a safe number or boolean ends up as the fallback word too.
  if (oneOf(v, words)) return v;
  return json::Value(fallback);
}

// The value a property keeps, or none when it is dropped.
std::optional<json::Value> judge(std::string_view event, std::string_view name, const json::Value& v,
                                 const json::Value& all) {
  auto keepIf = [&](bool ok) -> std::optional<json::Value> {
    if (ok) return v;
    return std::nullopt;
  };
  // The table is consulted before the name checks below, so a name listed there never reaches
  // them.
  if (const WordRule* r = wordRuleOf(name)) {
    // The event's own set replaces the general one and is not added to it: mode "quick" is kept
    // for connect_start but dropped for connection_stall_detected, which knows just "manual" and
    // "auto".
    const std::string_view words = !r->event.empty() && event == r->event ? r->eventWords : r->words;
    return keepIf(safeValue(v) && oneOf(v, words));
  }
  if (name == "cold" || name == "connected") return keepIf(v.is_boolean());
  if (name == "err") {
    // Only connect_failed has a closed list of error codes; the other events with err keep any
    // safe value.
    if (event != "connect_failed") return keepIf(safeValue(v));
    return wordOr(v,
                  "config_403 config_404 ext_offline config_5xx config_net traffic_exceeded device_limit "
                  "vpn_permission_denied tunnel_start_fail tunnel_timeout probe_timeout probe_fail report_fail "
                  "user_cancel other",
                  "other");
  }
  if (name == "node_type" || name == "from_idx" || name == "to_idx" || name == "value") return keepIf(safeValue(v));
  if (name == "attempt") {
    if (!safeValue(v)) return std::nullopt;
    auto t = textForm(v);
    // The text form is used for the comparison alone; the property keeps its original JSON type.
    return keepIf(t && (*t == "1" || *t == "2" || *t == "3"));
  }
  if (name == "node_cc") {
    // The length is checked before the two characters are indexed below, and lower-case codes such
    // as "de" are dropped, not raised.
    if (!isText(v) || text(v).size() != 2 || !safeValue(v)) return std::nullopt;
    const std::string& s = text(v);
    return keepIf(s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z');
  }
  if (name == "rid") {
    // The stage is read from the event's raw properties, not from the sanitized output, so the
    // result doesn't depend on the order of the schema row. A missing stage, or one such as
    // "probe", drops the rid.
    const json::Value* stage = json::FindMember(all, "stage");
    bool stageOK = stage && (oneOf(*stage, "config report"));
    return keepIf(stageOK && ridText(v));
  }
  if (name == "conn_id") {
    // This rule must not go through safeValue, whose pattern refuses UUIDs. Upper-case input is
    // accepted and stored in lower case.
    if (!isText(v)) return std::nullopt;
    std::string lower = base::ToLower(text(v));
    if (!uuidText(lower)) return std::nullopt;
    return json::Value(lower);
  }
  if (name == "since_connect_s" || name == "recovery_ms" || name == "elapsed_ms") return keepIf(wholeNonNegative(v));
  if (name == "disconnect_reason") {
    return wordOr(v,
                  "user stalled probe_failed auto_switch network_changed app_background system_revoked "
                  "session_expired quota_exceeded",
                  "other");
  }
  if (name == "from" || name == "to") return wordOr(v, "wifi cellular ethernet unknown", "unknown");
  return std::nullopt;
}

}  // namespace

bool KnownEvent(std::string_view event) { return rowOf(event) != nullptr; }

bool safeValue(const json::Value& v) {
  if (v.is_boolean() || v.is_number_integer() || v.is_number_unsigned()) return true;
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_string()) {
    const std::string& s = text(v);
    if (s.size() > 200) return false;
    return !RE2::PartialMatch(s, identityPattern());
  }
  return false;
}

bool oneOf(const json::Value& v, std::string_view words) {
  if (!v.is_string()) return false;
  const std::string& s = text(v);
  size_t start = 0;
  // The bound includes words.size() so that an empty list or a trailing blank ends cleanly; the
  // end > start test then keeps an empty text from matching the empty piece. A value with a blank
  // inside never matches, since no piece contains one.
  while (start <= words.size()) {
    size_t end = words.find(' ', start);
    if (end == std::string_view::npos) end = words.size();
    if (words.substr(start, end - start) == s && end > start) return true;
    start = end + 1;
  }
  return false;
}

json::Value sanitize(std::string_view event, const json::Value& properties) {
  json::Value out = json::Value::object();
  const SchemaRow* row = rowOf(event);
  if (!row || !properties.is_object()) return out;
  // Walking the row instead of the input means that unlisted names are never copied, whatever the
  // caller passes.
  for (std::string_view name : row->properties) {
    auto it = properties.find(std::string(name));
    if (it == properties.end()) continue;
    if (auto kept = judge(event, name, *it, properties)) out[std::string(name)] = std::move(*kept);
  }
  return out;
}

// Events not named here, connect_start and unknown ones among them, fall into class 2, so a new
// event that should outlast others in a full queue has to be added to a list.
int dropClass(std::string_view event) {
  if (event == "app_install" || event == "register_result" || event == "first_connect_success") return 0;
  if (event == "login_result" || event == "connect_failed" || event == "api_domain_switch" ||
      event == "connection_recovered" || event == "tunnel_abnormal_exit" || event == "connection_stall_detected" ||
      event == "connection_recovery_failed") {
    return 1;
  }
  return 2;
}

base::Result<std::string> analyticsEndpoint(std::string_view baseURL) {
  auto invalid = [] { return base::Fail(base::Error::New("invalid analytics API URL")); };
  auto u = httptransport::ParseURL(baseURL);
  if (!u || u->host.empty() || u->hasUser || u->hasPassword) return invalid();
  // Plain HTTP is accepted for the loopback names alone; any other host must use HTTPS.
  if (u->scheme == "http") {
    std::string host = base::ToLower(u->host);
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
      return base::Fail(base::Error::New("analytics API requires HTTPS"));
    }
  } else if (u->scheme != "https") {
    return invalid();
  }
  // A colon inside the host marks an IPv6 literal, which needs its brackets back so that its
  // colons can't be confused with the one before the port. Path and query of the base address are
  // not carried over.
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) host += ":" + u->port;
  return u->scheme + "://" + host + "/api/r/a/batch/";
}

base::Time parseRetryAfter(std::string_view value, const base::Time& now) {
  std::string_view v = base::TrimSpace(value);
  bool digits = !v.empty();
  for (char c : v) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    int64_t secs = 86400;
    // At most six digits reach stoll, so it can't overflow: "120" waits 120 seconds and "999999"
    // is cut to 86400. Longer digit runs keep the one-day value set above.
    if (v.size() <= 6) secs = std::min<int64_t>(std::stoll(std::string(v)), 86400);
    return now.Add(std::chrono::seconds(secs));
  }
  // A date that isn't after now is treated like an unreadable or empty value and gives the
  // 60-second wait, so the result always lies ahead of now unless the header says zero seconds.
  if (auto t = base::ParseHTTPDate(v); t && t->After(now)) return *t;
  return now.Add(std::chrono::seconds(60));
}

// These texts must stay identical to the d_inst words in kWordRules, or judge drops the property.
// The tests run in rising order, so 8 fails the 7 limit and lands in "8-30".
std::string installDaysBucket(int64_t days) {
  if (days == 0) return "0";
  if (days == 1) return "1";
  if (days <= 7) return "2-7";
  if (days <= 30) return "8-30";
  return "31+";
}

}  // namespace tavro::reporting
