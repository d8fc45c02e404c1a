#include "netintel/own_domain_probe.h"

#include <fmt/format.h>

#include <algorithm>

#include "netintel/net_sync.h"
#include "base/strings.h"
#include "base/time.h"

namespace tavro::netintel {

namespace {
struct PingResult {
  int index = -1;
  bool ok = false;
  base::Error err;
};
}  // namespace

OwnDomainProber::OwnDomainProber(OwnDomainEnv env, base::Clock& clock) : env_(std::move(env)), clock_(clock) {}

OwnDomainProber::~OwnDomainProber() {
  pings_.Shutdown();
}

bool OwnDomainProber::VerifyOwnDomains(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (own_at_) {
      const base::Duration age = clock_.Steady() - *own_at_;
      if ((own_ok_ && age < kOwnOKWindow) || (!own_ok_ && age < kOwnFailWindow)) return own_ok_;
    }
  }
  const OwnProbeOutcome out = ProbeOwnDomains(ctx);
  RecordOwnValidation(out.ok);
  return out.ok;
}

void OwnDomainProber::RecordOwnValidation(bool ok) {
  {
    std::lock_guard<std::mutex> l(mu_);
    own_ok_ = ok;
    own_at_ = clock_.Steady();
  }
  if (ok && env_.recordAPISuccess) env_.recordAPISuccess();
}

void OwnDomainProber::Invalidate() {
  std::lock_guard<std::mutex> l(mu_);
  own_at_.reset();
}

OwnProbeOutcome OwnDomainProber::ProbeOwnDomains(const base::Context& ctx) {
  std::shared_ptr<detail::Signal> flight;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (inflight_) {
      flight = inflight_;
    } else {
      inflight_ = std::make_shared<detail::Signal>();
    }
  }
  if (flight) {
    if (!flight->Wait(ctx)) return OwnProbeOutcome{};
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }
  // Others may wait for this probe: a caller who gives up does not end it.
  OwnProbeOutcome out = RunOwnProbe(base::WithoutCancel(ctx));
  {
    std::lock_guard<std::mutex> l(mu_);
    last_ = out;
    flight = std::move(inflight_);
    inflight_.reset();
  }
  flight->Raise();
  return out;
}

OwnProbeOutcome OwnDomainProber::RunOwnProbe(const base::Context& ctx) {
  const base::SteadyTime start = clock_.Steady();
  const std::vector<int> order = env_.attemptOrder ? env_.attemptOrder() : std::vector<int>{};
  OwnProbeOutcome out;
  auto [pctx, cancel] = base::WithTimeout(ctx, kOwnProbeTimeout);
  base::ScopedCancel release(cancel);
  auto results = std::make_shared<detail::ResultQueue<PingResult>>();
  int started = 0;
  for (int idx : order) {
    auto ping = env_.ping;
    const bool ok = pings_.Go([ping, idx, pctx = pctx, results](const base::Context&) {
      base::Error err = ping ? ping(pctx, idx, kOwnProbeTimeout) : base::Error::New("no health check");
      results->Push(PingResult{idx, !err, err});
    });
    if (ok) ++started;
  }
  const int primary = order.empty() ? -1 : order.front();
  std::vector<int> answered;
  bool primaryOK = false;
  int taken = 0;
  while (taken < started) {
    auto r = results->Pop(pctx);
    if (!r) break;
    ++taken;
    if (r->index == primary) {
      out.activeErr = r->err;
      if (r->ok) {
        primaryOK = true;
        break;
      }
    } else if (r->ok) {
      answered.push_back(r->index);
    }
  }
  const base::Duration elapsed = clock_.Since(start);
  // The health checks still running are cut short and waited for, so that
  // none outlives the probe (they use the client, which may go next).
  cancel();
  while (taken < started && results->Pop(base::Background())) ++taken;
  int chosen = -1;
  if (primaryOK) {
    chosen = primary;
  } else {
    for (int idx : order) {
      if (std::find(answered.begin(), answered.end(), idx) != answered.end()) {
        chosen = idx;
        break;
      }
    }
  }
  out.index = chosen;
  out.ok = chosen >= 0;
  out.elapsed = elapsed;
  if (chosen >= 0 && chosen != primary) {
    if (env_.makeActive) env_.makeActive(chosen);
    if (env_.switched) env_.switched(primary, chosen, out.activeErr);
  }
  std::function<void(const std::string&)> logger;
  {
    std::lock_guard<std::mutex> l(mu_);
    logger = env_.logger;
  }
  if (logger) {
    const auto ms = std::chrono::round<std::chrono::milliseconds>(out.elapsed);
    logger(fmt::format("network r8 probe ok={} domains={} entry={} elapsed={} active_err={}", base::BoolText(out.ok),
                       order.size(), chosen >= 0 && env_.baseURL ? env_.baseURL(chosen) : std::string(),
                       base::DurationString(ms), base::ErrText(out.activeErr)));
  }
  return out;
}

}  // namespace tavro::netintel
