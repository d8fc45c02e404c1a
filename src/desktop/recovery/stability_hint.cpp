#include "desktop/recovery/stability_hint.h"

#include <chrono>
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"

namespace tavro::desktop {

namespace {

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string SingaporeDay(const base::Time& t) {
  const int64_t local = floorDiv(t.UnixNanos(), 1000000000LL) + kSingaporeOffsetSeconds;
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(floorDiv(local, 86400), y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

bool StabilityHintEligible(const StabilityHintFacts& f) {
  if (f.product != "tavro" || !f.freeUser || !f.keepConnected) return false;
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
