/*
 * Turns a link text into a record for the page and holds it until the page collects it.
 * HandleDeepLink parses the text, lets the checkout hooks claim a checkout return, then queues the
 * record under mu_ and also returns it. TakeDeepLinks empties the queue and asks the hooks again,
 * since a claim can go out of date while its link waits. The hooks run outside mu_ in both
 * methods.
 */
#include "desktop/deeplinks/deep_links.h"

#include "base/strings.h"
#include "base/time.h"
#include "desktop/app_error.h"
#include "desktop/app_info.h"

namespace tavro::desktop {

ParsedDeepLink parseDeepLink(std::string_view text) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  constexpr std::string_view kScheme = "zelmar://";
  if (!base::HasPrefix(t, kScheme)) return {};
  std::string_view rest = std::string_view(t).substr(kScheme.size());
  const size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Any other path still opens the app, and its query is ignored.
  if (path != "checkout/return") return {"open_home", CheckoutReturn::kNone};
  std::string named;
  for (const auto& part : base::Split(query, "&")) {
    // With several "result=" parts the last one wins; 7 is the length of "result=".
    if (base::HasPrefix(part, "result=")) named = std::string(part.substr(7));
  }
  CheckoutReturn result = base::FromWire<CheckoutReturn>(named).value_or(CheckoutReturn::kUnknown);
  // Only a named result counts; "result=" or "result=unknown" is as unknown.
  if (result == CheckoutReturn::kNone) result = CheckoutReturn::kUnknown;
  return {"checkout_return", result};
}

DeepLinks::DeepLinks(DeepLinksOptions opts) : opts_(std::move(opts)) {}

base::Result<DeepLinkOutput> DeepLinks::HandleDeepLink(const base::Context&, const std::string& link) {
  const ParsedDeepLink parsed = parseDeepLink(link);
  if (parsed.kind.empty()) {
    AppError e;
    e.Kind = "validation";
    e.Message = "unsupported deep link";
    return base::Fail(e.AsError());
  }
  DeepLinkOutput out;
  out.Kind = parsed.kind;
  out.Result = parsed.result;
  out.At = formatTime(base::Time::FromSys(opts_.clock->Now()));
  // A portal return belongs to no checkout attempt, so it keeps its result without asking for a
  // claim.
  if (out.Kind == "checkout_return" && out.Result != CheckoutReturn::kPortal) {
    CheckoutReturnClaim claim;
    if (opts_.claimCheckoutReturn) claim = opts_.claimCheckoutReturn(out.Result);
    out.CheckoutAttempt = claim.checkoutAttempt;
    // At most one attempt is set: a checkout claim takes precedence over an entitlement claim.
    out.EntitlementAttempt = claim.checkoutAttempt ? 0 : claim.entitlementAttempt;
    // A return that no waiting checkout claims keeps no result.
    if (!out.CheckoutAttempt && !out.EntitlementAttempt) out.Result = CheckoutReturn::kNone;
  }
  {
    std::lock_guard lock(mu_);
    links_.push_back(out);
    while (links_.size() > opts_.queueLimit) links_.pop_front();
  }
  if (opts_.log) opts_.log("deep_link kind=" + out.Kind + " result=" + std::string(base::ToWire(out.Result)));
  return out;
}

std::vector<DeepLinkOutput> DeepLinks::TakeDeepLinks(const base::Context&) {
  std::deque<DeepLinkOutput> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps the lock short and lets the checks below call the hooks without holding mu_.
    taken.swap(links_);
  }
  std::vector<DeepLinkOutput> out;
  out.reserve(taken.size());
  for (auto& link : taken) {
    // A blanked link is still delivered, as a plain return without attempt or result.
    if (link.CheckoutAttempt &&
        !(opts_.checkoutReturnCurrent && opts_.checkoutReturnCurrent(link.CheckoutAttempt, link.Result))) {
      link.CheckoutAttempt = 0;
      link.Result = CheckoutReturn::kNone;
    }
    if (link.EntitlementAttempt && !(opts_.entitlementCurrent && opts_.entitlementCurrent(link.EntitlementAttempt))) {
      link.EntitlementAttempt = 0;
      link.Result = CheckoutReturn::kNone;
    }
    out.push_back(std::move(link));
  }
  return out;
}

}  // namespace tavro::desktop
