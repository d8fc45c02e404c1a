/*
 * Converts between nanosecond times, calendar fields and text: RFC 3339, HTTP dates and Go-style
 * durations. Parsers check the fields, turn the date into a day number with DaysFromCivil and add
 * the time of day. Formatters go the other way through ToCivil, which relies on CivilFromDays. All
 * fields are in UTC, and no local time zone takes part. An unset Time is kept distinct from the
 * epoch and is written as year 1.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "base/strings.h"

namespace tavro::base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end and January and February belong
  // to the year before. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306 and doe 135080, and
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count before dividing, so that the last day of a leap year
  // does not spill into the next.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, and the next line
  // moves those into the following calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads exactly n digits, with no sign or space allowed; out is left alone on failure.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// m must be 1 to 12, as it indexes the table; ParseRFC3339 checks the month before calling.
unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return k[m - 1];
}

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

Error TimeError(std::string_view s) { return Errorf("parsing time {}: cannot parse as RFC 3339", Quote(s)); }

struct Civil {
  int64_t y;
  unsigned mo, d, h, mi, s;
  int64_t nanos;
};

Civil ToCivil(const Time& t) {
  if (t.IsZero()) return {1, 1, 1, 0, 0, 0, 0};
  int64_t ns = t.UnixNanos();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Remainders take the sign of the dividend, so times before 1970 need a borrow here and again
  // for the days. -1 ns becomes second -1 with 999999999 ns, then day -1 with 86399 s:
  // 1969-12-31T23:59:59.999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c{};
  CivilFromDays(days, c.y, c.mo, c.d);
  c.h = static_cast<unsigned>(rem / 3600);
  c.mi = static_cast<unsigned>((rem % 3600) / 60);
  c.s = static_cast<unsigned>(rem % 60);
  c.nanos = frac;
  return c;
}

}  // namespace

Time Time::FromSys(SysTime t) {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Time Time::FromUnixNanos(int64_t ns) {
  Time t;
  // Marks even 0 ns as a real time, so the epoch differs from a default Time.
  t.set_ = true;
  t.ns_ = ns;
  return t;
}

int64_t Time::Unix() const {
  int64_t ns = UnixNanos();
  // Rounds down on both sides of the epoch: -1 ns gives -1, not 0.
  return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
}

Time Time::Add(Duration d) const {
  // An unset time counts from the epoch here, and the result is a set time even when d is 0.
  if (!set_) return FromUnixNanos(d.count());
  return FromUnixNanos(ns_ + d.count());
}

Duration Time::Sub(const Time& b) const { return Duration(UnixNanos() - b.UnixNanos()); }

int Time::Cmp(const Time& o) const {
  if (set_ != o.set_) return set_ ? 1 : -1;  // the zero time is before every set time
  if (ns_ == o.ns_) return 0;
  return ns_ < o.ns_ ? -1 : 1;
}

Result<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // Twenty bytes are the 19 of date and time plus at least one for the zone, so the fixed indexes
  // below are in range.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return Fail(TimeError(s));
  }
  // A leap second written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > DaysIn(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return Fail(TimeError(s));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        // The first digit is worth 100000000 ns and each next one a tenth of that, so .25 gives
        // 250000000. Digits past the ninth are only counted, and the check after the loop then
        // refuses the text.
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start || pos - start > 9) return Fail(TimeError(s));
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return Fail(TimeError(s));
    }
    // The offset is what local time is ahead of UTC, so it is subtracted below: 12:00+02:00 is
    // 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(TimeError(s));
  }
  if (pos != s.size()) return Fail(TimeError(s));
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // Year 1 to 1677 does not fit in nanoseconds; keep it representable as seconds.
  if (secs > std::numeric_limits<int64_t>::max() / 1000000000 - 1 ||
      secs < std::numeric_limits<int64_t>::min() / 1000000000 + 1) {
    if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && nanos == 0 && offset == 0) {
      return Time();  // the zero time written out
    }
    return Fail(TimeError(s));
  }
  return Time::FromUnixNanos(secs * 1000000000 + nanos);
}

// Extra digits are cut off, not rounded: 999999999 ns with three digits gives .999. More than nine
// digits are treated as nine, and zero or fewer leave out the fraction and its point.
std::string FormatRFC3339Fixed(const Time& t, int digits) {
  Civil c = ToCivil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.y), c.mo, c.d, c.h,
                c.mi, c.s);
  std::string out = buf;
  if (digits > 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(c.nanos));
    out += '.';
    out.append(f, static_cast<size_t>(std::min(digits, 9)));
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339(const Time& t) { return FormatRFC3339Fixed(t, 0); }

std::string FormatRFC3339Nano(const Time& t) {
  Civil c = ToCivil(t);
  std::string out = FormatRFC3339Fixed(t, 0);
  if (c.nanos != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(c.nanos));
    std::string frac = f;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    // Goes in before the final Z; 120000000 ns becomes .12.
    out.insert(out.size() - 1, "." + frac);
  }
  return out;
}

Result<Time> ParseHTTPDate(std::string_view s) {
  std::string text(TrimSpace(s));
  struct tm tm {};
  const char* forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* f : forms) {
    // A form that fails halfway may have filled some fields, so each attempt starts from zeros.
    tm = {};
    const char* end = strptime(text.c_str(), f, &tm);
    // The form must use up the whole text. The weekday has to parse but does not affect the
    // result.
    if (end && *end == '\0') {
      int64_t secs = DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                   static_cast<unsigned>(tm.tm_mday)) *
                         86400 +
                     tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
      // A date that a Time cannot hold (before 1678 or after 2262) is refused.
      if (secs > INT64_MAX / 1000000000 || secs < INT64_MIN / 1000000000) break;
      return Time::FromUnix(secs);
    }
  }
  return Fail(Errorf("parsing time {}: not an HTTP date", Quote(s)));
}

std::string FormatHTTPDate(const Time& t) {
  Civil c = ToCivil(t);
  int64_t days = DaysFromCivil(c.y, c.mo, c.d);
  // The remainder can be as low as -6, so 11 (4 for Thursday plus 7) keeps the sum positive. Day 0
  // gives 4, Thu; day -1 gives 10 % 7 = 3, Wed.
  int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kDays[wd], c.d, kMonths[c.mo - 1],
                static_cast<long long>(c.y), c.h, c.mi, c.s);
  return buf;
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction dropped, as Go's fmtFrac+fmtInt.
std::string FracText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, so zeros are dropped until the first other digit. For 1500 with
    // prec 3 the two zeros go, 5 is kept and v ends as 1: "1.5".
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}
}  // namespace

std::string DurationString(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating keeps the lowest int64 from overflowing; its magnitude fits only in
  // the unsigned type.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = FracText(u, prec) + unit;
  } else {
    // Only the fraction of this text is used; the whole seconds are split up below. 90.5 s has
    // whole 90, so s is 30 and m is 1: "1m30.5s".
    std::string secs = FracText(u, 9);  // seconds with fraction
    uint64_t whole = u / 1000000000ULL;
    std::string frac;
    size_t dot = secs.find('.');
    if (dot != std::string::npos) frac = secs.substr(dot);
    uint64_t s = whole % 60;
    uint64_t m = (whole / 60) % 60;
    uint64_t h = whole / 3600;
    out = std::to_string(s) + frac + "s";
    // Both tests look at the whole duration, so zero minutes still show under an hour: 3600 s is
    // "1h0m0s".
    if (whole >= 60) out = std::to_string(m) + "m" + out;
    if (whole >= 3600) out = std::to_string(h) + "h" + out;
  }
  return (neg ? "-" : "") + out;
}

Result<Duration> ParseDuration(std::string_view s) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Errorf("time: invalid duration {}", Quote(orig)));
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) return Fail(Errorf("time: invalid duration {}", Quote(orig)));
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Fail(Errorf("time: missing unit in duration {}", Quote(orig)));
    else return Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig)));
    // Parts add up in any order: 1h30m is 3.6e12 plus 1.8e12 ns. The limit is tested after each
    // part, before the sign is applied, so the conversion to int64_t below gets a value in range.
    total += v * mult;
    if (total > 9.2233720368547758e18L) return Fail(Errorf("time: invalid duration {}", Quote(orig)));
    s.remove_prefix(j);
  }
  // Rounds the magnitude to the nearest nanosecond, so 0.5ns becomes 1 and -0.5ns becomes -1.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -ns : ns);
}

}  // namespace tavro::base
