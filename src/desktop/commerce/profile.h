// The account's commercial state as the page sees it: the service's profile
// turned into one record with one premium decision, and the cache file that
// answers when the network fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apirecords/records_account.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/records/traffic_records.h"

namespace tavro::desktop {

struct WelcomeGiftOutput {
  std::string CampaignID;
  int64_t Days = 0;
  std::string GrantedAt;
  std::string ExpiresAt;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = WelcomeGiftOutput;
    return std::make_tuple(F("campaignId", &T::CampaignID), F("days", &T::Days),
                           F("grantedAt", &T::GrantedAt, Omit::kEmpty), F("expiresAt", &T::ExpiresAt, Omit::kEmpty));
  }
  bool operator==(const WelcomeGiftOutput&) const = default;
};

struct UserProfileOutput {
  std::string ID;
  std::string Email;
  std::string Status;
  std::string PlanName;
  std::string PlanExpiresAt;
  bool IsGuest = false;
  bool EmailVerified = false;
  bool HasActivePromo = false;
  std::string PromoExpiresAt;
  std::string PremiumAccessSource;
  std::string PremiumPaidProvider;
  std::string PremiumPaidStripeKind;
  std::string StripeCardSubscriptionStatus;
  bool IsLifetime = false;
  std::string DirectCheckoutEmailBindStatus;
  bool IsPremium = false;
  std::string PremiumExpiresAt;
  std::optional<TrafficStateOutput> TrafficState;
  std::optional<WelcomeGiftOutput> WelcomeGift;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = UserProfileOutput;
    constexpr auto E = Omit::kEmpty;
    return std::make_tuple(
        F("id", &T::ID), F("email", &T::Email, E), F("status", &T::Status, E), F("planName", &T::PlanName, E),
        F("planExpiresAt", &T::PlanExpiresAt, E), F("isGuest", &T::IsGuest), F("emailVerified", &T::EmailVerified),
        F("hasActivePromo", &T::HasActivePromo), F("promoExpiresAt", &T::PromoExpiresAt, E),
        F("premiumAccessSource", &T::PremiumAccessSource, E), F("premiumPaidProvider", &T::PremiumPaidProvider, E),
        F("premiumPaidStripeKind", &T::PremiumPaidStripeKind, E),
        F("stripeCardSubscriptionStatus", &T::StripeCardSubscriptionStatus, E), F("isLifetime", &T::IsLifetime, E),
        F("directCheckoutEmailBindStatus", &T::DirectCheckoutEmailBindStatus, E), F("isPremium", &T::IsPremium),
        F("premiumExpiresAt", &T::PremiumExpiresAt, E), F("trafficState", &T::TrafficState, E),
        F("welcomeGift", &T::WelcomeGift, E));
  }
};

// The profile record of an answer, with the premium decision taken at now.
UserProfileOutput userProfileOutput(const apirecords::ProfileResponse& response, const base::Time& now);

// An expiry that still grants access at now. A text that is not an RFC 3339
// time counts as valid: the service decides access, this only shapes what
// the page shows, and the page must not hide a plan it cannot read.
bool expiryValid(std::string_view text, const base::Time& now);

// The profile shows paid access: source "paid" and a premium expiry that
// reads as RFC 3339 and lies after now.
bool validPaidExpiry(const UserProfileOutput& profile, const base::Time& now);

// The analytics membership of a profile: "trial", "vip" or "free".
std::string membershipOf(const UserProfileOutput& profile);

// The small state files of commerce are read as the bytes they hold: a
// leading UTF-8 byte-order mark makes them undecodable, as it does for the
// service's other clients of these files.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
base::Error byteOrderMarkError();

// "profile-cache.json": the last published profile, without its gift.
class ProfileCache {
 public:
  explicit ProfileCache(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Written through a temporary file and a rename (no flush to disk): a
  // crash leaves the old profile or the new one, never half of one.
  base::Error Write(const UserProfileOutput& profile) const;
  // A missing file is an empty profile without error; a read or decoding
  // failure is the error.
  base::Result<UserProfileOutput> Read() const;
  void Remove() const;

 private:
  std::string path_;
};

}  // namespace tavro::desktop
