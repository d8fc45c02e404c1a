// The paywall funnel: how users meet the plans sheet and how a direct
// checkout started there goes on, as events in a persisted outbox
// ("paywall-funnel.json") of at most 200 events, the oldest giving way.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "desktop/engagement/funnel_outbox.h"

namespace tavro::desktop {

inline constexpr const char* kPaywallFunnelFile = "paywall-funnel.json";
inline constexpr size_t kPaywallOutboxLimit = 200;

class PaywallFunnel : public FunnelOutbox {
 public:
  // A missing file is an empty outbox (nothing written); a file that does not
  // decode as it is (a byte-order mark included) or has another version is
  // an empty outbox too, and stays on disk until the next save. Only another
  // read failure is the error.
  static base::Result<std::shared_ptr<PaywallFunnel>> Load(const std::string& dataDir, base::Clock* clock,
                                                           std::function<void(const std::string&)> log);

  explicit PaywallFunnel(Options opts) : FunnelOutbox(std::move(opts)) {}

  // Queues the event (the newest 199 kept when the outbox is full); false
  // when the save failed.
  bool enqueue(const FunnelEvent& event);
};

// The "result" of "purchase_result" when creating the payment session failed.
std::string paywallPurchaseResult(const base::Error& err);

// The interface's paywall texts: trimmed and lowered, kept only when they
// match ^[a-z0-9_]{1,max}$, else empty.
std::string checkedPaywallText(const std::string& text, size_t max);

}  // namespace tavro::desktop
