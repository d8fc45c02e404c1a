// Checkout, crypto checkout, deep links and the funnels.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tavro::desktop {

// Handed by checkout polling to the readers it refreshes; attempt is the
// checkout attempt it belongs to (none: not tied to one).
struct CheckoutRefresh {
  std::optional<uint64_t> attempt;
};

struct CheckoutState {
  std::mutex mu;        // checkoutMu: also guards the deep-link queue
  std::mutex createMu;  // checkoutCreateMu
  uint64_t accountRevision = 0;
  uint64_t attemptSequence = 0;
  std::deque<std::string> deepLinks;
};

struct CryptoCheckoutState {
  std::mutex mu;        // cryptoMu
  std::mutex createMu;  // cryptoCreateMu
  uint64_t accountRevision = 0;
};

}  // namespace tavro::desktop
