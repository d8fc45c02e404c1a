// The profile read and its publication, the checkout refresh guard, the
// plans and the component's small helpers.
#include "api/client.h"
#include "apirecords/errors.h"
#include "base/files.h"
#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/commerce/commerce.h"
#include "netintel/network_classify.h"
#include "networkstatus/network_status.h"

namespace tavro::desktop {

namespace {

const base::Error kNotAvailable = base::Error::New("not available");

bool unusableNetwork(const base::Error& err) {
  auto f = networkstatus::AsFailure(err);
  if (!f) return false;
  switch (f->Code) {
    case networkstatus::Code::kNoNetwork:
    case networkstatus::Code::kNoInternet:
    case networkstatus::Code::kAPIUnreachable:
    case networkstatus::Code::kTimeout:
      return true;
    default:
      return false;
  }
}

}  // namespace

Commerce::Commerce(CommerceOptions options)
    : opts_(std::move(options)),
      cache_(opts_.dataDir.empty() ? "" : base::JoinPath(opts_.dataDir, "profile-cache.json")),
      files_(opts_.dataDir, [this](const std::string& line) { log(line); }) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

Commerce::~Commerce() {
  // A running entitlement check ends with its record.
  std::lock_guard lock(mu_);
  setCheckoutInMemoryLocked(nullptr);
}

base::Time Commerce::now() const { return base::Time::FromSys(opts_.clock->Now()); }

base::Error Commerce::wrap(const base::Error& err) const {
  if (!err) return {};
  return opts_.wrapError ? opts_.wrapError(err) : wrapError(err);
}

base::Error Commerce::stale() const { return staleResponseAppError().AsError(); }

appconfig::FeatureFlags Commerce::flags() const { return opts_.flags ? opts_.flags() : appconfig::FeatureFlags{}; }

void Commerce::log(const std::string& line) const {
  if (opts_.diagnosticLog) opts_.diagnosticLog(line);
}

void Commerce::setPaywallRecorder(PaywallRecorder recorder) {
  std::lock_guard lock(paywallMu_);
  opts_.paywallEvent = std::move(recorder);
}

void Commerce::paywall(const std::string& event, const std::string& trigger, const std::string& result,
                       const std::string& plan) {
  PaywallRecorder r;
  {
    std::lock_guard lock(paywallMu_);
    r = opts_.paywallEvent;
  }
  if (r) r(event, PaywallEventFields{trigger, result, plan});
}

auth::Session Commerce::session() const { return opts_.currentSession ? opts_.currentSession() : auth::Session{}; }

uint64_t Commerce::generation() const { return opts_.generation ? opts_.generation() : 0; }

bool Commerce::applyFor(uint64_t generation, const std::function<void()>& fn) const {
  if (opts_.applyForGeneration) return opts_.applyForGeneration(generation, fn);
  if (generation != this->generation()) return false;
  fn();
  return true;
}

std::shared_ptr<CheckoutState> Commerce::currentCheckoutForTest() {
  std::lock_guard lock(mu_);
  return current_;
}

// ---- Profile ----

base::Result<UserProfileOutput> Commerce::GetUserProfile(const base::Context& ctx) {
  ProfileRead r = getUserProfile(ctx, nullptr);
  if (r.err) return base::Fail(r.err);
  return r.profile;
}

ProfileRead Commerce::getUserProfile(const base::Context& ctx, CheckoutRefresh* refresh) {
  uint64_t g = generation();
  apirecords::ProfileResponse answer;
  bool paid = false;
  auto read = [&](const base::Context& c) -> base::Error {
    g = generation();
    const base::Context rc = api::WithExpectedGeneration(c, g);
    if (refresh && !refresh->key.empty()) {
      if (g != refresh->generation) return apirecords::ErrStaleResponse;
      if (!opts_.fetchProfileForCheckout) return kNotAvailable;
      auto r = opts_.fetchProfileForCheckout(rc, refresh->key);
      if (!r) return r.error();
      answer = std::move(r->Profile);
      paid = r->Paid && base::EqualFold(base::TrimSpace(answer.PremiumAccessSource), "paid") &&
             base::EqualFold(base::TrimSpace(answer.PremiumPaidProvider), "stripe");
      return {};
    }
    if (!opts_.fetchProfile) return kNotAvailable;
    auto r = opts_.fetchProfile(rc);
    if (!r) return r.error();
    answer = std::move(*r);
    return {};
  };
  base::Error err;
  if (opts_.authed) {
    err = opts_.authed(ctx, auth::EndpointClass::kRead,
                       [&](const base::Context& c) { return readForRefresh(c, refresh, read); });
  } else {
    err = readForRefresh(ctx, refresh, read);
  }
  if (err) {
    ProfileRead out;
    out.generation = g;
    out.err = wrap(err);
    if (unusableNetwork(err)) {
      applyFor(g, [&] {
        const auth::Session s = session();
        if (!s.IsLoggedIn || s.UserID.empty()) return;
        auto cached = cache_.Read();
        if (cached && cached->ID == s.UserID) out.profile = std::move(*cached);
      });
    }
    return out;
  }
  if (refresh && !refresh->key.empty()) refresh->paid = paid;

  UserProfileOutput profile = userProfileOutput(answer, now());
  if (!profile.IsGuest && profile.DirectCheckoutEmailBindStatus == "bound" && opts_.adoptPaymentBoundEmail) {
    auto adopted = opts_.adoptPaymentBoundEmail(ctx, g, profile.ID, profile.Email);
    if (!adopted) {
      log("payment bound email adopt failed: " + adopted.error().Text());
    } else if (*adopted) {
      log("payment bound email adopted; local session is now an email account");
    }
  }
  bool done = false;
  applyForRefresh(g, refresh, [&] {
    const auth::Session s = session();
    if (!s.IsLoggedIn || (!s.UserID.empty() && s.UserID != profile.ID)) return;
    publishUserProfile(profile, answer.TrafficState);
    done = true;
  });
  if (!done) return ProfileRead{UserProfileOutput{}, g, stale()};
  return ProfileRead{std::move(profile), g, {}};
}

void Commerce::publishUserProfile(UserProfileOutput& profile, const std::optional<apirecords::TrafficState>& traffic) {
  if (opts_.setMembership) opts_.setMembership(membershipOf(profile));
  if (opts_.setFreeUser) opts_.setFreeUser(!profile.IsPremium);
  if (traffic && opts_.mergeTraffic) profile.TrafficState = opts_.mergeTraffic(*traffic);
  (void)cache_.Write(profile);  // a failed cache write only loses the fallback
}

base::Result<UserProfileOutput> Commerce::GetCachedUserProfile(const base::Context&) {
  auto r = cache_.Read();
  if (!r) return base::Fail(wrap(r.error()));
  return r;
}

void Commerce::removeProfileCache() { cache_.Remove(); }

base::Error Commerce::AckWelcomeGift(const base::Context& ctx, const std::string& campaignID) {
  const std::string id(base::TrimSpace(campaignID));
  if (id.empty()) {
    AppError e;
    e.Kind = "validation";
    e.Message = "campaign id is required";
    return e.AsError();
  }
  // The body is fixed before the call; a rerun after a session repair sends
  // the same acknowledgement.
  auto call = [&](const base::Context& c) -> base::Error {
    if (!opts_.ackWelcomeGift) return kNotAvailable;
    return opts_.ackWelcomeGift(c, id);
  };
  return wrap(opts_.authed ? opts_.authed(ctx, auth::EndpointClass::kWrite, call) : call(ctx));
}

// ---- The checkout refresh guard ----

bool Commerce::checkoutRefreshCurrent(const CheckoutRefresh* refresh) {
  if (!refresh || !refresh->attempt) return true;
  std::lock_guard lock(mu_);
  return current_.get() == refresh->attempt.get();
}

base::Error Commerce::readForRefresh(const base::Context& ctx, const CheckoutRefresh* refresh,
                                     const std::function<base::Error(const base::Context&)>& call) {
  if (!checkoutRefreshCurrent(refresh)) return apirecords::ErrStaleResponse;
  if (refresh && refresh->attempt) {
    // A copy of the guard's subject: the refresh itself lives only as long
    // as its poll.
    std::weak_ptr<CheckoutState> attempt = refresh->attempt;
    return call(api::WithReadGuard(ctx, [this, attempt] {
      auto a = attempt.lock();
      if (!a) return false;
      std::lock_guard lock(mu_);
      return current_.get() == a.get();
    }));
  }
  return call(ctx);
}

bool Commerce::applyForRefresh(uint64_t generation, const CheckoutRefresh* refresh,
                               const std::function<void()>& apply) {
  bool ran = false;
  applyFor(generation, [&] {
    if (!checkoutRefreshCurrent(refresh)) return;
    apply();
    ran = true;
  });
  return ran;
}

// ---- Plans ----

base::Result<std::vector<SubscriptionPlanOutput>> Commerce::GetSubscriptionPlans(const base::Context& ctx) {
  return plans(ctx);
}

base::Result<std::vector<SubscriptionPlanOutput>> Commerce::RetrySubscriptionPlans(const base::Context& ctx) {
  return plans(netintel::WithNetworkTrigger(ctx, "retry"));
}

base::Result<std::vector<SubscriptionPlanOutput>> Commerce::plans(const base::Context& ctx) {
  const bool direct = base::EqualFold(base::TrimSpace(opts_.purchaseChannel), kPurchaseChannel);
  const bool lifetimeOffered = lifetimeEntryEnabled(opts_.purchaseChannel, flags());
  std::vector<apirecords::ClientPlan> fetched;
  auto call = [&](const base::Context& c) -> base::Error {
    if (!opts_.fetchPlans) return kNotAvailable;
    auto r = opts_.fetchPlans(c, direct);
    if (!r) return r.error();
    fetched = std::move(*r);
    return {};
  };
  base::Error err = opts_.authed ? opts_.authed(ctx, auth::EndpointClass::kRead, call) : call(ctx);
  if (err) return base::Fail(wrap(err));
  std::vector<SubscriptionPlanOutput> out;
  for (const auto& plan : fetched) {
    if (!plan.IsActive) continue;
    if (isLifetimePlan(plan) && !lifetimeOffered) continue;
    SubscriptionPlanOutput p = subscriptionPlanOutput(plan);
    if (!p.CheckoutOptions.empty()) out.push_back(std::move(p));
  }
  {
    std::lock_guard lock(cryptoMu_);
    cryptoCatalogue_.clear();
  }
  return out;
}

}  // namespace tavro::desktop
