/*
 * Checks that times and durations survive the way from text to value and back, and that malformed
 * texts are refused. Times are compared in their normal UTC form, so input and output may differ
 * in spelling while naming the same instant.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

using namespace std::chrono_literals;

TEST(Time, RFC3339RoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Output is in UTC without trailing zeros in the fraction. 01:00 at +02:00 is 23:00 the day
  // before, which here also moves the year back, and .100 becomes .1.
  const Case cases[] = {
      {"2026-12-31T23:59:59Z", "2026-12-31T23:59:59Z"},
      {"2026-12-31T23:59:59.123456789Z", "2026-12-31T23:59:59.123456789Z"},
      {"2026-12-31T23:59:59.100Z", "2026-12-31T23:59:59.1Z"},
      {"2027-01-01T01:00:00+02:00", "2026-12-31T23:00:00Z"},
      {"2024-02-29T00:00:00-00:30", "2024-02-29T00:30:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out) << c.in;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // In turn: month 13, a leap day in a common year, a space for the T, no zone, an empty fraction,
  // ten fraction digits and no text.
  for (const char* bad : {"2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-01-01 00:00:00Z",
                          "2026-01-01T00:00:00", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00.1234567891Z", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, GoDurationTexts) {
  struct Case {
    Duration d;
    const char* text;
  };
  // 62500ms is 62.5 seconds, hence 1m2.5s. From a minute up the smaller units are written even
  // when zero, as in 2h0m0s, and below a second the unit shrinks to ms, µs or ns.
  const Case cases[] = {
      {0s, "0s"},          {512ms, "512ms"},        {1204ms, "1.204s"},    {62500ms, "1m2.5s"},
      {2h, "2h0m0s"},      {1us, "1\xC2\xB5s"},     {999ns, "999ns"},      {-1500ms, "-1.5s"},
      {1500us, "1.5ms"},   {3723s, "1h2m3s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(c.d), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
  EXPECT_FALSE(ParseDuration("5"));
  EXPECT_FALSE(ParseDuration("1x"));
}

TEST(Time, HTTPDates) {
  auto t = ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Unix(), 784111777);
  EXPECT_EQ(FormatHTTPDate(*t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The older two forms name the same instant. The two-digit year 94 has to be read as 1994.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT")->Unix(), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994")->Unix(), 784111777);
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

}  // namespace
}  // namespace tavro::base
