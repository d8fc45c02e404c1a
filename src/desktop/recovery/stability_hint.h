// The stability hint: a once-a-day notice for free users whose connection
// the client recovered more than once and that has since stayed stable for a
// minute. The day it was last shown lives in a small file of the data folder,
// counted in the fixed zone UTC+8.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace tavro::desktop {

// The file name inside the data folder.
inline constexpr const char* kStabilityHintDayFile = "stability-hint-day";
// The zone of the hint's day: UTC+8 ("Asia/Singapore"), no daylight saving.
inline constexpr int64_t kSingaporeOffsetSeconds = 28800;

// The time's day in UTC+8 as "YYYY-MM-DD".
std::string SingaporeDay(const base::Time& t);

struct StabilityHintFacts {
  std::string product;  // the client identity's product word
  bool freeUser = false;
  bool keepConnected = false;
  int64_t count = 0;     // recoveries counted in this process
  base::Time stableSince;
  base::Time now;
  std::string lastDay;  // the day read from the file ("" when none)
};

// Product "tavro", a free user, keep-connected on, more than one counted
// recovery, stable for at least 60 seconds, and not yet shown today.
bool StabilityHintEligible(const StabilityHintFacts& f);

// The day stored in the file; "" when the file is missing or unreadable.
std::string ReadStabilityHintDay(const std::string& path);
// Stores the day (ten bytes, no line end, mode 0600), replacing the file
// atomically so a crash never leaves half a day behind.
base::Error WriteStabilityHintDay(const std::string& path, const std::string& day);

}  // namespace tavro::desktop
