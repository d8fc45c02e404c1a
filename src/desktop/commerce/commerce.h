// Commerce: the account's profile and its cache, the plans, the direct
// checkout with its confirmation by polling, the pending checkout across a
// restart, the entitlement check after a return that cannot be attributed,
// the customer portal and the unavailable crypto checkout.
//
// The component reaches the session, the service and the rest of the client
// only through the hooks of its options; an absent hook is a no-op (a read
// hook then fails with "not available").
//
// Locks: the session coordinator's generation lock (applyForGeneration) is
// taken before mu_ (the checkout mutex), never after it. mu_ is held for a
// copy or one edit and across the two small checkout files, never across a
// service call, a wait or the browser launch; paywall events and log lines
// are written after it is released. Nothing reached from the publication of
// a profile (membership, free-user flag, traffic merger, cache) or from the
// server-snapshot store may take mu_. cryptoMu_ is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/endpoints.h"
#include "appconfig/flags.h"
#include "auth/session_coordinator.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/commerce/checkout_files.h"
#include "desktop/commerce/checkout_state.h"
#include "desktop/commerce/checkout_url.h"
#include "desktop/commerce/plans.h"
#include "desktop/commerce/profile.h"
#include "desktop/records/traffic_records.h"

namespace tavro::desktop {

// A profile read: the profile (or the cached one beside a network error),
// the session generation it ran under, and the interface error.
struct ProfileRead {
  UserProfileOutput profile;
  uint64_t generation = 0;
  base::Error err;
};

struct CommerceOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  std::string dataDir;                        // empty: no files
  std::string purchaseChannel = std::string(kPurchaseChannel);
  // Hosts below these domains may be opened as payment or portal pages.
  std::vector<std::string> paymentProviderDomains = {paymentProviderDomain()};

  // The session.
  std::function<auth::Session()> currentSession;
  std::function<auth::SessionState()> sessionState;
  std::function<uint64_t()> generation;
  std::function<bool(uint64_t generation, const std::function<void()>& fn)> applyForGeneration;
  std::function<base::Error(const base::Context&, auth::EndpointClass,
                            const std::function<base::Error(const base::Context&)>&)>
      authed;
  std::function<base::Result<bool>(const base::Context&, uint64_t generation, const std::string& userID,
                                   const std::string& email)>
      adoptPaymentBoundEmail;
  // Maps an internal error to the page's error (App's wrapError).
  std::function<base::Error(const base::Error&)> wrapError;

  // The service.
  std::function<base::Result<apirecords::ProfileResponse>(const base::Context&)> fetchProfile;
  std::function<base::Result<api::CheckoutProfile>(const base::Context&, const std::string& key)>
      fetchProfileForCheckout;
  std::function<base::Error(const base::Context&, const std::string& campaignID)> ackWelcomeGift;
  std::function<base::Result<std::vector<apirecords::ClientPlan>>(const base::Context&, bool includeLifetime)> fetchPlans;
  std::function<base::Result<apirecords::StripeCreateSessionResponse>(const base::Context&, const std::string& key,
                                                               const std::string& planID,
                                                               const std::string& variant)>
      createDirectSession;
  std::function<base::Result<apirecords::StripePortalSessionResponse>(const base::Context&)> createPortalSession;
  std::function<base::Result<apirecords::TrafficState>(const base::Context&)> fetchTrafficState;
  std::function<base::Result<apirecords::GroupedServersResponse>(const base::Context&)> fetchGroupedServers;

  // The rest of the client.
  // The traffic read of a checkout poll (App's refreshTrafficState).
  std::function<TrafficStateRead(const base::Context&, const CheckoutRefresh*)> refreshTraffic;
  // The forced server-list refresh of a checkout poll (serverSnapshotForRefresh).
  std::function<base::Error(const base::Context&, const CheckoutRefresh*)> refreshServers;
  // Stores a fetched list as the server snapshot (under the generation lock).
  std::function<void(const apirecords::GroupedServersResponse&)> storeServerSnapshot;
  // Merges a traffic state and answers its page record (upgrade prompt off).
  std::function<TrafficStateOutput(const apirecords::TrafficState&)> mergeTraffic;
  std::function<void(const std::string& membership)> setMembership;
  std::function<void(bool freeUser)> setFreeUser;
  std::function<appconfig::FeatureFlags()> flags;
  // Opens a validated address in the browser.
  std::function<base::Error(const std::string& url)> openURL;
  // The API's host names (their addresses may be opened too).
  std::function<std::vector<std::string>()> apiHosts;
  PaywallRecorder paywallEvent;
  std::function<std::string()> paywallTrigger;
  // The support log while diagnostic logs are on.
  std::function<void(const std::string&)> diagnosticLog;
};

class Commerce {
 public:
  explicit Commerce(CommerceOptions options);
  ~Commerce();
  Commerce(const Commerce&) = delete;
  Commerce& operator=(const Commerce&) = delete;

