#include "logging/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tavro::logging {
namespace {

// The text that a string value under key comes out as.
std::string redactUnder(const std::string& key, const std::string& text) {
  nlohmann::json in = {{key, text}};
  auto out = RedactJSONLine(in.dump());
  EXPECT_TRUE(out.has_value());
  if (!out) return "<error>";
  auto j = nlohmann::json::parse(*out);
  if (!j.contains(key)) return "<dropped>";
  return j[key].get<std::string>();
}

struct StringCase {
  const char* name;
  const char* key;
  const char* in;
  const char* want;
};

class JournalStringRules : public ::testing::TestWithParam<StringCase> {};

TEST_P(JournalStringRules, Masks) {
  const auto& c = GetParam();
  EXPECT_EQ(redactUnder(c.key, c.in), c.want);
}

const StringCase kStringCases[] = {
    // 1: share links
    {"vless_link", "message", "use vless://user@host:443?security=reality#x now", "use [node-config] now"},
    {"mixed_case_scheme", "message", "VMess://abc", "[node-config]"},
    {"scheme_inside_word", "message", "xss://host", "x[node-config]"},
    {"link_stops_at_quote", "message", "a trojan://p@h'b", "a [node-config]'b"},
    // 2: payment pages
    {"checkout_url", "message", "open https://checkout.stripe.com/c/pay/cs_live_a1b2c3 now", "open [stripe-url] now"},
    {"billing_host_only", "message", "HTTP://BILLING.STRIPE.COM", "[stripe-url]"},
    {"other_host_stays", "message", "https://stripe.com/docs", "https://stripe.com/docs"},
    // 3: JWTs
    {"jwt", "message", "t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_x ok", "t=[redacted-token] ok"},
    // 4: bearer
    {"bearer", "message", "sent bearer abc.def, next", "sent Bearer [redacted], next"},
    {"bearer_after_authorization", "message", "Authorization: bearer abc", "Authorization: [redacted] [redacted]"},
    {"bearer_in_word_stays", "message", "xbearer abc", "xbearer abc"},
    // 5: query parameters
    {"query_token", "message", "GET /x?token=abc&page=2", "GET /x?token=[redacted]&page=2"},
    {"query_code_empty", "message", "/cb?state=1&CODE=", "/cb?state=1&CODE=[redacted]"},
    {"query_session", "message", "/r?session_id=cs_live_zzzzzzzz", "/r?session_id=[redacted]"},
    // 6: assignments
    {"assign_password", "message", "password = hunter2; next", "password = [redacted]; next"},
    {"assign_colon", "message", "secret:abc,def", "secret:[redacted],def"},
    {"assign_cookie", "message", "Cookie: sid=1", "Cookie: [redacted]"},
    {"assign_inside_word_stays", "message", "mytoken=abc", "mytoken=abc"},
    // 7: payment session ids
    {"checkout_session_live", "message", "cs_live_a1B2c3D4e5", "cs_live_"},
    {"checkout_session_test", "message", "session cs_test_xyz-123 done", "session cs_test_ done"},
    {"portal_session", "message", "bps_1Nabcdefgh", "bps_1Nab"},
    {"short_prefix_only", "message", "cs_live_", "cs_live_"},
    // 8: session_id values
    {"session_id_cut", "session_id", "0123456789abcdef", "01234567"},
    {"session_id_any_case", "Session_ID", "0123456789", "01234567"},
    {"session_id_short", "session_id", "01234567", "01234567"},
    // 9: e-mail addresses
    {"email", "message", "sent to alice@example.com.", "sent to email:ff8d9819fc0e."},
    {"email_mixed_case", "message", "Alice@Example.COM", "email:ff8d9819fc0e"},
    {"email_plus", "message", "bob.smith+vpn@mail.example.org", "email:236b3901b046"},
    // 10: UUIDs
    {"uuid_free_text", "node", "node 3F2504E0-4F89-11D3-9A0C-0305E82C3301 up", "node [uuid] up"},
    {"uuid_under_id", "id", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
    {"uuid_under_node_id", "node_id", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
    {"uuid_under_upper_id", "Conn_ID", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
    {"uuid_inside_word_stays", "message", "x3f2504e0-4f89-11d3-9a0c-0305e82c3301",
     "x3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
    // 11: IPv6
    {"ipv6_prefix", "message", "peer 2001:db8:1234:5678::1/64 up", "peer 2001:db8:1234::/48 up"},
    {"ipv6_full", "message", "2001:0DB8:00AA:0001:0002:0003:0004:0005", "2001:db8:aa::/48"},
    {"ipv6_loopback", "message", "::1", "::/48"},
    {"ipv4_mapped", "message", "::ffff:10.20.30.40", "::ffff:10.20.30.x"},
    {"clock_text_stays", "message", "at 08:15:30.250", "at 08:15:30.250"},
    {"mac_stays", "message", "aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
    // 12: IPv4
    {"ipv4", "message", "from 10.20.30.40:443", "from 10.20.30.x:443"},
    {"ipv4_out_of_range", "message", "1.2.3.256", "1.2.3.256"},
    {"ipv4_leading_zero", "message", "10.020.30.40", "10.020.30.40"},
    {"version_like_stays", "message", "v1.2.3", "v1.2.3"},
    // 13: Windows paths
    {"windows_drive", "message", "open C:\\Users\\alice\\x.log\" failed", "open [path]\" failed"},
    {"windows_share", "message", "\\\\server\\share", "[path]"},
    {"url_is_not_drive", "message", "https://example.com/a", "https://example.com/a"},
    // home folders
    {"home_folder", "message", "open /home/alice/.config/zelmar/x.json: denied",
     "open /home/[user]/.config/zelmar/x.json: denied"},
    {"home_folder_at_start", "message", "/home/bob", "/home/[user]"},
    {"home_in_url_path_stays", "message", "https://example.com/home/page", "https://example.com/home/page"},
    {"other_unix_path_stays", "message", "/var/lib/zelmar/crash", "/var/lib/zelmar/crash"},
    // plain text stays
    {"plain", "message", "connect ok in 120ms", "connect ok in 120ms"},
    {"empty", "message", "", ""},
};

INSTANTIATE_TEST_SUITE_P(All, JournalStringRules, ::testing::ValuesIn(kStringCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct KeyCase {
  const char* key;
  bool sensitive;
};

TEST(SensitiveKeys, DropsMembersAndTheirValues) {
  const KeyCase cases[] = {
      {"token", true},
      {"user_token", true},
      {"Password", true},
      {"code", true},
      {"Path", true},
      {"home_dir", true},
      {"token_count", true},
      {"footprint", true},
      {"private_dns", true},
      {"reality_pbk", true},
      {"pbk", true},
      {"hostname", true},
      {"BROWSING_DOMAIN", true},
      {"path_count", false},
      {"code_name", false},
      {"node", false},
      {"elapsed_ms", false},
      {"keys", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sensitiveDiagnosticKey(c.key), c.sensitive) << c.key;
    nlohmann::json in = {{"fields", {{c.key, "value"}, {"kept", 1}}}};
    auto out = RedactJSONLine(in.dump());
    ASSERT_TRUE(out) << c.key;
    auto j = nlohmann::json::parse(*out);
    EXPECT_EQ(j["fields"].contains(c.key), !c.sensitive) << c.key;
    EXPECT_EQ(j["fields"]["kept"], 1);
  }
}

TEST(SensitiveKeys, NestedObjectsAndListsUseTheirOwnKey) {
  auto out = RedactJSONLine(
      R"({"a":{"b":{"secret_x":{"deep":1},"list":["3f2504e0-4f89-11d3-9a0c-0305e82c3301"]}},)"
      R"("session_id":["0123456789abc"],"node_ids":[{"node_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301"}]})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":{"b":{"list":["[uuid]"]}},"node_ids":[{"node_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301"}],)"
                  R"("session_id":["01234567"]})");
}

struct LineCase {
  const char* name;
  std::string in;
  std::string want;  // empty: an error is wanted
  const char* error;
};

class LineShape : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineShape, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto out = RedactJSONLine(c.in);
  if (c.error) {
    ASSERT_FALSE(out) << *out;
    EXPECT_EQ(out.error().Text(), c.error);
  } else {
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, c.want);
  }
}

std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels - 1; ++i) s += "{\"a\":";
  s += "{}";
  for (int i = 0; i < levels - 1; ++i) s += "}";
  return s;
}

std::string nestedLists(int levels) {
  return "{\"a\":" + std::string(static_cast<size_t>(levels - 1), '[') +
         std::string(static_cast<size_t>(levels - 1), ']') + "}";
}

const LineCase kLineCases[] = {
    {"array", "[1,2]", "", "diagnostic line is not a JSON object"},
    {"bare_string", "\"x\"", "", "diagnostic line is not a JSON object"},
    {"null", "null", "", "diagnostic line is not a JSON object"},
    {"empty", "", "", "diagnostic line is not a JSON object"},
    {"broken", "{\"a\":", "", "diagnostic line is not a JSON object"},
    {"bom", "\xEF\xBB\xBF{}", "", "diagnostic line is not a JSON object"},
    {"two_objects", "{}{}", "", "diagnostic line contains trailing content"},
    {"object_then_letter", "{\"a\":1} x", "", "diagnostic line contains trailing content"},
    {"not_utf8", "{\"a\":\"\xff\"}", "", "diagnostic line is not UTF-8"},
    {"spaces_and_newline", "{}  \n", "{}", nullptr},
    {"leading_space", " \t{\"b\":1}", "{\"b\":1}", nullptr},
    {"depth_16", nested(16), nested(16), nullptr},
    {"depth_17", nested(17), "", "diagnostic nesting exceeds 16 levels"},
    {"lists_16", nestedLists(16), nestedLists(16), nullptr},
    {"lists_17", nestedLists(17), "", "diagnostic nesting exceeds 16 levels"},
    {"deep_then_trailing", nested(40) + "x", "", "diagnostic line contains trailing content"},
    {"numbers_keep_text", R"({"a":12.50,"b":1e3,"c":-0,"d":123456789012345678901234567890,"e":1E-7,"f":0})",
     R"({"a":12.50,"b":1e3,"c":-0,"d":123456789012345678901234567890,"e":1E-7,"f":0})", nullptr},
    // Valid JSON although beyond the range of a double: kept as written.
    {"numbers_beyond_double", R"({"a":1e400,"b":[-1.5E+999, 1e-400],"c":"1e400","d":)" + std::string(400, '9') + "}",
     R"({"a":1e400,"b":[-1.5E+999,1e-400],"c":"1e400","d":)" + std::string(400, '9') + "}", nullptr},
    {"beyond_double_with_bad_number", R"({"a":1e400,"b":01})", "", "diagnostic line is not a JSON object"},
    {"beyond_double_then_trailing", R"({"a":1e400} x)", "", "diagnostic line contains trailing content"},
    {"numbers_in_lists", R"({"l":[1.0,2,-3.25e+2]})", R"({"l":[1.0,2,-3.25e+2]})", nullptr},
    {"sorted_keys", R"({"ts":"t","event":"e","cat":"c","fields":{"z":1,"B":2,"a":3}})",
     R"({"cat":"c","event":"e","fields":{"B":2,"a":3,"z":1},"ts":"t"})", nullptr},
    {"duplicate_last_wins", R"({"a":1,"a":2})", R"({"a":2})", nullptr},
    {"escapes", R"({"m":"<b>&\"\\\n\t\u0001\u2028é"})", R"({"m":"\u003cb\u003e\u0026\"\\\n\t\u0001\u2028é"})", nullptr},
    {"lone_surrogates", R"({"a":"\ud800x\udc00","b":"\ud800\u0041","c":"\\ud800","d":"\ud83d\ude00"})",
     "{\"a\":\"\xEF\xBF\xBDx\xEF\xBF\xBD\",\"b\":\"\xEF\xBF\xBD" "A\",\"c\":\"\\\\ud800\",\"d\":\"\xF0\x9F\x98\x80\"}",
     nullptr},
    {"scalars", R"({"t":true,"f":false,"n":null})", R"({"f":false,"n":null,"t":true})", nullptr},
};

INSTANTIATE_TEST_SUITE_P(All, LineShape, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct CodeCase {
  const char* cat;
  const char* event;
  const char* code;
  bool kept;
};

TEST(NetworkCode, KeptOnlyForNetworkClassesOfTwoUIEvents) {
  const CodeCase cases[] = {
      {"ui", "network_error_shown", "N2", true},  {"ui", "network_error_suppressed", "N1", true},
      {"ui", "network_error_shown", "S1", false}, {"api", "network_error_shown", "N2", false},
      {"ui", "other_event", "N1", false},         {"ui", "network_error_shown", "n1", false},
  };
  for (const auto& c : cases) {
    nlohmann::json in = {{"cat", c.cat}, {"event", c.event}, {"fields", {{"code", c.code}, {"x", 1}}}};
    auto out = RedactJSONLine(in.dump());
    ASSERT_TRUE(out);
    auto j = nlohmann::json::parse(*out);
    EXPECT_EQ(j["fields"].contains("code"), c.kept) << c.cat << " " << c.event << " " << c.code;
    if (c.kept) {
      EXPECT_EQ(j["fields"]["code"], c.code);
    }
  }
  // A code that is not text is never put back.
  auto out = RedactJSONLine(R"({"cat":"ui","event":"network_error_shown","fields":{"code":1}})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"cat":"ui","event":"network_error_shown","fields":{}})");
}

TEST(Redact, FreeTextRules) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"go https://checkout.stripe.com/c/pay/x now", "go <redacted-stripe-url> now"},
      {"HTTPS://checkout.stripe.com/c", "HTTPS://checkout.stripe.com/c"},
      {"https://buy.stripe.com/x", "https://buy.stripe.com/x"},
      {"jwt eyJhbGciOiJI.eyJzdWIiOiIx.abcdefgh_- end", "jwt <redacted-jwt> end"},
      {"short eyJa.b.c stays", "short eyJa.b.c stays"},
      {"mail Alice@Example.com", "mail <redacted-email>"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
      {"{\"token\":\"abc\",\"n\":1}", "{\"token\":\"<redacted>\",\"n\":1}"},
      {"access_token=abc&x", "access_token=<redacted>"},
      {"publicKey: AbC123", "publicKey: <redacted>"},
      {"idempotency-key=k1 next", "idempotency-key=<redacted> next"},
      {"sessionId=\"0123456789\"", "sessionId=\"<redacted>\""},
      {"uuid = 3f2504e0", "uuid = <redacted>"},
      {"bearer xyz", "bearer <redacted>"},
      {"connect ok 10.0.0.1", "connect ok 10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

// Lines that carry secrets of every kind: after redaction none of them may
// appear anywhere in the output.
TEST(RedactionCorpus, NoSecretSurvives) {
  const struct {
    std::string line;
    std::vector<std::string> secrets;
  } corpus[] = {
      {R"({"cat":"api","fields":{"token":"tok-A1","access_token":"tok-A2","error":"Bearer tok-A3 rejected"}})",
       {"tok-A1", "tok-A2", "tok-A3"}},
      {R"({"fields":{"url":"https://api.example.com/x?refresh_token=tok-B1&key=tok-B2","hdr":"authorization: tok-B3"}})",
       {"tok-B1", "tok-B2", "tok-B3"}},
      {R"({"fields":{"jwt":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJl"}})",
       {"eyJhbGciOiJIUzI1NiJ9", "c2lnbmF0dXJl"}},
      {R"({"fields":{"user":"carol.white@example.net","note":"reply to Carol.White@Example.NET"}})",
       {"carol.white", "Carol.White", "example.net", "Example.NET"}},
      {R"({"fields":{"peer":"203.0.113.77","v6":"2001:db8:abcd:12:3456:789a:bcde:f012","both":"[2001:db8:abcd:12::99]:443 via 198.51.100.23"}})",
       {"203.0.113.77", ".77", "3456", "789a", "f012", ":99", "100.23"}},
      {R"({"fields":{"session":"cs_live_b1Secret99","portal":"https://billing.stripe.com/p/session/secretX","ret":"cs_test_a1Secret42"}})",
       {"b1Secret99", "secretX", "a1Secret42"}},
      {R"({"fields":{"message":"device 6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9 lost","list":["6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"]}})",
       {"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"}},
      {R"({"fields":{"password":"pw-C1","Passwd":"pw-C2","nested":{"client_secret":"pw-C3","creds":[{"private_key":"pw-C4"}]},"cfg":"password=pw-C5; otp: 123456"}})",
       {"pw-C1", "pw-C2", "pw-C3", "pw-C4", "pw-C5", "123456"}},
      {R"({"fields":{"link":"vless://uuid-D1@node.example:443?pbk=key-D2&sid=ab","wg":"wireguard://priv-D3@h"}})",
       {"uuid-D1", "key-D2", "priv-D3"}},
      {R"({"fields":{"err":"open /home/dave/.config/zelmar/session.json: permission denied","home_dir":"/home/dave"}})",
       {"dave"}},
      {R"({"session_id":"sess-0123456789-secret","fields":{"q":"/x?session_id=sess-E1"}})", {"89-secret", "sess-E1"}},
  };
  for (const auto& c : corpus) {
    auto out = RedactJSONLine(c.line);
    ASSERT_TRUE(out) << c.line << ": " << out.error().Text();
    for (const auto& s : c.secrets) EXPECT_EQ(out->find(s), std::string::npos) << s << " survived in " << *out;
  }
}

TEST(RedactJSONLine, LongLineIsHandledInLinearTime) {
  // Several megabytes of text under one key pass every rule without trouble.
  std::string big(3000000, 'a');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = ':';
  nlohmann::json in = {{"m", big}};
  auto out = RedactJSONLine(in.dump());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), big.size() + 8);
}

}  // namespace
}  // namespace tavro::logging

namespace tavro::logging {
namespace {

TEST(RedactJSONLine, VeryDeepNestingIsRefusedWithoutRecursion) {
  const size_t depth = 1000000;
  std::string line = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto out = RedactJSONLine(line);
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrLineNestingTooDeep));
}

}  // namespace
}  // namespace tavro::logging
