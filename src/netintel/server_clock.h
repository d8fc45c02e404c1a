// The server's clock as the API and the neutral probe last showed it, and the
// record of the last clock failure. A device clock that is far off makes every
// TLS handshake fail; these readings let the classifier say so ("T1").
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time.h"
#include "base/wire_enum.h"

namespace tavro::netintel {

// Sources of a server clock reading; kNone (written as nothing) before the first.
enum class ClockSource { kNone, kAPI, kNeutralProbe };
inline constexpr base::WireName<ClockSource> kClockSourceNames[] = {
    {ClockSource::kNone, ""},
    {ClockSource::kAPI, "api"},
    {ClockSource::kNeutralProbe, "neutral_probe"},
};
constexpr auto WireNames(ClockSource) {
  return std::span(kClockSourceNames);
}

// Evidence texts of clock failures.
inline constexpr std::string_view kEvidenceCertDate = "cert_date x509.Expired";
inline constexpr std::string_view kEvidenceProbeCertDate = "probe_cert_date x509.Expired";
inline constexpr std::string_view kEvidenceCachedPrefix = "cached ";

// A recorded clock failure counts for this long.
inline constexpr base::Duration kClockFailureWindow = std::chrono::seconds(30);
// A skew within this bound (inclusive) is no clock failure.
inline constexpr base::Duration kMaxClockSkew = std::chrono::seconds(600);

struct ServerSkew {
  base::Duration skew{};  // server clock minus device clock; positive: the server is ahead
  ClockSource source = ClockSource::kNone;
  bool ok = false;  // a reading exists
};

class ServerClock {
 public:
  explicit ServerClock(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // Records the server's clock from an answer's Date and Age header values.
  // An unparsable or empty Date keeps the previous reading; an Age that is
  // not a positive decimal number is ignored.
  void RecordServerDate(ClockSource source, std::string_view date, std::string_view age);

  ServerSkew Skew() const;

  void MarkClockFailure(std::string evidence);
  void ClearClockFailure();
  // The evidence of a clock failure recorded less than 30 s ago.
  std::optional<std::string> RecentClockFailure() const;

  // The evidence of a failure that reuses a recent one: "cached " in front of
  // the previous evidence, once (a run of reuses does not grow the text).
  static std::string CachedEvidence(std::string_view previous);

  // The skew evidence text: "date_header source=%s skew=%ds".
  static std::string SkewEvidence(const ServerSkew& s);
  // |skew| beyond 600 s.
  static bool SkewIsFailure(const ServerSkew& s);

  base::Clock& clock() const { return clock_; }

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards the fields below
  bool have_reading_ = false;
  base::Time date_;        // the server's clock at the reading
  base::SteadyTime at_{};  // the device's monotonic time of the reading
  ClockSource source_ = ClockSource::kNone;
  std::optional<base::SteadyTime> failed_at_;
  std::string evidence_;
};

}  // namespace tavro::netintel
