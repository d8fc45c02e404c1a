#include "netintel/server_clock.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/strings.h"

namespace tavro::netintel {

namespace {

// Nanosecond arithmetic that stops at the ends of the range instead of
// overflowing (a server's Date and Age are outside input).
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t secondsToNanosSaturating(int64_t secs) {
  int64_t r;
  if (!__builtin_mul_overflow(secs, int64_t{1000000000}, &r)) return r;
  return secs > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The time of a Date header text. Replies within the same second carry the
// same text, so the last one parsed on this thread is kept.
std::optional<base::Time> parseDate(std::string_view text) {
  struct Memo {
    bool valid = false;
    std::string text;
    base::Time time;
  };
  thread_local Memo memo;
  if (memo.valid && memo.text == text) return memo.time;
  auto parsed = base::ParseHTTPDate(text);
  if (!parsed) return std::nullopt;
  memo.text = std::string(text);
  memo.time = *parsed;
  memo.valid = true;
  return *parsed;
}

}  // namespace

void ServerClock::RecordServerDate(ClockSource source, std::string_view date, std::string_view age) {
  auto parsed = parseDate(base::TrimSpace(date));
  if (!parsed) return;
  int64_t ns = parsed->UnixNanos();
  std::string_view a = base::TrimSpace(age);
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), secs);
  if (!a.empty() && ec == std::errc() && p == a.data() + a.size() && secs > 0) {
    ns = addSaturating(ns, secondsToNanosSaturating(secs));
  }
  const base::Time t = base::Time::FromUnixNanos(ns);
  const base::SteadyTime now = clock_.Steady();
  std::lock_guard<std::mutex> l(mu_);
  have_reading_ = true;
  date_ = t;
  at_ = now;
  source_ = source;
}

ServerSkew ServerClock::Skew() const {
  base::Time date;
  base::SteadyTime at;
  ClockSource source;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!have_reading_) return {};
    date = date_;
    at = at_;
    source = source_;
  }
  const int64_t serverNow = addSaturating(date.UnixNanos(), clock_.Since(at).count());
  const int64_t deviceNow = base::Time::FromSys(clock_.Now()).UnixNanos();
  int64_t skew;
  if (__builtin_sub_overflow(serverNow, deviceNow, &skew)) {
    skew = serverNow > deviceNow ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return ServerSkew{base::Duration(skew), source, true};
}

void ServerClock::MarkClockFailure(std::string evidence) {
  const base::SteadyTime now = clock_.Steady();
  std::lock_guard<std::mutex> l(mu_);
  failed_at_ = now;
  evidence_ = std::move(evidence);
}

void ServerClock::ClearClockFailure() {
  std::lock_guard<std::mutex> l(mu_);
  failed_at_.reset();
  evidence_.clear();
}

std::optional<std::string> ServerClock::RecentClockFailure() const {
  const base::SteadyTime now = clock_.Steady();
  std::lock_guard<std::mutex> l(mu_);
  if (!failed_at_ || now - *failed_at_ >= kClockFailureWindow) return std::nullopt;
  return evidence_;
}

std::string ServerClock::CachedEvidence(std::string_view previous) {
  if (base::HasPrefix(previous, kEvidenceCachedPrefix)) return std::string(previous);
  return std::string(kEvidenceCachedPrefix) + std::string(previous);
}

std::string ServerClock::SkewEvidence(const ServerSkew& s) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(s.skew).count();  // toward zero
  return "date_header source=" + std::string(base::ToWire(s.source)) + " skew=" + std::to_string(secs) + "s";
}

bool ServerClock::SkewIsFailure(const ServerSkew& s) {
  return s.ok && (s.skew > kMaxClockSkew || s.skew < -kMaxClockSkew);
}

}  // namespace tavro::netintel
