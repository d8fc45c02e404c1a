/*
 * Decides whether today's hint is due by comparing the current UTC+8 day with the one last written
 * to the day file.
 */
#include "desktop/recovery/stability_hint.h"

#include <chrono>

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"

namespace tavro::desktop {

// The day turns at 16:00 UTC: 17:00 UTC on 1 March gives 2 March.
std::string SingaporeDay(const base::Time& t) {
  // The calendar date of the instant at UTC+8: the first ten characters of
  // its RFC 3339 form there.
  return base::FormatRFC3339(t.Add(std::chrono::seconds(kSingaporeOffsetSeconds))).substr(0, 10);
}

bool StabilityHintEligible(const StabilityHintFacts& f) {
  if (f.product != "tavro" || !f.freeUser || !f.keepConnected) return false;
  // An unset stableSince would otherwise look like a very long stable stretch and pass the
  // 60-second test.
  if (f.count <= 1 || f.stableSince.IsZero()) return false;
  if (f.now.Sub(f.stableSince) < std::chrono::seconds(60)) return false;
  return SingaporeDay(f.now) != f.lastDay;
}

std::string ReadStabilityHintDay(const std::string& path) {
  auto text = base::ReadFileSkippingBOM(path, 64);
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

base::Error WriteStabilityHintDay(const std::string& path, const std::string& day) {
  base::WriteOptions o;
  o.mode = 0600;
  return base::WriteFileAtomic(path, day, o);
}

}  // namespace tavro::desktop
