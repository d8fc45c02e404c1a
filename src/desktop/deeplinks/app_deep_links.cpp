// App's side of the deep links: the component's wiring and the page's methods.
#include "desktop/app.h"
#include "desktop/commerce/commerce.h"
#include "desktop/deeplinks/deep_links.h"

namespace tavro::desktop {

void App::constructDeepLinks() {
  DeepLinksOptions o;
  o.clock = clock_;
  o.log = [this](const std::string& line) { writeDiagnosticLog(line); };
  // A checkout return is tied to the waiting checkout; it only starts polling.
  o.claimCheckoutReturn = [this](CheckoutReturn result) {
    const CheckoutReturnNote note =
        commerce_->noteCheckoutReturn(result, session_ ? session_->State() : auth::SessionState{});
    return CheckoutReturnClaim{note.checkoutAttempt, note.entitlementAttempt};
  };
  o.checkoutReturnCurrent = [this](uint64_t attempt, CheckoutReturn result) {
    return commerce_->checkoutReturnCurrent(attempt, result);
  };
  o.entitlementCurrent = [this](uint64_t attempt) { return commerce_->entitlementAttemptCurrent(attempt); };
  deepLinks_ = std::make_unique<DeepLinks>(std::move(o));
}

base::Result<DeepLinkOutput> App::HandleDeepLink(const base::Context& ctx, const std::string& link) {
  return deepLinks_->HandleDeepLink(ctx, link);
}

std::vector<DeepLinkOutput> App::TakeDeepLinks(const base::Context& ctx) { return deepLinks_->TakeDeepLinks(ctx); }

}  // namespace tavro::desktop
