#include "netintel/neutral_probe.h"

namespace tavro::netintel {

namespace {
bool within(const std::optional<base::SteadyTime>& at, base::SteadyTime now, base::Duration window) {
  return at && now - *at < window;
}
}  // namespace

NeutralProber::NeutralProber(base::Clock& clock, NeutralProbeFunc probe) : clock_(clock), probe_(std::move(probe)) {}

void NeutralProber::SetProbeTimeout(base::Duration d) {
  std::lock_guard<std::mutex> l(data_mu_);
  timeout_ = d;
}

bool NeutralProber::probeLocked(const base::Context& ctx, bool confirming) {
  NeutralProbeFunc probe;
  base::Duration timeout;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> l(data_mu_);
    probe = probe_;
    timeout = timeout_;
    generation = invalidations_;
  }
  auto [pctx, cancel] = base::WithTimeout(ctx, timeout);
  base::ScopedCancel release(cancel);
  const bool ok = probe ? probe(pctx) : false;
  const bool timedOut = pctx.Done();
  const base::SteadyTime now = clock_.Steady();
  const base::Time wall = base::Time::FromSys(clock_.Now());
  std::lock_guard<std::mutex> l(data_mu_);
  if (generation != invalidations_) return ok;  // forgotten while it ran
  neutral_ok_ = ok;
  neutral_at_ = now;
  neutral_confirmed_ = confirming && !ok;
  if (ok) {
    neutral_ok_at_ = now;
    evidence_.NeutralProbe = "ok";
  } else {
    evidence_.NeutralProbe = timedOut ? "timeout" : "failed";
  }
  evidence_.At = wall;
  evidence_at_ = now;
  return ok;
}

bool NeutralProber::NeutralInternet(const base::Context& ctx) {
  std::lock_guard<std::mutex> p(probe_mu_);
  {
    std::lock_guard<std::mutex> l(data_mu_);
    if (within(neutral_at_, clock_.Steady(), kNeutralCacheWindow)) return neutral_ok_;
  }
  return probeLocked(ctx, false);
}

bool NeutralProber::RecentNeutralValidation() const {
  std::lock_guard<std::mutex> l(data_mu_);
  return neutral_ok_ && within(neutral_at_, clock_.Steady(), kNeutralCacheWindow);
}

void NeutralProber::ExpireNegativeProbe(base::Duration age) {
  std::lock_guard<std::mutex> l(data_mu_);
  if (!neutral_ok_ && neutral_at_ && clock_.Steady() - *neutral_at_ >= age) neutral_at_.reset();
}

bool NeutralProber::ConfirmNeutralFailure(const base::Context& ctx) {
  std::lock_guard<std::mutex> p(probe_mu_);
  base::Duration wait{};
  {
    std::lock_guard<std::mutex> l(data_mu_);
    const base::SteadyTime now = clock_.Steady();
    if (within(neutral_at_, now, kNeutralCacheWindow)) {
      if (neutral_ok_) return false;
      if (neutral_confirmed_) return true;
    }
    if (neutral_at_) {
      const base::Duration gap = kDefaultNeutralGap;
      wait = gap - (now - *neutral_at_);
    }
  }
  if (wait > base::Duration::zero()) {
    if (clock_.Sleep(ctx, wait)) return false;
  }
  return !probeLocked(ctx, true);
}

void NeutralProber::RecordAPISuccess() {
  const base::SteadyTime now = clock_.Steady();
  std::lock_guard<std::mutex> l(data_mu_);
  api_ok_at_ = now;
}

bool NeutralProber::RecentSuccess() const {
  const base::SteadyTime now = clock_.Steady();
  std::lock_guard<std::mutex> l(data_mu_);
  return within(api_ok_at_, now, kRecentSuccessWindow) || within(neutral_ok_at_, now, kRecentSuccessWindow);
}

void NeutralProber::SetEvidenceAPI(bool ok) {
  const base::SteadyTime now = clock_.Steady();
  const base::Time wall = base::Time::FromSys(clock_.Now());
  std::lock_guard<std::mutex> l(data_mu_);
  evidence_.APIProbe = ok ? "ok" : "failed";
  if (evidence_.At.IsZero()) {
    evidence_.At = wall;
    evidence_at_ = now;
  }
  if (evidence_.NeutralProbe.empty()) evidence_.NeutralProbe = "skipped";
}

NetworkEvidence NeutralProber::LastNetworkEvidence() const {
  const base::SteadyTime now = clock_.Steady();
  std::lock_guard<std::mutex> l(data_mu_);
  if (evidence_.At.IsZero() || !evidence_at_ || now - *evidence_at_ > kEvidenceWindow) {
    return NetworkEvidence{"skipped", "skipped", base::Time()};
  }
  return evidence_;
}

void NeutralProber::Invalidate() {
  std::lock_guard<std::mutex> l(data_mu_);
  ++invalidations_;
  neutral_at_.reset();
  neutral_confirmed_ = false;
  neutral_ok_at_.reset();
  api_ok_at_.reset();
  evidence_ = NetworkEvidence{};
  evidence_at_.reset();
}

}  // namespace tavro::netintel
