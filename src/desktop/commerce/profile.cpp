#include "desktop/commerce/profile.h"

#include "base/files.h"
#include "base/strings.h"

namespace tavro::desktop {

namespace {

std::string trimLower(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

std::string keepIf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return v;
  }
  return "";
}

}  // namespace

base::Error byteOrderMarkError() {
  return base::Error::New("invalid character '\u00ef' looking for beginning of value");
}

bool expiryValid(std::string_view text, const base::Time& now) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  auto parsed = base::ParseRFC3339(t);
  if (!parsed) return true;
  return parsed->After(now);
}

bool validPaidExpiry(const UserProfileOutput& profile, const base::Time& now) {
  if (profile.PremiumAccessSource != "paid") return false;
  auto at = base::ParseRFC3339(base::TrimSpace(profile.PremiumExpiresAt));
  return at && !at->IsZero() && at->After(now);
}

std::string membershipOf(const UserProfileOutput& profile) {
  if (!profile.IsPremium) return "free";
  return profile.PremiumAccessSource == "promo" ? "trial" : "vip";
}

UserProfileOutput userProfileOutput(const apirecords::ProfileResponse& r, const base::Time& now) {
  UserProfileOutput p;
  p.ID = r.User.ID;
  p.Email = r.User.Email;
  p.Status = r.User.Status.empty() ? "active" : r.User.Status;
  p.PlanName = r.User.PlanName;
  p.PlanExpiresAt = r.User.PlanExpiresAt;
  p.PromoExpiresAt = r.PromoExpiresAt;
  p.IsGuest = r.User.IsGuest.value_or(true);
  p.EmailVerified = r.User.EmailVerified.value_or(false);
  p.HasActivePromo = r.HasActivePromo.value_or(false);
  p.IsLifetime = r.IsLifetime.value_or(false);
  p.PremiumAccessSource = trimLower(r.PremiumAccessSource);
  p.PremiumPaidProvider = trimLower(r.PremiumPaidProvider);
  p.PremiumPaidStripeKind = trimLower(r.PremiumPaidStripeKind);
  p.StripeCardSubscriptionStatus = keepIf(trimLower(r.StripeCardSubscriptionStatus), {"active", "past_due"});
  p.DirectCheckoutEmailBindStatus = keepIf(trimLower(r.DirectCheckoutEmailBindStatus),
                                           {"bound", "email_taken", "email_missing", "already_has_email"});
  if (r.WelcomeGift) {
    const std::string id(base::TrimSpace(r.WelcomeGift->CampaignID));
    if (!id.empty() && r.WelcomeGift->Days > 0) {
      p.WelcomeGift = WelcomeGiftOutput{id, r.WelcomeGift->Days, r.WelcomeGift->GrantedAt, r.WelcomeGift->ExpiresAt};
    }
  }

  if (p.IsLifetime) {
    p.IsPremium = true;
    p.PremiumExpiresAt.clear();
    p.PlanExpiresAt.clear();
    if (p.PremiumAccessSource.empty()) p.PremiumAccessSource = "paid";
  } else if (p.PremiumAccessSource == "paid" &&
             (base::TrimSpace(p.PlanExpiresAt).empty() || expiryValid(p.PlanExpiresAt, now))) {
    p.IsPremium = true;
    p.PremiumExpiresAt = p.PlanExpiresAt;
  } else if (p.HasActivePromo && expiryValid(p.PromoExpiresAt, now)) {
    p.IsPremium = true;
    p.PremiumExpiresAt = p.PromoExpiresAt;
    if (p.PremiumAccessSource.empty()) p.PremiumAccessSource = "promo";
  } else {
    p.IsPremium = false;
    p.PremiumExpiresAt.clear();
  }
  return p;
}

base::Error ProfileCache::Write(const UserProfileOutput& profile) const {
  if (path_.empty()) return {};
  UserProfileOutput copy = profile;
  copy.WelcomeGift.reset();  // a gift is offered once and never cached
  try {
    return base::WriteFileAtomic(path_, json::EncodeText(copy), {0600, false});
  } catch (const std::exception& e) {
    return base::Error::New(std::string("profile cache: ") + e.what());
  }
}

base::Result<UserProfileOutput> ProfileCache::Read() const {
  if (path_.empty()) return UserProfileOutput{};
  auto data = base::ReadFile(path_, 1u << 20);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return UserProfileOutput{};
    return base::Fail(data.error());
  }
  if (base::HasPrefix(*data, kByteOrderMark)) return base::Fail(byteOrderMarkError());
  return json::DecodeText<UserProfileOutput>(*data);
}

void ProfileCache::Remove() const {
  if (!path_.empty()) (void)base::RemoveFile(path_);
}

}  // namespace tavro::desktop
