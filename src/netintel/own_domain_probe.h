// The own-domain probe asks every API base address at once whether it answers
// the health check. One probe runs at a time; callers that come while it runs
// wait for its outcome. The verdict is cached for 30 s after a success and 3 s
// after a failure.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace tavro::netintel {

namespace detail {
class Signal;
}

struct OwnProbeOutcome {
  int index = -1;  // the chosen base address; -1 when none answered or the caller gave up
  bool ok = false;
  base::Duration elapsed{};
  base::Error activeErr;  // the health-check error of the address active when the probe began
};

// What the probe needs of the API client.
struct OwnDomainEnv {
  // Indices of the base addresses, the active one first.
  std::function<std::vector<int>()> attemptOrder;
  // The base address's text.
  std::function<std::string(int)> baseURL;
  // The health check of one address with its own time limit.
  std::function<base::Error(const base::Context&, int index, base::Duration timeout)> ping;
  // Makes an address active without storing it.
  std::function<void(int index)> makeActive;
  // The domain-switch observer: (from, to, error of the previously active address).
  std::function<void(int from, int to, const base::Error& activeErr)> switched;
  // The probe logger; absent means no line.
  std::function<void(const std::string&)> logger;
  // Records an API success with the neutral evidence.
  std::function<void()> recordAPISuccess;
};

inline constexpr base::Duration kOwnProbeTimeout = std::chrono::seconds(2);
inline constexpr base::Duration kOwnOKWindow = std::chrono::seconds(30);
inline constexpr base::Duration kOwnFailWindow = std::chrono::seconds(3);

class OwnDomainProber {
 public:
  explicit OwnDomainProber(OwnDomainEnv env, base::Clock& clock = base::SystemClock());
  ~OwnDomainProber();

  // The cached verdict, else a probe whose verdict is recorded.
  bool VerifyOwnDomains(const base::Context& ctx);
  void RecordOwnValidation(bool ok);
  // The single-flight probe, without the cache.
  OwnProbeOutcome ProbeOwnDomains(const base::Context& ctx);
  // One probe over all addresses.
  OwnProbeOutcome RunOwnProbe(const base::Context& ctx);
  // Forgets the cached verdict (its outcome flag stays but counts as absent).
  void Invalidate();

 private:
  OwnDomainEnv env_;
  base::Clock& clock_;
  std::mutex mu_;
  std::optional<base::SteadyTime> own_at_;
  bool own_ok_ = false;
  std::shared_ptr<detail::Signal> inflight_;
  OwnProbeOutcome last_;
  // Health checks still running after their probe stopped waiting for them.
  base::TaskGroup pings_;
};

}  // namespace tavro::netintel
