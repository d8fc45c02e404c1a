// The service's commerce desk: the signed-in account's profile (free until
// the N-th read, then paid), the plans with every direct checkout variant and
// several currencies, the direct checkout session with scripted answers
// (success, 409 in progress, 503, 501, a subscription that exists, a plain
// http address, an address with user information) and the portal session.
// It records the Idempotency-Key of every create and profile read.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "standin_service.h"

namespace tavro::standin {

// How the next direct-session creates are answered.
enum class CreateAnswer {
  kOK,
  kInProgress,          // 409 "STRIPE_CHECKOUT_IN_PROGRESS"
  kUnavailable,         // 503 without a code
  kNotImplemented,      // 501
  kSubscriptionExists,  // 409 "STRIPE_SUBSCRIPTION_EXISTS"
  kAlreadyFinalized,    // 503 "STRIPE_PAYMENT_ALREADY_FINALIZED"
  kHTTPURL,             // 200 with a plain http address
  kUserInfoURL,         // 200 with user information in the address
  kForeignHostURL,      // 200 with an https address of another site
};

struct ProfileScript {
  // The read (1-based) from which the profile shows paid access; 0: never.
  int paidFromRead = 0;
  std::string paidKind = "card_subscription";
  std::string paidUntil = "2099-01-01T00:00:00Z";
  bool lifetime = false;
  std::string cardStatus;  // "stripe_card_subscription_status"
  bool guest = false;
  // Before the paid read: access that the account already has (source
  // "paid" with this plan expiry); empty: none.
  std::string paidBeforeUntil;
  // The account whose profile is served; empty: the token's owner.
  std::string userID;
};

struct CreateSeen {
  std::string idempotencyKey;
  json::Value body;
};

class CommerceDesk {
 public:
  static constexpr const char* kProfile = "/user/profile";
  static constexpr const char* kPlans = "/client/plans";
  static constexpr const char* kDirectSession = "/client/purchase/stripe/direct-session";
  static constexpr const char* kPortalSession = "/client/purchase/stripe/portal-session";

  explicit CommerceDesk(Service& service);

  void SetProfile(ProfileScript script);
  // Answers of the next creates, in order; then kOK.
  void QueueCreate(CreateAnswer answer, int times = 1);
  // The portal's address ("" : the desk's own https address).
  void SetPortalURL(std::string url);
  // The plans answer from now on (the desk's own set until then).
  void ServePlans(json::Value plans);
  static json::Value DefaultPlans(bool includeLifetime);

  int ProfileReads() const;
  // Idempotency-Key headers of the profile reads that carried one.
  std::vector<std::string> ConfirmationKeys() const;
  std::vector<CreateSeen> Creates() const;
  int PortalCreates() const;

 private:
  struct State {
    mutable std::mutex mu;
    ProfileScript profile;
    int profileReads = 0;
    std::vector<std::string> confirmationKeys;
    std::deque<CreateAnswer> creates;
    std::vector<CreateSeen> seen;
    std::string portalURL;
    int portalCreates = 0;
    std::optional<json::Value> plans;
    int sessions = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavro::standin
