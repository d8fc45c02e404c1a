// The neutral probe asks a public connectivity-check page, unrelated to the
// service, whether the internet works, and keeps the network evidence around
// it: the last neutral outcome, the last check of the service's own addresses
// and the time of the last API success.
//
// Locks: probe_mu_ serialises the probes themselves (one neutral request at a
// time, held across a probe and a confirmation's wait); data_mu_ guards the
// fields and is only ever held to copy or set them, so that recording an API
// success or reading the evidence never waits behind a probe in flight.
// Order: probe_mu_ before data_mu_.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"

namespace tavro::netintel {

struct NetworkEvidence {
  std::string NeutralProbe;  // "ok", "failed", "timeout"; "skipped" when an own-domain check came first
  std::string APIProbe;      // "ok" or "failed" from an own-domain check
  base::Time At;             // the last update
  bool operator==(const NetworkEvidence&) const = default;
};

// One neutral probe under the given context (which carries the probe's own
// time limit): true when the internet works.
using NeutralProbeFunc = std::function<bool(const base::Context&)>;

inline constexpr base::Duration kNeutralProbeTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kNeutralCacheWindow = std::chrono::seconds(30);
inline constexpr base::Duration kRecentSuccessWindow = std::chrono::seconds(60);
inline constexpr base::Duration kEvidenceWindow = std::chrono::seconds(60);
inline constexpr base::Duration kDefaultNeutralGap = std::chrono::seconds(3);

class NeutralProber {
 public:
  explicit NeutralProber(base::Clock& clock = base::SystemClock(), NeutralProbeFunc probe = nullptr);

  // Test seam: the probe's own time limit.
  void SetProbeTimeout(base::Duration d);

  // Does the internet work, by a result of the last 30 s or a fresh probe.
  bool NeutralInternet(const base::Context& ctx);
  // A neutral probe succeeded within the last 30 s.
  bool RecentNeutralValidation() const;
  // Forgets a failed neutral result that is at least `age` old.
  void ExpireNegativeProbe(base::Duration age);
  // True when a second probe, at least the gap after the previous one,
  // confirms that the internet does not work.
  bool ConfirmNeutralFailure(const base::Context& ctx);

  void RecordAPISuccess();
  // An API success or a neutral success within the last 60 s.
  bool RecentSuccess() const;
  void SetEvidenceAPI(bool ok);
  NetworkEvidence LastNetworkEvidence() const;

  // Forgets the probe results and the evidence. The last outcome flag stays
  // but counts as absent, since its time is cleared.
  void Invalidate();

 private:
  // Runs one probe; the caller holds probe_mu_.
  bool probeLocked(const base::Context& ctx, bool confirming);

  base::Clock& clock_;
  std::mutex probe_mu_;  // one probe at a time
  mutable std::mutex data_mu_;
  NeutralProbeFunc probe_;
  base::Duration timeout_ = kNeutralProbeTimeout;
  std::optional<base::SteadyTime> neutral_at_;
  bool neutral_ok_ = false;
  bool neutral_confirmed_ = false;
  std::optional<base::SteadyTime> neutral_ok_at_;
  std::optional<base::SteadyTime> api_ok_at_;
  NetworkEvidence evidence_;
  std::optional<base::SteadyTime> evidence_at_;  // monotonic twin of evidence_.At
  uint64_t invalidations_ = 0;                   // a probe that an invalidation overtook records nothing
};

}  // namespace tavro::netintel
