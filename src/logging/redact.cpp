/*
 * Strips sensitive content from JSON journal lines and from free-text log lines. RedactJSONLine
 * checks the encoding, parses through ParseLine and hands the tree to redactParsedLine, which
 * rebuilds it with redactDiagnosticValue and prints it again. On the way down, a member with a
 * sensitive key is dropped whole, and the remaining string values pass through the rule chain in
 * redactDiagnosticString. Redact runs a shorter chain with its own markers on plain text. Both
 * chains share one Patterns object, and their order matters because a rule sees the output of the
 * rules before it.
 */
#include "logging/redact.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <functional>

#include "base/strings.h"

namespace tavro::logging {

using json::RawValue;

// The header's extern declarations give these constants external linkage; a const at namespace
// scope would otherwise be private to this source.
const base::Error ErrLineNotUTF8 = base::Error::New("diagnostic line is not UTF-8");
const base::Error ErrLineNotObject = base::Error::New("diagnostic line is not a JSON object");
const base::Error ErrLineTrailing = base::Error::New("diagnostic line contains trailing content");
// The 16 in this text is fixed, so it has to change together with kMaxDiagnosticDepth.
const base::Error ErrLineNestingTooDeep = base::Error::New("diagnostic nesting exceeds 16 levels");

namespace {

// The card-payment provider's hosts and identifier prefixes (its published
// formats): checkout sessions "cs_live_" / "cs_test_", portal sessions "bps_".
#define TAVRO_PAY_DOMAIN R"(stripe\.com)"

// A capturing group here has a meaning: replaceKeeping keeps the text of group 1 and replaces the
// rest of the match. Parentheses that only group must therefore be written (?:...). A pattern may
// have at most three capturing groups, since replaceAllFunc has room for four entries including
// the whole match.
struct Patterns {
  // Journal string rules, in the order they apply.
  RE2 shareLink{R"re((?i)(?:vless|vmess|trojan|ss|hysteria2|hy2|tuic|wireguard)://[^\s"'<>]+)re"};
  RE2 payURL{R"re((?i)https?://(?:checkout|billing|buy|pay)\.)re" TAVRO_PAY_DOMAIN R"re((?:/[^\s"'<>]*)?)re"};
  RE2 jwt{R"re(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re"};
  RE2 bearer{R"re((?i)\bbearer\s+[^\s,"'}]+)re"};
  RE2 queryParam{R"re((?i)([?&](?:token|access_token|refresh_token|password|otp|code|key|session_id)=)[^&\s"'<>]*)re"};
  RE2 assignment{
      R"re((?i)\b((?:access_token|refresh_token|token|password|passwd|otp|private_key|secret|credential|authorization|cookie)\s*[=:]\s*)[^&\s,;}"']+)re"};
  RE2 paySession{R"re((?:cs_live_|cs_test_|bps_)[A-Za-z0-9_-]*)re"};
  RE2 email{R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})re"};
  RE2 uuid{R"re(\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b)re"};
  // Deliberately broad: it also matches a clock time such as "12:34:56". maskIPv6 decides whether
  // the run is an address and returns anything else unchanged.
  RE2 ipv6{R"re([0-9A-Fa-f]*:[0-9A-Fa-f:.]+(?:/[0-9]+)?)re"};
  RE2 ipv4{R"re(\b[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\b)re"};
  RE2 winPath{R"re((?i)(?:\b[a-z]:[\\/]|\\\\)[^\r\n"'<>]+)re"};
  // A home folder: "/home/" and the user's name, not inside a word or a
  // host name (so "example.com/home/x" stays).
  RE2 homeDir{R"re((^|[^A-Za-z0-9_.-])/home/[^/\s"'<>]+)re"};

  // Free-text rules.
  RE2 textPayURL{R"re(https://(?:checkout|billing)\.)re" TAVRO_PAY_DOMAIN R"re(/[^\s"'<>]*)re"};
  RE2 textJWT{R"re(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re"};
  // Group 1 takes in the name, the separator and an opening quote, so "token": "abc" becomes
  // "token": "<redacted>" with its quotes intact. The pattern contains a parenthesis followed by a
  // quote, which would end a raw string that had no custom delimiter.
  RE2 textAssign{
      R"re((?i)((?:authorization\s*:\s*bearer\s+)|(?:"?(?:token|password|uuid|publicKey|public_key|shortId|short_id|idempotency-key|idempotencyKey|idempotency_key|session_id|sessionId|probe_token)"?\s*[=:]\s*"?))[^\s,}"]+)re"};
  RE2 textBearer{R"re((?i)(\bbearer\s+)[^\s,}"]+)re"};
};

// Compiles the expressions once, on the first call. The initialization of a local static is
// thread-safe, and the const RE2 objects can be matched from several threads at once.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Replaces every non-overlapping match of re in text by fn(match groups).
std::string replaceAllFunc(const RE2& re, std::string_view text,
                           const std::function<std::string(const re2::StringPiece* groups)>& fn) {
  // One more than the capturing groups, because entry 0 is the whole match. It must not exceed the
  // size of the array below.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::array<re2::StringPiece, 4> groups;
  std::string out;
  size_t pos = 0, copied = 0;
  re2::StringPiece input(text.data(), text.size());
  bool any = false;
  // Matching starts at pos inside the full input instead of on a cut-off tail, so \b and ^ still
  // see the character before pos.
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text.substr(copied, start - copied));
    out += fn(groups.data());
    copied = end;
    // An empty match moves on by one byte, or the loop would find it again forever. copied stays
    // at end, so the byte stepped over still reaches the output.
    pos = end > start ? end : end + 1;
  }
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Replaces every match by the text of group 1 (when there is one) and suffix.
std::string replaceKeeping(const RE2& re, std::string_view text, std::string_view suffix) {
  return replaceAllFunc(re, text, [&](const re2::StringPiece* g) {
    std::string s;
    if (re.NumberOfCapturingGroups() >= 1) s.assign(g[1].data(), g[1].size());
    s += suffix;
    return s;
  });
}

// Changes only A to Z, independent of the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string emailDigest(std::string_view address) {
  std::string lower = asciiLower(address);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(lower.data(), lower.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out = "email:";
  for (int i = 0; i < 6; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

// Keeps the first 48 bits and zeroes bytes 6 to 15: "2001:db8:1:2::5" becomes "2001:db8:1::/48". A
// prefix length in the input is cut off before parsing and replaced by /48.
std::string maskIPv6(std::string_view run) {
  std::string addr(run.substr(0, run.find('/')));
  in6_addr a{};
  if (inet_pton(AF_INET6, addr.c_str(), &a) != 1) return std::string(run);
  if (IN6_IS_ADDR_V4MAPPED(&a)) return std::string(run);
  for (int i = 6; i < 16; ++i) a.s6_addr[i] = 0;
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return std::string(run);
  return std::string(buf) + "/48";
}

// Expects digits only, which the ipv4 pattern guarantees. "0" and "255" pass; "256" and the
// zero-padded "01" do not.
bool validIPv4Part(std::string_view p) {
  if (p.empty() || p.size() > 3) return false;
  if (p.size() > 1 && p[0] == '0') return false;
  int v = 0;
  for (char c : p) v = v * 10 + (c - '0');
  return v <= 255;
}

std::string maskIPv4(std::string_view run) {
  auto parts = base::Split(std::string(run), ".");
  if (parts.size() != 4) return std::string(run);
  for (const auto& p : parts) {
    if (!validIPv4Part(p)) return std::string(run);
  }
  return parts[0] + "." + parts[1] + "." + parts[2] + ".x";
}

std::string sv(const re2::StringPiece& p) {
  return std::string(p.data(), p.size());
}

}  // namespace

// kParts match anywhere in the lowercased key, so "accessToken" counts as sensitive. kExact must
// equal the whole key: "path" is dropped but "log_path" is not. Entries in both lists have to be
// lowercase to match at all.
bool sensitiveDiagnosticKey(std::string_view key) {
  static const char* const kParts[] = {"token", "password", "passwd", "secret",        "private",   "otp",
                                       "uuid",  "reality",  "cookie", "authorization", "credential"};
  static const char* const kExact[] = {
      "key",          "pbk",           "code",           "path",           "config",      "shortid",
      "short_id",     "home_dir",      "username",       "hostname",       "publickey",   "user_name",
      "directory",    "dns_query",     "public_key",     "device_name",    "node_config", "visited_url",
      "query_domain", "computer_name", "user_directory", "browsing_domain"};
  std::string k = asciiLower(key);
  for (const char* p : kParts) {
    if (k.find(p) != std::string::npos) return true;
  }
  for (const char* e : kExact) {
    if (k == e) return true;
  }
  return false;
}

// The codes that redactParsedLine puts back after "code" was dropped as a sensitive key; the
// comparison is case-sensitive.
bool networkClassCode(std::string_view code) {
  return code == "N1" || code == "N2";
}

// key is the name of the member that holds the text and changes two rules: "session_id" cuts the
// value to 8 bytes, and "id" or a name ending in "_id" keeps UUIDs readable.
std::string redactDiagnosticString(std::string_view text, std::string_view key) {
  const Patterns& p = patterns();
  std::string s(text);
  // Each rule runs only when the text holds a character that every match of
  // it must contain; the result is the same, most short texts skip most rules.
  auto has = [&s](char c) { return s.find(c) != std::string::npos; };
  const bool colon = has(':');
  if (colon && s.find("://") != std::string::npos) {
    // Whole links go first. They can contain UUIDs, addresses and query parameters, which the
    // later rules would mask only piece by piece.
    s = replaceKeeping(p.shareLink, s, "[node-config]");
    s = replaceKeeping(p.payURL, s, "[stripe-url]");
  }
  if (s.find("eyJ") != std::string::npos) s = replaceKeeping(p.jwt, s, "[redacted-token]");
  // Must run before the assignment rule. "Authorization: Bearer abc" becomes "Authorization:
  // Bearer [redacted]" here and "Authorization: [redacted] [redacted]" there. In the other order
  // the assignment rule would consume the word "Bearer" and leave "abc" with nothing to match it.
  if (has('b') || has('B')) s = replaceKeeping(p.bearer, s, "Bearer [redacted]");
  const bool assign = has('=');
  if (assign) s = replaceKeeping(p.queryParam, s, "[redacted]");
  if (assign || has(':')) s = replaceKeeping(p.assignment, s, "[redacted]");
  // Keeps the first 8 characters of the identifier: "cs_test_a1b2" becomes "cs_test_", and
  // "bps_12345" becomes "bps_1234".
  if (has('_')) s = replaceAllFunc(p.paySession, s, [](const re2::StringPiece* g) { return sv(g[0]).substr(0, 8); });
  if (base::EqualFold(key, "session_id") && s.size() > 8) s.resize(8);
  if (has('@')) s = replaceAllFunc(p.email, s, [](const re2::StringPiece* g) { return emailDigest(sv(g[0])); });
  std::string lowerKey = asciiLower(key);
  if (lowerKey != "id" && !base::HasSuffix(lowerKey, "_id") && has('-')) s = replaceKeeping(p.uuid, s, "[uuid]");
  if (has(':')) s = replaceAllFunc(p.ipv6, s, [](const re2::StringPiece* g) { return maskIPv6(sv(g[0])); });
  if (has('.')) s = replaceAllFunc(p.ipv4, s, [](const re2::StringPiece* g) { return maskIPv4(sv(g[0])); });
  if (has(':') || has('\\')) s = replaceKeeping(p.winPath, s, "[path]");
  if (s.find("/home/") != std::string::npos) s = replaceKeeping(p.homeDir, s, "/home/[user]");
  return s;
}

// Builds a new tree and leaves the input as it was. List items inherit the key of the list, so
// strings in a list under "session_id" are cut like a single value would be. Numbers, booleans and
// null are copied unchanged.
RawValue redactDiagnosticValue(const RawValue& value, std::string_view key) {
  switch (value.kind) {
    case RawValue::Kind::kObject: {
      RawValue out = RawValue::Object();
      for (const auto& [k, v] : value.members) {
        if (sensitiveDiagnosticKey(k)) continue;
        out.members.emplace(k, redactDiagnosticValue(v, k));
      }
      return out;
    }
    case RawValue::Kind::kArray: {
      RawValue out;
      out.kind = RawValue::Kind::kArray;
      out.items.reserve(value.items.size());
      for (const auto& item : value.items) out.items.push_back(redactDiagnosticValue(item, key));
      return out;
    }
    case RawValue::Kind::kString:
      return RawValue::String(redactDiagnosticString(value.text, key));
    default:
      return value;
  }
}

// "code" is on the exact list of sensitive keys, so redaction removes it from fields. For the two
// network error events of category "ui" it is copied back from the original, provided it is "N1"
// or "N2"; another code stays removed. The conditions are read from the unredacted object, so
// masking cannot affect them.
std::string redactParsedLine(const RawValue& object) {
  RawValue out = redactDiagnosticValue(object, "");
  const RawValue* cat = object.Find("cat");
  const RawValue* event = object.Find("event");
  const RawValue* fields = object.Find("fields");
  if (cat && cat->IsString() && cat->text == "ui" && event && event->IsString() &&
      (event->text == "network_error_shown" || event->text == "network_error_suppressed") && fields &&
      fields->IsObject()) {
    const RawValue* code = fields->Find("code");
    if (code && code->IsString() && networkClassCode(code->text)) {
      auto it = out.members.find("fields");
      if (it != out.members.end() && it->second.IsObject()) it->second.members["code"] = *code;
    }
  }
  return json::DumpRaw(out);
}

json::RawParseResult ParseLine(std::string_view line) {
  return json::ParseRaw(line, {.maxDepth = kMaxDiagnosticDepth});
}

base::Result<std::string> RedactJSONLine(std::string_view line) {
  if (!base::ValidUTF8(line)) return base::Fail(ErrLineNotUTF8);
  json::RawParseResult parsed = ParseLine(line);
  // Comes before the status, so a value that is not an object gives ErrLineNotObject whatever
  // status came with it.
  if (!parsed.value.IsObject()) return base::Fail(ErrLineNotObject);
  switch (parsed.status) {
    case json::RawStatus::kNotJSON:
      return base::Fail(ErrLineNotObject);
    case json::RawStatus::kTrailing:
      return base::Fail(ErrLineTrailing);
    case json::RawStatus::kTooDeep:
      return base::Fail(ErrLineNestingTooDeep);
    case json::RawStatus::kOk:
      break;
  }
  return redactParsedLine(parsed.value);
}

// Later rules may match the markers of earlier ones, which is harmless: a JWT in "token=eyJ..."
// first becomes "token=<redacted-jwt>" and then "token=<redacted>".
std::string Redact(std::string_view text) {
  const Patterns& p = patterns();
  std::string s(text);
  s = replaceKeeping(p.textPayURL, s, "<redacted-stripe-url>");
  s = replaceKeeping(p.textJWT, s, "<redacted-jwt>");
  s = replaceKeeping(p.email, s, "<redacted-email>");
  s = replaceKeeping(p.textAssign, s, "<redacted>");
  s = replaceKeeping(p.textBearer, s, "<redacted>");
  return s;
}

}  // namespace tavro::logging
