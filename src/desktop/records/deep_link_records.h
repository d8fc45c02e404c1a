// A deep link as the page takes it from the queue.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "desktop/commerce/checkout_state.h"

namespace tavro::desktop {

struct DeepLinkOutput {
  std::string Kind;  // "checkout_return" or "open_home"
  CheckoutReturn Result = CheckoutReturn::kNone;
  std::string At;
  uint64_t CheckoutAttempt = 0;
  uint64_t EntitlementAttempt = 0;
  static constexpr auto JsonFields() {
    using T = DeepLinkOutput;
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(json::F("kind", &T::Kind), json::F("result", &T::Result, E), json::F("at", &T::At, E),
                           json::F("checkoutAttempt", &T::CheckoutAttempt, E),
                           json::F("entitlementAttempt", &T::EntitlementAttempt, E));
  }
  bool operator==(const DeepLinkOutput&) const = default;
};

}  // namespace tavro::desktop
