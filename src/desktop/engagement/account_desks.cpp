/*
 * Turns requests from the interface into service calls and the answers into output records, for
 * devices, messages and codes. A typical method checks its input locally, runs the service call
 * through run(), which applies the account wrapper when there is one, and keeps the answer in a
 * local variable captured by the lambda. Failures then pass through wrapError, and successes
 * through a free conversion function that does no I/O. Those converters supply the defaults for
 * fields the service left out. The classes keep nothing between calls except their options, so
 * each read asks the service again.
 */
#include "desktop/engagement/account_desks.h"

#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/helpers.h"

namespace tavro::desktop {

namespace {

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// A refusal decided locally, in the same error form the interface gets for other failures.
AppError validation(const std::string& message) {
  AppError e;
  e.Kind = "validation";
  e.Message = message;
  return e;
}

// The call under the account wrapper (directly when there is none).
base::Error run(const AuthedCall& authed, const base::Context& ctx, auth::EndpointClass scope,
                const std::function<base::Error(const base::Context&)>& call) {
  // The wrapper may call the lambda more than once, so a lambda passed here must tolerate a rerun.
  if (authed) return authed(ctx, scope, call);
  return call(ctx);
}

}  // namespace

base::Error checkPathIdentifier(const std::string& what, const std::string& id) {
  // Trimming applies to this local copy only, so " .. " is refused, but a caller that passes the
  // check must still trim the ID it sends.
  const std::string t = trimmed(id);
  if (t.empty() || t == "." || t == "..") return validation("invalid " + what).AsError();
  return {};
}

// ---- Devices ----

bool isCurrentDevice(const apirecords::DeviceInfo& device, const auth::Session& session) {
  // A flag sent by the service is final, even when it is false. The ID comparison runs only when
  // the flag is absent.
  if (device.IsCurrent) return *device.IsCurrent;
  for (const std::string& mine : {trimmed(session.ServerDeviceID), trimmed(session.DeviceID)}) {
    // A session without one of its IDs must not match a device record whose own ID is blank.
    if (mine.empty()) continue;
    // Each session ID is compared with both IDs of the record, so a match in either form is
    // enough.
    if (mine == device.ID || mine == device.DeviceID) return true;
  }
  return false;
}

DeviceOutput deviceOutput(const apirecords::DeviceInfo& device, const auth::Session& session, bool renameAllowed) {
  DeviceOutput out;
  out.ID = device.ID;
  // The label falls back from the name to the device ID, then the record ID, then the word
  // "Device", so a row never has an empty name.
  out.Name = firstNonEmpty({device.Name, device.DeviceID, device.ID});
  if (out.Name.empty()) out.Name = "Device";
  out.Platform = device.Platform;
  out.DeviceModel = device.DeviceModel;
  out.OSVersion = device.OSVersion;
  out.LastSeen = device.LastSeen;
  out.IsCurrent = isCurrentDevice(device, session);
  out.Status = device.Status;
  // The current device can always be renamed and never removed. For the others, removal is open
  // and renaming depends on what the caller passes.
  out.CanRename = renameAllowed || out.IsCurrent;
  out.CanRemove = !out.IsCurrent;
  return out;
}

DeviceListOutput deviceListOutput(const apirecords::DeviceListResponse& response, const auth::Session& session) {
  // A separate first pass, because each row depends on whether the current device is anywhere in
  // the list. If the second of three devices is current, all three can be renamed; if none is,
  // none can.
  bool currentFound = false;
  for (const auto& d : response.Devices) {
    if (isCurrentDevice(d, session)) {
      currentFound = true;
      break;
    }
  }
  DeviceListOutput out;
  // Makes the list present even with no devices, which sets an empty answer apart from the
  // signed-out result, where the list stays unset.
  out.Devices.emplace();
  for (const auto& d : response.Devices) out.Devices->push_back(deviceOutput(d, session, currentFound));
  const auto n = static_cast<int64_t>(response.Devices.size());
  out.DeviceCount = response.DeviceCount ? *response.DeviceCount : n;
  // Without a limit from the service the number of listed devices stands in: 3 devices give 3, and
  // an empty list gives 1, so the fallback is never zero.
  out.DeviceLimit = response.DeviceLimit ? *response.DeviceLimit : (n > 0 ? n : 1);
  return out;
}

base::Result<DeviceListOutput> Devices::GetDevices(const base::Context& ctx) {
  // The session is read once, before the request. The same copy decides both the signed-in check
  // and which row is the current device.
  const auth::Session session = current();
  if (!session.IsLoggedIn) {
    DeviceListOutput out;
    out.DeviceLimit = 1;
    return out;
  }
  apirecords::DeviceListResponse response;
  // The wrapper returns only an error, so the answer travels out through the captured variable. It
  // is assigned on success alone; after a rerun it holds the answer of the run that worked.
  base::Error err = run(opts_.authed, ctx, auth::EndpointClass::kRead, [&](const base::Context& c) {
    auto r = opts_.service.FetchDevices(c);
    if (!r) return r.error();
    response = std::move(*r);
    return base::Error();
  });
  if (err) return base::Fail(wrapError(err));
  return deviceListOutput(response, session);
}

base::Result<DeviceOutput> Devices::RenameDevice(const base::Context& ctx, const std::string& id,
                                                 const std::string& name) {
  // Checked before the session is read or a request made. The new name is trimmed but not checked
  // here, so an empty one goes to the service.
  if (base::Error e = checkPathIdentifier("device id", id)) return base::Fail(e);
  const auth::Session session = current();
  apirecords::DeviceInfo renamed;
  base::Error err = run(opts_.authed, ctx, auth::EndpointClass::kWrite, [&](const base::Context& c) {
    auto r = opts_.service.RenameDevice(c, trimmed(id), trimmed(name));
    if (!r) return r.error();
    renamed = std::move(*r);
    return base::Error();
  });
  if (err) return base::Fail(wrapError(err));
  // The rename has just succeeded, so the returned row is marked renameable without looking at the
  // rest of the list.
  return deviceOutput(renamed, session, true);
}

base::Error Devices::RemoveDevice(const base::Context& ctx, const std::string& id) {
  const std::string target = trimmed(id);
  if (base::Error e = checkPathIdentifier("device id", target)) return e;
  const auth::Session session = current();
  // The empty target was refused above, so a session with a blank ID cannot match here by
  // accident. This compares IDs only; the service's own current-device flag is not at hand.
  if (target == trimmed(session.ServerDeviceID) || target == trimmed(session.DeviceID)) {
    return validation("cannot remove current device").AsError();
  }
  return wrapError(run(opts_.authed, ctx, auth::EndpointClass::kWrite,
                       [&](const base::Context& c) { return opts_.service.RemoveDevice(c, target); }));
}

// ---- In-app messages ----

NotificationOutput notificationOutput(const apirecords::ClientMessage& m) {
  NotificationOutput out;
  out.ID = m.ID;
  out.Title = m.Title;
  out.Body = m.Body;
  out.Category = m.Category;
  out.Priority = m.Priority;
  out.ActionURL = m.ActionURL;
  // A message without a read flag is shown as unread.
  out.IsRead = m.IsRead.value_or(false);
  out.PublishedAt = m.PublishedAt;
  out.CreatedAt = m.CreatedAt;
  out.ReadAt = m.ReadAt;
  out.ExpiresAt = m.ExpiresAt;
  out.Deeplink = m.Deeplink;
  // Without a call to action both CTA fields keep their defaults; the general Deeplink above is
  // independent of them.
  if (m.CTA) {
    out.CTALabel = m.CTA->Label;
    out.CTADeeplink = m.CTA->Deeplink;
  }
  return out;
}

NotificationsOutput notificationsOutput(const apirecords::ClientMessagesPageResponse& page) {
  NotificationsOutput out;
  // The page may carry its entries under either name. Items is used only when Messages is empty,
  // and the two are never merged, so an entry present in both is not listed twice.
  const auto& list = page.Messages.empty() ? page.Items : page.Messages;
  for (const auto& m : list) out.Messages.push_back(notificationOutput(m));
  out.NextCursor = page.NextCursor;
  out.UnreadCount = page.UnreadCount;
  return out;
}

NotificationActionOutput notificationActionOutput(const apirecords::MessageActionResponse& r) {
  // A missing unread count becomes 0 here, whereas notificationsOutput passes the page's value
  // through as it came.
  return NotificationActionOutput{r.Message, r.UnreadCount.value_or(0)};
}

base::Result<apirecords::ClientMessagesPageResponse> Messages::fetchMessagesPage(const base::Context& ctx,
                                                                          const std::string& cursor, int64_t limit) {
  apirecords::ClientMessagesPageResponse page;
  base::Error err = run(opts_.authed, ctx, auth::EndpointClass::kRead, [&](const base::Context& c) {
    // The cursor is trimmed but may be empty, unlike an ID, which is refused when blank.
    auto r = opts_.service.FetchMessages(c, trimmed(cursor), limit);
    if (!r) return r.error();
    page = std::move(*r);
    return base::Error();
  });
  // Left unwrapped for callers that need the original error; GetNotifications wraps it for the
  // interface.
  if (err) return base::Fail(err);
  return page;
}

base::Result<NotificationsOutput> Messages::GetNotifications(const base::Context& ctx, const std::string& cursor) {
  auto page = fetchMessagesPage(ctx, cursor, kPageSize);
  // This is the one place on this path where the error is wrapped, since fetchMessagesPage returns
  // it raw.
  if (!page) return base::Fail(wrapError(page.error()));
  return notificationsOutput(*page);
}

base::Result<NotificationOutput> Messages::GetNotification(const base::Context& ctx, const std::string& id) {
  // A blank ID is stopped here because it would address the whole collection instead of one
  // message.
  if (base::Error e = checkPathIdentifier("message id", id)) return base::Fail(e);
  apirecords::ClientMessage message;
  base::Error err = run(opts_.authed, ctx, auth::EndpointClass::kRead, [&](const base::Context& c) {
    auto r = opts_.service.FetchMessage(c, trimmed(id));
    if (!r) return r.error();
    message = std::move(*r);
    return base::Error();
  });
  if (err) return base::Fail(wrapError(err));
  return notificationOutput(message);
}

base::Result<NotificationActionOutput> Messages::MarkNotificationRead(const base::Context& ctx,
                                                                      const std::string& id) {
  if (base::Error e = checkPathIdentifier("message id", id)) return base::Fail(e);
  apirecords::MessageActionResponse answer;
  // Runs in the write scope, as do the other calls that change something; plain fetches use the
  // read scope.
  base::Error err = run(opts_.authed, ctx, auth::EndpointClass::kWrite, [&](const base::Context& c) {
    auto r = opts_.service.MarkMessageRead(c, trimmed(id));
    if (!r) return r.error();
    answer = std::move(*r);
    return base::Error();
  });
  if (err) return base::Fail(wrapError(err));
  return notificationActionOutput(answer);
}

base::Result<NotificationActionOutput> Messages::MarkAllNotificationsRead(const base::Context& ctx) {
  apirecords::MessageActionResponse answer;
  base::Error err = run(opts_.authed, ctx, auth::EndpointClass::kWrite, [&](const base::Context& c) {
    auto r = opts_.service.MarkAllMessagesRead(c);
    if (!r) return r.error();
    answer = std::move(*r);
    return base::Error();
  });
  if (err) return base::Fail(wrapError(err));
  return notificationActionOutput(answer);
}

base::Error Messages::DeleteNotification(const base::Context& ctx, const std::string& id) {
  // Matters most for a deletion: an ID such as "." must not reach the service.
  if (base::Error e = checkPathIdentifier("message id", id)) return e;
  return wrapError(run(opts_.authed, ctx, auth::EndpointClass::kWrite,
                       [&](const base::Context& c) { return opts_.service.DeleteMessage(c, trimmed(id)); }));
}

// ---- Promo and referral codes ----

std::string entitlementPlanName(const apirecords::PromoRedeemResponse& r) {
  // The entitlement's plan name is preferred. The promo's name is used when there is no
  // entitlement or its name is empty.
  return firstNonEmpty({r.Entitlement ? r.Entitlement->PlanName : "", r.Promo.PlanName});
}

std::string entitlementExpiresAt(const apirecords::PromoRedeemResponse& r) {
  // Same order as the plan name, but decided separately: an entitlement with a name and no expiry
  // yields its own name together with the promo's end date.
  return firstNonEmpty({r.Entitlement ? r.Entitlement->PremiumExpiresAt : "", r.Promo.EffectiveEndsAt});
}

ReferralStatusOutput referralStatusOutput(const apirecords::ReferralStatusResponse& r) {
  ReferralStatusOutput out;
  out.ReferralCode = r.ReferralCode;
  // An absent link becomes an empty string, and so does one made up only of spaces.
  out.ReferralLink = r.ReferralLink ? trimmed(*r.ReferralLink) : "";
  out.CompletedReferralCount = r.CompletedReferralCount;
  out.PendingReferralCount = r.PendingReferralCount;
  // Missing flags read as false, so the interface does not offer a binding the service has not
  // confirmed.
  out.CanBindReferral = r.CanBindReferral.value_or(false);
  out.HasBoundReferral = r.HasBoundReferral.value_or(false);
  out.BindingWindowExpiresAt = r.BindingWindowExpiresAt;
  for (const auto& m : r.Milestones) {
    // Filled by position: count, reward days, status, claimable. A change in the field order of
    // the output record must be matched here.
    out.Milestones.push_back({m.Count, m.RewardDays, m.Status, m.Claimable.value_or(false)});
  }
  out.TotalEarnedDays = r.TotalEarnedDays;
  out.PremiumExpiresAt = r.PremiumExpiresAt;
  return out;
}

base::Result<RedeemCodeOutput> Codes::RedeemCode(const base::Context& ctx, const std::string& code) {
  // Trimmed before the check, so a code of spaces alone is refused without a request, and the
  // service gets the code without outer spaces.
  const std::string c = trimmed(code);
  if (c.empty()) return base::Fail(validation("code is required").AsError());
  apirecords::PromoRedeemResponse answer;
  base::Error err = run(opts_.authed, ctx, auth::EndpointClass::kWrite, [&](const base::Context& x) {
    auto r = opts_.service.RedeemPromoCode(x, c);
    if (!r) return r.error();
    answer = std::move(*r);
    return base::Error();
  });
  if (err) return base::Fail(wrapError(err));
  RedeemCodeOutput out;
  out.PlanName = entitlementPlanName(answer);
  out.ExpiresAt = entitlementExpiresAt(answer);
  // The code is already redeemed at this point, so a failed traffic query does not turn the result
  // into an error; the state is simply left unset.
  if (opts_.trafficState) {
    if (auto state = opts_.trafficState(ctx)) out.TrafficState = std::move(*state);
  }
  return out;
}

base::Result<ReferralStatusOutput> Codes::GetReferralStatus(const base::Context& ctx) {
  // A missing callback counts as disabled. The refusal comes before any request and has its own
  // kind, so it can be told apart from a service failure.
  if (!opts_.referralEnabled || !opts_.referralEnabled()) {
    AppError e;
    e.Kind = "not_implemented";
    e.Message = "referral is not enabled";
    return base::Fail(e.AsError());
  }
  apirecords::ReferralStatusResponse answer;
  base::Error err = run(opts_.authed, ctx, auth::EndpointClass::kRead, [&](const base::Context& c) {
    auto r = opts_.service.FetchReferralStatus(c);
    if (!r) return r.error();
    answer = std::move(*r);
    return base::Error();
  });
  if (err) return base::Fail(wrapError(err));
  return referralStatusOutput(answer);
}

base::Result<ReferralStatusOutput> Codes::BindReferralCode(const base::Context& ctx, const std::string& code) {
  const std::string c = trimmed(code);
  // The message differs from the one in RedeemCode, so the interface can tell which kind of code
  // was left blank.
  if (c.empty()) return base::Fail(validation("referral code is required").AsError());
  apirecords::ReferralStatusResponse answer;
  base::Error err = run(opts_.authed, ctx, auth::EndpointClass::kWrite, [&](const base::Context& x) {
    auto r = opts_.service.BindReferral(x, c);
    if (!r) return r.error();
    answer = std::move(*r);
    return base::Error();
  });
  if (err) return base::Fail(wrapError(err));
  return referralStatusOutput(answer);
}

base::Result<ReferralStatusOutput> Codes::ClaimReferralMilestone(const base::Context& ctx, int64_t count) {
  apirecords::ReferralStatusResponse answer;
  base::Error err = run(opts_.authed, ctx, auth::EndpointClass::kWrite, [&](const base::Context& c) {
    auto r = opts_.service.ClaimReferral(c, count);
    if (!r) return r.error();
    answer = std::move(*r);
    return base::Error();
  });
  if (err) return base::Fail(wrapError(err));
  // The claim has already gone through, so a failed refresh is logged at most and the claim's
  // answer is still returned. The refresh runs even when no log callback is set.
  if (opts_.refreshEntitlements) {
    if (base::Error e = opts_.refreshEntitlements(ctx); e && opts_.log) {
      opts_.log("post-claim refresh failed: " + e.Text());
    }
  }
  return referralStatusOutput(answer);
}

}  // namespace tavro::desktop
