#include "desktop/routing_updates.h"

#include <utility>

namespace tavro::desktop {

namespace {

// Failures that say nothing against the preferences: the next read retries.
bool passingReason(const std::string& r) {
  return r == "timeout" || r == "not_connected" || r == "stale_session" || r == "execution_state_unknown";
}

}  // namespace

RoutingUpdates::RoutingUpdates(RoutingUpdatesOptions opts) : opts_(std::move(opts)) {}

uint64_t RoutingUpdates::NextVersion(const std::string& fallback) {
  std::lock_guard lock(mu_);
  if (!fallback.empty()) fallback_ = fallback;
  return ++version_;
}

void RoutingUpdates::Record(const std::string& digest, bool ok, const std::string& reason) {
  std::lock_guard lock(mu_);
  last_.at = base::Time::FromSys(opts_.clock->Now());
  last_.digest = digest;
  last_.result = ok ? "ok" : "failed";
  last_.reason = ok ? "" : reason;
}

bool RoutingUpdates::RetryDue(const std::string& digest) const {
  std::lock_guard lock(mu_);
  return digest != last_.digest || passingReason(last_.reason);
}

std::string RoutingUpdates::TakeFallback(const std::string& preferencesFallback) {
  std::lock_guard lock(mu_);
  std::string out = preferencesFallback.empty() ? fallback_ : preferencesFallback;
  fallback_.clear();
  return out;
}

RoutingUpdateRecord RoutingUpdates::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace tavro::desktop
