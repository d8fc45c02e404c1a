/*
 * Exercises the mapping between enum values and their wire texts in both directions, for a closed
 * set, for an open one that keeps unknown texts, and through JSON. Each enum supplies a constexpr
 * name table and a WireNames overload chosen by the enum argument's type, and the conversions
 * under test work from that table.
 */
#include "base/wire_enum.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tavro::base {
namespace {

enum class Light { kOff, kRed, kGreen };
inline constexpr WireName<Light> kLightNames[] = {{Light::kOff, ""}, {Light::kRed, "red"}, {Light::kGreen, "green"}};
constexpr auto WireNames(Light) {
  return std::span(kLightNames);
}

enum class Weather { kUnknown, kSun, kRain };
// kUnknown has no row on purpose of the test: ToWire gives the empty text for it, and a text
// outside the table reads as this value.
inline constexpr WireName<Weather> kWeatherNames[] = {{Weather::kSun, "sun"}, {Weather::kRain, "rain"}};
constexpr auto WireNames(Weather) {
  return std::span(kWeatherNames);
}

struct Report {
  Light light = Light::kOff;
  OpenEnum<Weather> weather;
  // kOff maps to the empty text, so kEmpty drops it just as it drops a default OpenEnum.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("light", &Report::light, json::Omit::kEmpty),
                           json::F("weather", &Report::weather, json::Omit::kEmpty));
  }
};

TEST(WireEnum, EveryMemberOfTheTableRoundTrips) {
  for (const auto& n : kLightNames) {
    EXPECT_EQ(ToWire(n.value), n.text);
    EXPECT_EQ(FromWire<Light>(n.text), n.value);
  }
  EXPECT_EQ(FromWire<Light>("Red"), std::nullopt);  // exact texts only
  EXPECT_EQ(FromWire<Light>("blue"), std::nullopt);
  EXPECT_EQ(ToWire(Weather::kUnknown), "");
}

TEST(WireEnum, OpenSetKeepsAnUnknownTextAsItCame) {
  struct Case {
    const char* text;
    Weather want;
  };
  for (const Case& c : {Case{"sun", Weather::kSun}, Case{"rain", Weather::kRain}, Case{"Sun", Weather::kUnknown},
                        Case{" hail ", Weather::kUnknown}, Case{"", Weather::kUnknown}}) {
    const auto v = OpenEnum<Weather>::FromText(c.text);
    EXPECT_EQ(v.Value(), c.want) << c.text;
    EXPECT_EQ(v.Text(), c.text);
  }
  EXPECT_EQ(OpenEnum<Weather>(Weather::kRain), Weather::kRain);
  // Both read as kUnknown, yet they differ because equality takes the kept text into account.
  EXPECT_NE(OpenEnum<Weather>::FromText("hail"), OpenEnum<Weather>::FromText("snow"));
  EXPECT_EQ(OpenEnum<Weather>().Text(), "");
}

TEST(WireEnum, JsonEdge) {
  auto r = json::DecodeText<Report>(R"({"light":"green","weather":"fog"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->light, Light::kGreen);
  EXPECT_EQ(r->weather, Weather::kUnknown);
  // "fog" has no row but survives the round trip, since weather is written from its kept text.
  EXPECT_EQ(json::EncodeText(*r), R"({"light":"green","weather":"fog"})");
  // The empty members are left out.
  EXPECT_EQ(json::EncodeText(Report{}), "{}");

  // A closed set refuses a text outside its table, and every set a non-text.
  for (const char* text : {R"({"light":"blue"})", R"({"light":1})", R"({"weather":true})"}) {
    auto bad = json::DecodeText<Report>(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(Is(bad.error(), json::ErrType)) << bad.error().Text();
  }
}

}  // namespace
}  // namespace tavro::base
