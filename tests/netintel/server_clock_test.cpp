/*
 * Checks how ServerClock turns a response's Date and Age headers into a skew, and how long it
 * remembers a clock failure. The tests build dates from a FakeClock, pass them to RecordServerDate
 * and read Skew(), where a positive value means that the server is ahead of the device. Advance
 * lets time pass normally while JumpWall moves only the device's wall time, which tells elapsed
 * time apart from a changed clock.
 */
#include "netintel/server_clock.h"

#include <gtest/gtest.h>

namespace tavro::netintel {
namespace {

using namespace std::chrono_literals;

// HTTP dates hold whole seconds, so a fraction in t does not survive.
std::string httpDate(base::SysTime t) {
  return base::FormatHTTPDate(base::Time::FromSys(t));
}

TEST(ServerClockTest, DateAndAgeGiveTheReading) {
  struct Case {
    const char* name;
    base::Duration offset;  // Date relative to the device
    const char* age;
    // A valid Age is added to the offset: -1h with Age 120 gives -58 min, and 30 min with Age 60
    // gives 31 min. A negative or unreadable Age leaves the offset as it is.
    base::Duration want;
  };
  const Case cases[] = {
      {"age added", -1h, "120", -1h + 120s},     {"negative age ignored", -1h, "-5", -1h},
      {"bad age ignored", -1h, "abc", -1h},      {"no age", -1h, "", -1h},
      {"age with blanks", 30min, " 60 ", 31min},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    ServerClock sc(clock);
    sc.RecordServerDate(ClockSource::kAPI, httpDate(clock.Now() + c.offset), c.age);
    ServerSkew s = sc.Skew();
    ASSERT_TRUE(s.ok) << c.name;
    EXPECT_EQ(s.skew, c.want) << c.name;
    EXPECT_EQ(base::ToWire(s.source), "api") << c.name;
  }
  // An Age beyond any time the reading can hold puts the server's clock as
  // far ahead as it goes, rather than wrapping around.
  base::FakeClock clock;
  ServerClock sc(clock);
  // 9300000000 s is about 295 years, just past the 292 or so that a signed 64-bit count of
  // nanoseconds can hold. A sum that wrapped to a negative value would fail the bound of 100
  // years.
  sc.RecordServerDate(ClockSource::kAPI, httpDate(clock.Now() - 1h), "9300000000");
  EXPECT_GT(sc.Skew().skew, std::chrono::hours(24 * 365 * 100));
}

TEST(ServerClockTest, TheThreeHTTPDateFormsParseAndBadDatesKeepTheReading) {
  base::FakeClock clock(base::SysTime(std::chrono::seconds(784111777)));  // Sun, 06 Nov 1994 08:49:37 GMT
  ServerClock sc(clock);
  EXPECT_FALSE(sc.Skew().ok);
  for (const char* d :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    // Replaces the reading before each form is tried. If the form then failed to parse, this 1970
    // reading would remain and both the skew and the source check would fail.
    sc.RecordServerDate(ClockSource::kNeutralProbe, "Thu, 01 Jan 1970 00:00:00 GMT", "");
    sc.RecordServerDate(ClockSource::kAPI, d, "");
    ServerSkew s = sc.Skew();
    EXPECT_EQ(s.skew, base::Duration::zero()) << d;
    EXPECT_EQ(base::ToWire(s.source), "api") << d;
  }
  // These three use the other source, so accepting any of them would change the source from "api".
  sc.RecordServerDate(ClockSource::kNeutralProbe, "yesterday", "");
  sc.RecordServerDate(ClockSource::kNeutralProbe, "Fri, 31 Dec 9999 23:59:59 GMT", "");  // no time holds it
  sc.RecordServerDate(ClockSource::kNeutralProbe, "", "");
  EXPECT_EQ(base::ToWire(sc.Skew().source), "api");
}

TEST(ServerClockTest, SkewFollowsTheMonotonicClockAndAWallJump) {
  base::FakeClock clock;
  ServerClock sc(clock);
  sc.RecordServerDate(ClockSource::kAPI, httpDate(clock.Now()), "");
  clock.Advance(10min);
  // The recorded date is carried forward by the time elapsed since the reading; compared as it
  // stood, it would give -10 min.
  EXPECT_EQ(sc.Skew().skew, base::Duration::zero());
  clock.JumpWall(-2h);  // the device clock was set back
  EXPECT_EQ(sc.Skew().skew, 2h);
}

TEST(ServerClockTest, SkewBoundIsInclusiveAndEvidenceTruncatesTowardZero) {
  struct Case {
    base::Duration skew;
    bool failure;
    const char* evidence;
  };
  // The limit is tried on both sides: 600 s either way passes and 601 s fails. -3725.9 s is
  // written as -3725s, where rounding down would give -3726s.
  const Case cases[] = {
      {600s, false, "date_header source=api skew=600s"},
      {-600s, false, "date_header source=api skew=-600s"},
      {601s, true, "date_header source=api skew=601s"},
      {-3725900ms, true, "date_header source=api skew=-3725s"},
  };
  for (const auto& c : cases) {
    ServerSkew s{c.skew, ClockSource::kAPI, true};
    EXPECT_EQ(ServerClock::SkewIsFailure(s), c.failure) << c.evidence;
    EXPECT_EQ(ServerClock::SkewEvidence(s), c.evidence);
  }
  EXPECT_FALSE(ServerClock::SkewIsFailure(ServerSkew{}));
  // Before any reading the source is written as nothing.
  EXPECT_EQ(ServerClock::SkewEvidence(ServerSkew{}), "date_header source= skew=0s");
}

TEST(ServerClockTest, ClockFailureLastsThirtySecondsAndClears) {
  base::FakeClock clock;
  ServerClock sc(clock);
  EXPECT_FALSE(sc.RecentClockFailure());
  sc.MarkClockFailure("cert_date x509.Expired");
  clock.Advance(29s);
  EXPECT_EQ(sc.RecentClockFailure().value_or(""), "cert_date x509.Expired");
  // Makes 30 s in all, at which the failure is already gone; at 29 s it was still reported.
  clock.Advance(1s);
  EXPECT_FALSE(sc.RecentClockFailure());
  sc.MarkClockFailure("x");
  sc.ClearClockFailure();
  EXPECT_FALSE(sc.RecentClockFailure());
}

TEST(ServerClockTest, CachedPrefixIsAddedOnce) {
  std::string e = "cert_date x509.Expired";
  // Each round feeds the previous result back in, so a prefix added without a check would appear
  // five times.
  for (int i = 0; i < 5; ++i) e = ServerClock::CachedEvidence(e);
  EXPECT_EQ(e, "cached cert_date x509.Expired");
}

}  // namespace
}  // namespace tavro::netintel
