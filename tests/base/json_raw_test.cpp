// The number-keeping form of the codec and the sorted form of a value.
#include "base/json_raw.h"

#include <gtest/gtest.h>

namespace tavro::json {
namespace {

TEST(ParseRaw, StatusAndTextOfEveryKindOfValue) {
  // Numbers keep their spelling, so 12.50 and 1e3 come back unchanged, while object members come
  // back sorted by name. With maxDepth 2, the outer object is level 1 and the one under "a" is
  // level 2, so the object under "b" would be level 3 and reads as null. In the same way [[2]]
  // under "d" becomes [null].
  struct Case {
    const char* name;
    std::string in;
    RawRules rules;
    RawStatus status;
    const char* again;  // DumpRaw of the value read
  } cases[] = {
      {"object", R"({"b":12.50,"a":[1e3,-0,true,null]})", {}, RawStatus::kOk, R"({"a":[1e3,-0,true,null],"b":12.50})"},
      {"number_at_end", "12", {}, RawStatus::kOk, "12"},
      {"number_then_space", " 7 \n", {}, RawStatus::kOk, "7"},
      {"number_then_text", "12 x", {}, RawStatus::kTrailing, "12"},
      {"string", R"("a<b")", {}, RawStatus::kOk, R"("a\u003cb")"},
      {"literal_then_text", "true false", {}, RawStatus::kTrailing, "true"},
      {"object_then_text", "{} {}", {}, RawStatus::kTrailing, "{}"},
      {"huge_number_kept", R"({"n":-1e400})", {}, RawStatus::kOk, R"({"n":-1e400})"},
      {"lone_surrogate", R"(["\ud800"])", {}, RawStatus::kOk, "[\"\xEF\xBF\xBD\"]"},
      {"too_deep_reads_null", R"({"a":{"b":{"c":1}},"d":[[2]]})", {.maxDepth = 2}, RawStatus::kTooDeep,
       R"({"a":{"b":null},"d":[null]})"},
      {"syntax_error", "{\"a\":", {}, RawStatus::kNotJSON, "null"},
      {"byte_order_mark_refused", "\xEF\xBB\xBF{}", {}, RawStatus::kNotJSON, "null"},
      {"byte_order_mark_skipped", "\xEF\xBB\xBF{}", {.skipByteOrderMark = true}, RawStatus::kOk, "{}"},
  };
  for (const auto& c : cases) {
    RawParseResult r = ParseRaw(c.in, c.rules);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The value is checked whatever the status is: with trailing text it is the first value, and
    // after a syntax error it is null.
    EXPECT_EQ(DumpRaw(r.value), c.again) << c.name;
  }
}

TEST(DumpRaw, PlainEscapesOnlyWhatJSONRequires) {
  RawValue v = RawValue::Object();
  // Mixes HTML characters, the line separator U+2028, a control character, a quote, a backslash, a
  // line break and a byte that is not valid UTF-8. Both forms replace that last byte with U+FFFD,
  // the default one as an escape and the plain one as raw UTF-8.
  v.members["t"] = RawValue::String("<&>\xE2\x80\xA8\x01\"\\\n bad\xFF");
  EXPECT_EQ(DumpRaw(v), "{\"t\":\"\\u003c\\u0026\\u003e\\u2028\\u0001\\\"\\\\\\n bad\\ufffd\"}");
  EXPECT_EQ(DumpRaw(v, RawEscape::kPlain), "{\"t\":\"<&>\xE2\x80\xA8\\u0001\\\"\\\\\\n bad\xEF\xBF\xBD\"}");
  // The plain form is what Dump writes for the same text.
  Value same = Value::object();
  same["t"] = "<&>\xE2\x80\xA8\x01\"\\\n bad\xFF";
  EXPECT_EQ(DumpRaw(v, RawEscape::kPlain), Dump(same));
}

TEST(Sorted, OrdersEveryObjectAndKeepsLists) {
  // Upper case sorts before lower case, so "A" comes before "a". Objects inside lists are sorted
  // too, but list elements keep their places.
  Value v = Value::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":null},"A":true})");
  const Value sorted = Sorted(v);
  EXPECT_EQ(Dump(sorted), R"({"A":true,"a":{"c":null,"z":[{"x":2,"y":1}]},"b":1})");
  EXPECT_EQ(Dump(Sorted(sorted)), Dump(sorted));
  EXPECT_EQ(Dump(Sorted(Value::array({3, "x"}))), R"([3,"x"])");
  EXPECT_EQ(DumpSorted(v), Dump(sorted)) << "the same text without building the sorted value";
  Value odd = Value::object();
  // The member name itself needs escaping, and the text holds an invalid byte, so the direct
  // writer has to treat both just as Dump does.
  odd["t\x01<"] = "bad\xFF \xE2\x80\xA8";
  odd["n"] = 1.5;
  EXPECT_EQ(DumpSorted(odd), Dump(Sorted(odd)));
}

}  // namespace
}  // namespace tavro::json