  // ---- Profile ----
  base::Result<UserProfileOutput> GetUserProfile(const base::Context& ctx);
  ProfileRead getUserProfile(const base::Context& ctx, CheckoutRefresh* refresh);
  base::Result<UserProfileOutput> GetCachedUserProfile(const base::Context& ctx);
  base::Error AckWelcomeGift(const base::Context& ctx, const std::string& campaignID);
  // Spreads a profile through the client; sets its traffic state when one came.
  void publishUserProfile(UserProfileOutput& profile, const std::optional<apirecords::TrafficState>& traffic);
  void removeProfileCache();

  // ---- The checkout refresh guard ----
  bool checkoutRefreshCurrent(const CheckoutRefresh* refresh);
  base::Error readForRefresh(const base::Context& ctx, const CheckoutRefresh* refresh,
                             const std::function<base::Error(const base::Context&)>& call);
  bool applyForRefresh(uint64_t generation, const CheckoutRefresh* refresh, const std::function<void()>& apply);

  // ---- Plans ----
  base::Result<std::vector<SubscriptionPlanOutput>> GetSubscriptionPlans(const base::Context& ctx);
  base::Result<std::vector<SubscriptionPlanOutput>> RetrySubscriptionPlans(const base::Context& ctx);

  // ---- Direct checkout ----
  base::Result<StripeCheckoutOutput> StartDirectCheckout(const base::Context& ctx, const std::string& planID,
                                                         const std::string& variant);
  bool checkoutSubscriptionExists();

  // ---- Confirmation and status ----
  base::Result<CheckoutStatusOutput> GetCheckoutStatus(const base::Context& ctx);
  base::Result<CheckoutStatusOutput> AwaitCheckoutConfirmation(const base::Context& ctx);
  base::Result<CheckoutStatusOutput> AwaitCheckoutAttemptConfirmation(const base::Context& ctx, uint64_t attempt);
  base::Result<UserProfileOutput> RefreshEntitlements(const base::Context& ctx);
  base::Error DismissCheckout(const base::Context& ctx);
  base::Error DismissCheckoutAttempt(const base::Context& ctx, uint64_t attempt);
  // The current checkout's status; none without one.
  std::optional<CheckoutStatusOutput> currentCheckoutStatus();
  // The snapshot refresh of a poll (refresh may be null).
  base::Result<UserProfileOutput> refreshCheckoutSnapshot(const base::Context& ctx, CheckoutRefresh* refresh);
  void clearCheckoutForAccountChange();

  // ---- Pending checkout and return scope ----
  void loadCheckoutReturnScope();
  void restorePendingCheckout(const auth::Session& session);
  CheckoutReturnScope returnScope();

  // ---- Checkout returns (the deep-link handler's part) ----
  // A "zelmar://checkout/return" link with its result ("success", "cancel",
  // "unknown"; "portal" is not a checkout return) and the session state read
  // when it arrived. The link is never proof of payment: it marks the
  // checkout as returned (a success return also writes the pending file) so
  // that the next await polls, or attaches an entitlement check.
  CheckoutReturnNote noteCheckoutReturn(CheckoutReturn result, const auth::SessionState& state);
  // A queued link's checkout attempt still names the current checkout with
  // an unconsumed return of that result.
  bool checkoutReturnCurrent(uint64_t attempt, CheckoutReturn result);
  // A queued link's entitlement attempt still names the current checkout,
  // with its check, under the check's generation.
  bool entitlementAttemptCurrent(uint64_t attempt);

  // ---- Entitlement check ----
  base::Result<std::optional<CheckoutEntitlementsOutput>> CheckCheckoutEntitlements(const base::Context& ctx,
                                                                                   uint64_t attempt);

  // ---- Portal and crypto ----
  base::Result<StripePortalOutput> OpenCustomerPortal(const base::Context& ctx);
  base::Result<CryptoCheckoutOutput> StartCryptoCheckout(const base::Context& ctx, const std::string& planID,
                                                         const std::string& variant);
  base::Result<CryptoCheckoutStatusOutput> RefreshCryptoCheckout(const base::Context& ctx);
  base::Error DismissCryptoCheckout(const base::Context& ctx);
  void clearCryptoCheckoutForAccountChange();

  void setPaywallRecorder(PaywallRecorder recorder);

  // The confirmation schedule: 30 s overall, waits of 1, 2, 3, 5, 8, 8 ... s.
  static base::Duration checkoutPollDelay(size_t round);
  static constexpr base::Duration kConfirmationDeadline = std::chrono::seconds(30);

  // Tests: the current record (shared with the component).
  std::shared_ptr<CheckoutState> currentCheckoutForTest();

 private:
  using Record = std::shared_ptr<CheckoutState>;

  base::Time now() const;
  base::Error wrap(const base::Error& err) const;
  base::Error stale() const;
  appconfig::FeatureFlags flags() const;
  void log(const std::string& line) const;
  void paywall(const std::string& event, const std::string& trigger, const std::string& result,
               const std::string& plan);
  auth::Session session() const;
  uint64_t generation() const;
  bool applyFor(uint64_t generation, const std::function<void()>& fn) const;

