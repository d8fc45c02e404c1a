// Wall-clock instants as the service and the daemon write them. The zero Time
// (Go's year-1 "unset" time) is a distinct state, not a system_clock value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace tavro::base {

class Time {
 public:
  Time() = default;  // zero: unset
  static Time FromSys(SysTime t);
  static Time FromUnixNanos(int64_t ns);
  static Time FromUnix(int64_t s) { return FromUnixNanos(s * 1000000000LL); }

  bool IsZero() const { return !set_; }
  int64_t UnixNanos() const { return set_ ? ns_ : 0; }
  int64_t Unix() const;
  Time Add(Duration d) const;
  // a - b; zero times count as the epoch.
  Duration Sub(const Time& b) const;
  bool Before(const Time& o) const { return Cmp(o) < 0; }
  bool After(const Time& o) const { return Cmp(o) > 0; }
  bool operator==(const Time& o) const { return set_ == o.set_ && ns_ == o.ns_; }
  bool operator!=(const Time& o) const { return !(*this == o); }
  bool operator<(const Time& o) const { return Cmp(o) < 0; }

 private:
  int Cmp(const Time& o) const;
  bool set_ = false;
  int64_t ns_ = 0;  // since the Unix epoch, UTC
};

// RFC 3339 with up to nine fraction digits ("2006-01-02T15:04:05.999999999Z07:00").
Result<Time> ParseRFC3339(std::string_view s);
// RFC 3339 in UTC with the fraction's trailing zeros dropped (Go's RFC3339Nano).
// The zero time formats as "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 in UTC without a fraction.
std::string FormatRFC3339(const Time& t);
// RFC 3339 in UTC with exactly `digits` fraction digits (0 to 9).
std::string FormatRFC3339Fixed(const Time& t, int digits);
// HTTP dates: IMF-fixdate, RFC 850 and asctime forms.
Result<Time> ParseHTTPDate(std::string_view s);
std::string FormatHTTPDate(const Time& t);

// Go's Duration.String(): "0s", "512ms", "1.204s", "1m2.5s", "2h0m0s", "1µs".
std::string DurationString(Duration d);
// Go's time.ParseDuration.
Result<Duration> ParseDuration(std::string_view s);

inline Duration Seconds(int64_t s) { return std::chrono::seconds(s); }

}  // namespace tavro::base
