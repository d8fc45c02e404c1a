/*
 * Exercises the codec that maps JSON text to C++ structs through the field lists those structs
 * declare. Most tests decode into one wide Record and look at the fields or at the error text.
 * Others encode a Record, or call the parser below the codec directly. Decoding is all or nothing:
 * a member of the wrong type fails the whole record, whereas null and unknown members do not.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace tavro::json {
namespace {

struct Inner {
  std::string name;
  // Pairs a JSON name with a member pointer. The codec works from this list, so a field left out
  // of it would be neither read nor written.
  static constexpr auto JsonFields() { return std::make_tuple(F("name", &Inner::name)); }
};

// Has one field for each kind of value the tests need, from sized integers and optionals to lists,
// maps, a nested struct, a time and raw JSON.
struct Record {
  std::string id;
  int32_t port = 0;
  uint16_t small = 0;
  double ratio = 0;
  bool enabled = false;
  // Optional, so that an explicit false can be told apart from a missing value when encoding.
  std::optional<bool> flag;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counts;
  Inner inner;
  base::Time at;
  Value raw;
  static constexpr auto JsonFields() {
    // The order here is the order of the encoded text. Fields without an Omit rule are written
    // even when empty, as "enabled" and "inner" show below.
    return std::make_tuple(F("id", &Record::id), F("port", &Record::port, Omit::kEmpty),
                           F("small", &Record::small, Omit::kEmpty), F("ratio", &Record::ratio, Omit::kEmpty),
                           F("enabled", &Record::enabled), F("flag", &Record::flag, Omit::kEmpty),
                           F("tags", &Record::tags, Omit::kEmpty), F("counts", &Record::counts, Omit::kEmpty),
                           F("inner", &Record::inner), F("at", &Record::at, Omit::kZero),
                           F("raw", &Record::raw, Omit::kEmpty));
  }
};

TEST(JsonCodec, DecodesWithTheReplyRules) {
  // "ID", "Ratio" and "NAME" differ in case from the declared names and still match.
  auto r = DecodeText<Record>(
      R"({"ID":"n1","port":443,"Ratio":1.5,"enabled":true,"flag":null,"tags":["a",null],
          "counts":{"x":2},"inner":{"NAME":"in"},"at":"2026-03-01T10:00:00.5Z","raw":{"k":[1]},"unknown":{}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, "n1");
  EXPECT_EQ(r->port, 443);
  EXPECT_DOUBLE_EQ(r->ratio, 1.5);
  EXPECT_TRUE(r->enabled);
  EXPECT_FALSE(r->flag.has_value());
  // A null inside the list keeps its place as an empty string, so the length stays 2.
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r->counts.at("x"), 2);
  EXPECT_EQ(r->inner.name, "in");
  EXPECT_EQ(base::FormatRFC3339Nano(r->at), "2026-03-01T10:00:00.5Z");
  EXPECT_EQ(Dump(r->raw), R"({"k":[1]})");
}

TEST(JsonCodec, ExactNameWinsOverFoldedName) {
  // The folded match comes first in the text, so the result does not simply depend on which member
  // is read first.
  auto r = DecodeText<Record>(R"({"Id":"folded","id":"exact"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "exact");
}

TEST(JsonCodec, WrongTypesFailTheWholeRecord) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  // Integer fields take whole numbers within their range: 443.0 fails because it is written with a
  // fraction, 2147483648 is one above the int32 maximum, and 70000 is beyond the 65535 of a
  // uint16. The messages name the path to the bad value, such as tags[0] or inner.name.
  const Case cases[] = {
      {R"({"port":"443"})", "field port of type int32"},
      {R"({"port":1.5})", "number 1.5 into field port"},
      {R"({"port":443.0})", "field port"},
      {R"({"port":2147483648})", "field port"},
      {R"({"small":-1})", "field small of type uint16"},
      {R"({"small":70000})", "field small"},
      {R"({"port":1e400})", "cannot unmarshal number into field port of type int32"},
      {R"({"port":18446744073709551616})", "field port"},
      {R"({"enabled":"true"})", "field enabled of type bool"},
      {R"({"tags":"a"})", "field tags of type array"},
      {R"({"tags":[1]})", "field tags[0] of type string"},
      {R"({"inner":{"name":5}})", "field inner.name"},
      {R"({"at":"yesterday"})", "parsing time"},
      {R"([1,2])", "into value of type object"},
      {R"({"id":)", "invalid JSON"},
      // A reader that allows a byte-order mark strips it before decoding.
      {"\xEF\xBB\xBF{}", "byte-order mark"},
  };
  for (const auto& c : cases) {
    auto r = DecodeText<Record>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find(c.fragment), std::string::npos) << c.text << " -> " << r.error().Text();
  }
  // A value of the wrong type and broken JSON are different causes, so callers can tell them apart
  // with Is instead of reading the text.
  EXPECT_TRUE(base::Is(DecodeText<Record>(R"({"port":"x"})").error(), ErrType));
  EXPECT_TRUE(base::Is(DecodeText<Record>("{").error(), ErrSyntax));
}

// Other programs write numbers beyond a double and lone surrogate escapes;
// Go reads the first as an error of the member that receives it only, and the
// second as U+FFFD.
TEST(JsonCodec, NumbersBeyondADoubleFailOnlyTheMemberThatReceivesThem) {
  struct Case {
    const char* text;
    const char* fragment;  // nullptr: decodes
  };
  // Nothing receives "extra", so its huge numbers do no harm, even nested in a list. The same
  // number aimed at a declared field fails the decode.
  const Case cases[] = {
      {R"({"id":"a","extra":1e400})", nullptr},
      {R"({"id":"a","extra":[-1e400,{"x":123e999}],"more":1})", nullptr},
      {R"({"id":"a","extra":"1e400"})", nullptr},
      {R"({"port":1e400,"id":"a"})", "cannot unmarshal number into field port of type int32"},
      {R"({"inner":{"name":-1e400}})", "cannot unmarshal number into field inner.name of type string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeText<Record>(c.text);
    if (!c.fragment) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error().Text();
      EXPECT_EQ(r->id, "a");
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(base::Is(r.error(), ErrType)) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.fragment), std::string::npos) << r.error().Text();
    // The message says just "number" and does not repeat the digits. Both failing inputs contain
    // 400, so finding it would mean the number had leaked into the text.
    EXPECT_EQ(r.error().Text().find("400"), std::string::npos) << r.error().Text();
  }
  EXPECT_FALSE(DecodeText<Record>(R"({"ratio":1e400})"));
  EXPECT_FALSE(DecodeText<Record>(R"({"ratio":-1e400})"));
  // Too small is not an error: 1e-400 lies below the smallest double and reads as 0, while 1e400
  // fails even for a double field.
  auto small = DecodeText<Record>(R"({"ratio":1e-400})");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->ratio, 0);
  auto v = Parse(R"([1e400,-1e400,2])");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(IsOutOfRangeNumber((*v)[0]));
  EXPECT_LT((*v)[1].get<double>(), 0);
  EXPECT_EQ((*v)[2], 2);
}

TEST(JsonCodec, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    const char* text;
    const char* id;
  };
  const Case cases[] = {
      {R"({"id":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
      {R"({"id":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"id":"\ud800\ud800x"})", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {R"({"id":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"id":"\\ud800"})", "\\ud800"},
  };
  for (const auto& c : cases) {
    auto r = DecodeText<Record>(c.text);
    ASSERT_TRUE(r) << c.text << " -> " << r.error().Text();
    EXPECT_EQ(r->id, c.id) << c.text;
  }
}

TEST(JsonCodec, NullLeavesZeroValues) {
  auto r = DecodeText<Record>(R"({"id":null,"port":null,"inner":null,"tags":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "");
  EXPECT_EQ(r->port, 0);
  // A null in place of the whole record is accepted as well, though a list is not.
  EXPECT_TRUE(DecodeText<Record>("null"));
}

TEST(JsonCodec, EncodesInOrderAndOmitsEmpty) {
  Record rec;
  rec.id = "n1";
  // Port, small and ratio are zero and flag is unset, so they are left out, as are the empty list,
  // map and raw value and the zero time.
  EXPECT_EQ(EncodeText(rec), R"({"id":"n1","enabled":false,"inner":{"name":""}})");
  rec.port = 8443;
  rec.flag = false;
  rec.tags = {"b"};
  // The Unix epoch is not the zero time, which lies in year 1, so "at" is written. In the same way
  // flag appears once it is set, although it is false.
  rec.at = base::Time::FromUnix(0);
  EXPECT_EQ(EncodeText(rec),
            R"({"id":"n1","port":8443,"enabled":false,"flag":false,"tags":["b"],"inner":{"name":""},)"
            R"("at":"1970-01-01T00:00:00Z"})");
}

TEST(JsonCodec, InvalidUTF8IsReplacedNotThrown) {
  // The literal is split because a hex escape takes in all hex digits that follow, and "b" is one.
  auto r = DecodeText<Record>(std::string("{\"id\":\"a\xff" "b\"}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "a\xEF\xBF\xBD" "b");
  Record rec;
  // The text ends in the first byte of a two-byte sequence, which is replaced as an invalid byte
  // is.
  rec.id = std::string("x\xc3");
  EXPECT_NE(EncodeText(rec).find("x\xEF\xBF\xBD"), std::string::npos);
}

TEST(JsonCodec, ParseValueBuildsWhatTheLibraryBuilds) {
  // Same value and same member order, repeated keys included.
  for (const char* text : {R"({"b":1,"a":{"y":[1,{"z":null}],"x":[]},"c":{}})", R"({"a":1,"b":2,"a":{"c":3}})",
                           R"([[],[{}],{"k":[true,false,-1,18446744073709551615,1.5e3,"s"]}])", R"("x")", "12",
                           " null ", R"({"A":1,"a":2})"}) {
    SCOPED_TRACE(text);
    Value got;
    ASSERT_TRUE(ParseValue(text, got));
    const Value want = Value::parse(text);
    EXPECT_EQ(got, want);
    // Comparing the dumps as well makes the member order part of the check.
    EXPECT_EQ(Dump(got), Dump(want));
  }
  for (const char* text : {"", "{", R"({"a":1,})", "[1,2", "{} {}", "nul", R"({"a" 1})"}) {
    SCOPED_TRACE(text);
    // Starts with a real value, so a discarded result shows that the failed parse overwrote it.
    Value got = 5;
    EXPECT_FALSE(ParseValue(text, got));
    EXPECT_TRUE(got.is_discarded());
  }
}

TEST(JsonCodec, DeepNestingIsRefusedNotACrash) {
  // For example, a depth of 2 gives "[[]]".
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The nesting limit has to apply to a raw field too, where arbitrary JSON is kept, so that such
  // input ends in a syntax error and does not exhaust the stack.
  auto deep = DecodeText<Record>("{\"raw\":" + nested(100000) + "}");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(base::Is(deep.error(), ErrSyntax)) << deep.error().Text();
  // The 900 real levels are within the limit. The 5000 brackets are text inside a string, and
  // counting them would refuse this input.
  auto fine = DecodeText<Record>("{\"id\":\"" + std::string(5000, '[') + "\",\"raw\":" + nested(900) + "}");
  ASSERT_TRUE(fine) << fine.error().Text();
  EXPECT_EQ(fine->id.size(), 5000u) << "brackets inside strings do not count";
}

}  // namespace
}  // namespace tavro::json