  // Checkout mutex held.
  void setCheckoutInMemoryLocked(Record record);
  void replaceCheckoutLocked(Record record);
  bool expireRestoredCheckoutLocked();
  void assignAttemptLocked(CheckoutState& c);
  CheckoutStatusOutput statusLocked(const CheckoutState& c, const UserProfileOutput* profile) const;
  void recordCheckoutCreatedLocked(const base::Time& start);
  void recordAccountChangeForCheckoutLocked();
  bool consumeLateSuccessReturn(const Record& c);
  static bool canCheckEntitlements(const CheckoutState& c);

  // Checkout steps.
  std::string idempotencyKeyFor(const std::string& planID, const std::string& variant);
  base::Time paidExpiryBeforeCheckout(const base::Context& ctx, const std::string& key, CheckoutVariant variant);
  void recordCheckoutFailure(const std::string& key, const std::string& planID, const std::string& variant,
                             const base::Error& err);
  void recordCheckoutBrowserResult(const Record& record, const base::Error& openErr);
  // One direct checkout's request, from the user's choice to the browser.
  struct DirectCheckoutRun {
    std::string planID;
    std::string variant;
    auth::Session session;  // the account the checkout is for
    uint64_t revision = 0;  // the account revision when it began
    std::string key;
    std::string trigger;
    base::Time paidBefore;
    bool firstCall = true;
    std::optional<uint64_t> generation;  // the session generation the call ran in
    apirecords::StripeCreateSessionResponse answer;
  };
  // A processing checkout cleared; an error while another is still checked.
  base::Error clearSettledCheckout(DirectCheckoutRun& run);
  bool sameAccount(const DirectCheckoutRun& run);
  base::Error createDirectSession(const base::Context& c, DirectCheckoutRun& run);
  base::Result<StripeCheckoutOutput> openDirectCheckout(const DirectCheckoutRun& run, const base::Error& callErr);
  // The created checkout and the address the browser opens.
  struct PreparedCheckout {
    Record record;
    std::string url;
  };
  // The service's answer checked and the checkout recorded as pending.
  base::Result<PreparedCheckout> prepareDirectCheckout(const DirectCheckoutRun& run, const base::Error& err);

  // Confirmation steps.
  base::Result<CheckoutStatusOutput> awaitCheckoutAttempt(const base::Context& ctx, base::Duration deadline,
                                                          uint64_t attempt);
  // The current attempt marked as being waited on, or the answer at once.
  struct AttemptClaim {
    Record c;
    uint64_t revision = 0;
    bool successReturn = false;
    bool wasProcessing = false;
    bool browserFailed = false;
    bool focusReturn = false;
    std::optional<base::Result<CheckoutStatusOutput>> answer;
  };
  AttemptClaim claimAttempt(uint64_t attempt);
  // Polls until confirmed, failed or the deadline; pending turns processing.
  base::Result<CheckoutStatusOutput> awaitConfirmation(const base::Context& dctx, base::SteadyTime deadlineAt,
                                                       const Record& c, CheckoutStatusOutput p);
  base::Result<CheckoutStatusOutput> settleUnconfirmed(const AttemptClaim& claim, const CheckoutStatusOutput& p);
  CheckoutStatusOutput pollCheckoutOnce(const base::Context& ctx, const Record& c);
  bool paidCheckoutConfirmed(const CheckoutState& c, bool confirmed, const UserProfileOutput& profile) const;
  void clearCheckout();
  // The wait before the next poll of the round (or until the deadline);
  // false once the deadline passed or the context ended.
  bool waitRound(const base::Context& ctx, base::SteadyTime deadlineAt, size_t round) const;

  // Entitlement check steps.
  base::Result<std::optional<CheckoutEntitlementsOutput>> checkCheckoutEntitlements(const base::Context& ctx,
                                                                                   uint64_t attempt,
                                                                                   base::Duration deadline);
  base::Result<std::optional<UserProfileOutput>> readCheckoutEntitlements(
      const base::Context& ctx, const Record& c, const std::shared_ptr<CheckoutEntitlementCheck>& check);

  base::Result<std::vector<SubscriptionPlanOutput>> plans(const base::Context& ctx);
  base::Result<std::string> openableURL(const std::string& text) const;

  CommerceOptions opts_;
  ProfileCache cache_;
  CheckoutFiles files_;

  std::mutex mu_;  // the checkout mutex: guards everything below up to cryptoMu_
  Record current_;
  uint64_t accountRevision_ = 0;
  uint64_t attemptSequence_ = 0;
  CheckoutReturnScope returns_;
  std::atomic<bool> creating_{false};  // checkoutCreateMu: only ever tried

  std::mutex cryptoMu_;
  std::map<std::string, CryptoOptionOutput> cryptoCatalogue_;
  uint64_t cryptoAccountRevision_ = 0;

  std::mutex paywallMu_;  // guards the recorder hook (a leaf)
};

}  // namespace tavro::desktop
