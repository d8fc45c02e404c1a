/*
 * Feeds log text to safeDebugLog and compares what comes back, mostly as exact strings, so that
 * line breaks and key order count too. A table covers short inputs in JSON, plain text and broken
 * encodings, while deep nesting, a log full of secrets and a million brackets have tests of their
 * own. Another test lays out a logs folder beside a made-up executable path and checks the
 * sections that appendServiceDebugLogsFor appends to a string, including that file content is
 * redacted on the way. The tests share no state and can run in any order.
 */
#include "desktop/debug_log_export.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// The innermost 1 counts as a level, so there are levels - 1 objects around it: nestedJSON(3) is
// {"a":{"a":1}}.
std::string nestedJSON(int levels) {
  std::string s;
  for (int i = 0; i < levels - 1; ++i) s += "{\"a\":";
  s += "1";
  for (int i = 0; i < levels - 1; ++i) s += "}";
  return s;
}

TEST(SafeDebugLog, Lines) {
  // The text is split at newlines and each piece gets a newline back, so "a\n" is the pieces "a"
  // and "" and returns as "a\n\n", and empty input returns as "\n". Decoded JSON objects are
  // written again with their keys in byte order, which is why "Device-Id" comes before "deviceID"
  // and "device_id" in the expected text.
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty_input", "", "\n"},
      {"final_newline_adds_a_line", "a\n", "a\n\n"},
      {"outbounds", R"(cfg {"OutBounds": [1]})", "[node configuration omitted]\n"},
      {"inbounds_in_text", R"(x "inbounds" y)", "[node configuration omitted]\n"},
      {"node_config", "NODE_CONFIG=abc", "[node configuration omitted]\n"},
      {"unquoted_outbounds_stays", "outbounds ready", "outbounds ready\n"},
      {"device_id_keys", R"({"device_id":"d1","Device-Id":"d2","deviceID":"d3","token":"t","n":1})",
       R"({"Device-Id":"[redacted]","deviceID":"[redacted]","device_id":"[redacted]","n":1})"
       "\n"},
      {"plain_text", "boot device_id=abc-123 for carol@example.com", "boot device_id=[redacted] for email:"},
      {"quoted_assignment", R"(msg "deviceId": "abc-123", next)",
       R"(msg "deviceId": "[redacted]", next)"
       "\n"},
      {"json_inside_text", R"({"msg":"{\"device_id\":\"abc\",\"x\":[1]}"})",
       R"({"msg":"{\"device_id\":\"[redacted]\",\"x\":[1]}"})"
       "\n"},
      {"quoted_json_text", R"({"msg":"\"device-id: abc\""})",
       R"({"msg":"device-id: [redacted]"})"
       "\n"},
      {"array_line", "[1,2]", "[1,2]\n"},
      // A list leaves as text, without the members the journal drops.
      {"array_of_objects", R"([{"token":"t1","Password":"p1","n":1},"x"])", R"([{"n":1},"x"])"
                                                                               "\n"},
      {"not_utf8", "bad \xff byte\n", "bad \xEF\xBF\xBD byte\n\n"},
      // A JSON line with a stray byte is still cleaned as JSON (the byte
      // reads as U+FFFD), so its token is dropped rather than kept as text.
      {"json_not_utf8", "{\"token\":\"t1\",\"device_id\":\"d1\",\"x\":\"a\xff\"}",
       "{\"device_id\":\"[redacted]\",\"x\":\"a\xEF\xBF\xBD\"}\n"},
      // So does an escaped lone surrogate.
      {"json_lone_surrogate", R"({"token":"t1","x":"a\ud800b","y":"\ud83d\ude00"})",
       "{\"x\":\"a\xEF\xBF\xBD" "b\",\"y\":\"\xF0\x9F\x98\x80\"}\n"},
      // A number beyond the range of a double keeps the line from being
      // decoded; the journal redaction still reads it as an object.
      {"json_huge_number", R"({"token":"t1","n":1e400})", "{\"n\":1e400}\n"},
      {"ip_in_text", "peer 10.1.2.3", "peer 10.1.2.x\n"},
  };
  for (const auto& c : cases) {
    std::string got = safeDebugLog(c.in);
    if (std::string(c.name) == "plain_text") {
      // The expected text of this row stops at "email:", so it is compared as a prefix: rfind from
      // position 0 can match at the start alone. What follows may vary, but it must not contain
      // the name.
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
      EXPECT_EQ(got.find("carol"), std::string::npos);
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SafeDebugLog, DeepLinesLeaveAsText) {
  // Eighteen levels are 17 objects and the number 1. The number lies 17 levels below the top
  // object, one past the limit of 16, so it alone is replaced and the 17 braces on either side
  // stay.
  std::string got = safeDebugLog(nestedJSON(18));
  // Everything more than 16 levels below the top value is gone; the 17
  // objects left are still too deep for a journal line and come out as text.
  std::string want;
  for (int i = 0; i < 17; ++i) want += "{\"a\":";
  want += "\"[redacted nested content]\"";
  for (int i = 0; i < 17; ++i) want += "}";
  EXPECT_EQ(got, want + "\n");

  // Its sensitive members do not leave with the text.
  std::string withToken = R"({"token":"t1","session_token":"t2","b":)" + nestedJSON(18) + "}";
  // The extra outer object pushes the nested part one level deeper, so this line too takes the
  // path for text that is too deep.
  got = safeDebugLog(withToken);
  EXPECT_EQ(got.find("t1"), std::string::npos) << got;
  EXPECT_EQ(got.find("t2"), std::string::npos) << got;
  // Starting with "b" shows that token and session_token were removed as whole members, not left
  // in place with masked values.
  EXPECT_EQ(got.rfind(R"({"b":{"a":)", 0), 0u) << got;
}

TEST(SafeDebugLog, LogWithSecretsComesOutClean) {
  const std::string log =
      "2026-01-01T00:00:00Z connect vless://11111111-2222-3333-4444-555555555555@203.0.113.9:443?pbk=PBKSECRET\n"
      R"({"level":"info","msg":"login","email":"dora@example.org","token":"TOKSECRET","device_id":"DEVSECRET"})"
      "\n"
      "Authorization: Bearer BEARERSECRET\n"
      "password=PWSECRET; otp: 424242\n"
      R"({"outbounds":[{"settings":{"id":"OUTSECRET"}}]})"
      "\n"
      "ipv6 2001:db8:aaaa:bbbb:cccc::1 home /home/dora/x\n";
  std::string got = safeDebugLog(log);
  // Some entries are just a piece of the secret, so a value that was masked in part would still be
  // found. "dora" covers both the e-mail address and the home folder.
  for (const char* secret : {"PBKSECRET", "203.0.113.9", "dora", "TOKSECRET", "DEVSECRET", "BEARERSECRET", "PWSECRET",
                             "424242", "OUTSECRET", "bbbb", "11111111-2222"}) {
    EXPECT_EQ(got.find(secret), std::string::npos) << secret << " in " << got;
  }
  // Six lines and the empty piece after the last newline make seven. The omitted node
  // configuration therefore still takes up a line of its own.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 7);
}

TEST(ServiceDebugLogs, SectionFromTheExecutablesLogsFolder) {
  test::TempDir dir;
  // Just the path matters: no executable is created, and the logs folder is looked for beside it,
  // in bin/logs.
  const std::string exe = dir.File("bin/zelmar-desktop");
  std::string none;
  appendServiceDebugLogsFor(none, exe);
  // No logs folder exists yet. The status section still appears, followed by one blank line that
  // the call with an empty path at the end of this test does not produce.
  EXPECT_EQ(none, "===== service-status =====\nservice diagnostics unavailable\n\n");

  ASSERT_FALSE(base::MakeDirs(dir.File("bin/logs")));
  // This file is written first but expected second, so the sections do not follow the order of
  // creation. Its text has no final newline and gives one line, while "r1\n" in the other file
  // gives an extra blank one.
  ASSERT_FALSE(base::WriteFileInPlace(dir.File("bin/logs/zelmar-tun2socks.log"), "t1 device_id=x"));
  ASSERT_FALSE(base::WriteFileInPlace(dir.File("bin/logs/zelmar-recovery.log"), "r1\n"));
  std::string got;
  appendServiceDebugLogsFor(got, exe);
  EXPECT_EQ(got,
            "===== service-status =====\nservice diagnostics unavailable\n"
            "\n===== service/zelmar-recovery.log =====\nr1\n\n"
            "\n===== service/zelmar-tun2socks.log =====\nt1 device_id=[redacted]\n"
            "\n");

  std::string unknown;
  // Without an executable path there is no folder to look in, and the output ends after the status
  // section.
  appendServiceDebugLogsFor(unknown, "");
  EXPECT_EQ(unknown, "===== service-status =====\nservice diagnostics unavailable\n");
}

}  // namespace
}  // namespace tavro::desktop

namespace tavro::desktop {
namespace {

TEST(SafeDebugLog, VeryDeepLineDoesNotExhaustTheStack) {
  // Code that recursed once per bracket would need a million stack frames here.
  const size_t depth = 1000000;
  std::string got = safeDebugLog(std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_NE(got.find("[redacted nested content]"), std::string::npos);
  // Two million bytes go in, so a result under 200 shows that the nesting was cut off and not
  // copied through.
  EXPECT_LT(got.size(), 200u);
}

}  // namespace
}  // namespace tavro::desktop
