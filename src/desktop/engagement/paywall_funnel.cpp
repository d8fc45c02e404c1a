/*
 * Loads the persisted outbox, appends events to it under the lock, and reduces free-form input to
 * the short words those events carry. Loading and queueing both drop expired events first, so the
 * size limit is measured against what is still live. The two text helpers hold no state and need
 * no funnel, so they work even when loading failed.
 */
#include "desktop/engagement/paywall_funnel.h"

#include "apirecords/errors.h"
#include "base/files.h"
#include "base/strings.h"
#include "httptransport/network_errors.h"

namespace tavro::desktop {

// Fails only on a read error other than a missing file. Each later problem returns the funnel with
// its outbox still empty, so callers need not tell a first run from unreadable content.
base::Result<std::shared_ptr<PaywallFunnel>> PaywallFunnel::Load(const std::string& dataDir, base::Clock* clock,
                                                                 std::function<void(const std::string&)> log) {
  Options o;
  o.kind = FunnelKind::kPaywall;
  o.path = base::JoinPath(dataDir, kPaywallFunnelFile);
  o.clock = clock ? clock : &base::SystemClock();
  o.log = std::move(log);
  auto f = std::make_shared<PaywallFunnel>(std::move(o));
  auto bytes = base::ReadFile(f->opts_.path);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist)) return f;
    return base::Fail(bytes.error());
  }
  // The bytes as they are: a leading byte-order mark makes the file unreadable.
  if (base::HasPrefix(*bytes, "\xEF\xBB\xBF")) return f;
  // Only the outbox is taken over from the decoded state. A version other than 1 is refused as a
  // whole, even if it decoded.
  auto decoded = DecodeFunnelState(FunnelKind::kPaywall, *bytes);
  if (!decoded || decoded->Version != 1) return f;
  Lock lock(f->mu_);
  f->state_.Outbox = std::move(decoded->Outbox);
  f->dropExpiredLocked(lock);
  lock.unlock();
  return f;
}

// The new event is durable once this returns true, since the change goes through updateLocked,
// whose truthy result means the save failed.
bool PaywallFunnel::enqueue(const FunnelEvent& event) {
  Lock lock(mu_);
  dropExpiredLocked(lock);
  const bool full = state_.Outbox.size() >= kPaywallOutboxLimit;
  if (updateLocked(lock, [&](FunnelState& s) {
        // Makes room for exactly one event: with 200 queued, the erase ends 199 before the end,
        // removes the oldest one, and the push brings the size back to 200. A longer loaded outbox
        // of 250 would lose 51.
        if (full) s.Outbox.erase(s.Outbox.begin(), s.Outbox.end() - static_cast<ptrdiff_t>(kPaywallOutboxLimit - 1));
        s.Outbox.push_back(event);
      })) {
    return false;
  }
  if (full) log("paywall funnel dropped overflow");
  return true;
}

// The order of the tests matters. A service reply is judged first by its code, then by status, so
// 503 gives "server_error" while 501 and 4xx give "error".
std::string paywallPurchaseResult(const base::Error& err) {
  if (const apirecords::APIError* a = base::As<apirecords::APIError>(err)) {
    if (base::EqualFold(a->Code, "STRIPE_PAYMENT_TYPE_OVERLAP")) return "payment_overlap";
    if (base::EqualFold(a->Code, "STRIPE_SUBSCRIPTION_EXISTS")) return "subscription_exists";
    if (a->StatusCode >= 500 && a->StatusCode != 501) return "server_error";
    return "error";
  }
  // Tested before the network cases, so a cancelled request is not counted as a network failure.
  if (base::Is(err, base::ErrCanceled)) return "error";
  if (apirecords::IsNetworkError(err) || base::Is(err, base::ErrDeadlineExceeded)) {
    // The narrower causes come first; "network" is what remains.
    if (httptransport::IsOfflineError(err)) return "offline";
    if (httptransport::IsTimeoutError(err)) return "timeout";
    return "network";
  }
  return "error";
}

// The length is checked in bytes after trimming, so outer spaces do not count: " Plans_Sheet "
// becomes "plans_sheet", while "plans-sheet" becomes empty because of the hyphen. Nothing is cut
// to fit.
std::string checkedPaywallText(const std::string& text, size_t max) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  if (t.empty() || t.size() > max) return "";
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return "";
  }
  return t;
}

}  // namespace tavro::desktop
