// Links of the "zelmar" URL scheme: parsed, tied to the checkout the client
// waits for (through the checkout's hooks), and kept for the page in a queue
// of the last ten. A link is never proof of anything: a checkout return only
// starts the checks the checkout itself makes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/records/deep_link_records.h"

namespace tavro::desktop {


struct ParsedDeepLink {
  std::string kind;  // empty: not a link of the scheme
  CheckoutReturn result = CheckoutReturn::kNone;
};

ParsedDeepLink parseDeepLink(std::string_view text);

// What the waiting checkout made of a return (a result other than "portal").
struct CheckoutReturnClaim {
  uint64_t checkoutAttempt = 0;     // the checkout this return belongs to
  uint64_t entitlementAttempt = 0;  // the checkout whose entitlement check it started
};

struct DeepLinksOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // Ties a return to the waiting checkout; absent or both attempts 0: no
  // checkout claims it and the link keeps no result.
  std::function<CheckoutReturnClaim(CheckoutReturn result)> claimCheckoutReturn;
  // Whether the current checkout still has this attempt, returned with this
  // result; absent: never.
  std::function<bool(uint64_t attempt, CheckoutReturn result)> checkoutReturnCurrent;
  // Whether the current checkout still has this attempt with an entitlement
  // check of the current session generation; absent: never.
  std::function<bool(uint64_t attempt)> entitlementCurrent;
  // A support-log line.
  std::function<void(const std::string&)> log;
  size_t queueLimit = 10;
};

class DeepLinks {
 public:
  explicit DeepLinks(DeepLinksOptions opts);
  DeepLinks(const DeepLinks&) = delete;
  DeepLinks& operator=(const DeepLinks&) = delete;

  // An AppError "validation" "unsupported deep link" for a text outside the
  // scheme (nothing queued, nothing logged).
  base::Result<DeepLinkOutput> HandleDeepLink(const base::Context& ctx, const std::string& link);
  // Takes the queue, oldest first; attempts no longer current are blanked.
  std::vector<DeepLinkOutput> TakeDeepLinks(const base::Context& ctx);

 private:
  const DeepLinksOptions opts_;
  std::mutex mu_;  // a leaf: guards links_ only
  std::deque<DeepLinkOutput> links_;
};

}  // namespace tavro::desktop
