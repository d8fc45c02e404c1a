// The account's devices, its in-app messages, and its promo and referral
// codes, as the interface reads and changes them. The service owns all of
// it; every call goes to the service through the account-bound wrapper
// (which repairs the session and reruns once), and every failure reaches the
// interface through wrapError.
#pragma once

#include <functional>
#include <string>

#include "api/endpoints.h"
#include "auth/session_coordinator.h"
#include "auth/session_store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/engagement/records.h"

namespace tavro::desktop {

// Runs call under a valid session of the scope; raw errors.
using AuthedCall = std::function<base::Error(const base::Context&, const auth::EndpointClass&,
                                             const std::function<base::Error(const base::Context&)>&)>;

// An identifier of a device or a message that would address the whole
// collection (empty, "." or "..", after trimming) is refused locally with a
// "validation" error; no request is made.
base::Error checkPathIdentifier(const std::string& what, const std::string& id);

// ---- Devices ----

bool isCurrentDevice(const apirecords::DeviceInfo& device, const auth::Session& session);
DeviceOutput deviceOutput(const apirecords::DeviceInfo& device, const auth::Session& session, bool renameAllowed);
DeviceListOutput deviceListOutput(const apirecords::DeviceListResponse& response, const auth::Session& session);

struct DevicesOptions {
  api::DeviceService service;
  std::function<auth::Session()> session;  // the current session
  AuthedCall authed;
};

class Devices {
 public:
  explicit Devices(DevicesOptions opts) : opts_(std::move(opts)) {}
  // Signed out: no list, count 0, limit 1, and no request.
  base::Result<DeviceListOutput> GetDevices(const base::Context& ctx);
  base::Result<DeviceOutput> RenameDevice(const base::Context& ctx, const std::string& id, const std::string& name);
  // The device the client runs on is refused ("cannot remove current device").
  base::Error RemoveDevice(const base::Context& ctx, const std::string& id);

 private:
  auth::Session current() const { return opts_.session ? opts_.session() : auth::Session{}; }
  DevicesOptions opts_;
};

// ---- In-app messages ----

NotificationOutput notificationOutput(const apirecords::ClientMessage& m);
NotificationsOutput notificationsOutput(const apirecords::ClientMessagesPageResponse& page);
NotificationActionOutput notificationActionOutput(const apirecords::MessageActionResponse& r);

struct MessagesOptions {
  api::EngagementService service;
  AuthedCall authed;
};

class Messages {
 public:
  static constexpr int64_t kPageSize = 20;
  explicit Messages(MessagesOptions opts) : opts_(std::move(opts)) {}
  // One page; the raw error (the foreground handler reads the unread count).
  base::Result<apirecords::ClientMessagesPageResponse> fetchMessagesPage(const base::Context& ctx, const std::string& cursor,
                                                                  int64_t limit);
  base::Result<NotificationsOutput> GetNotifications(const base::Context& ctx, const std::string& cursor);
  base::Result<NotificationOutput> GetNotification(const base::Context& ctx, const std::string& id);
  base::Result<NotificationActionOutput> MarkNotificationRead(const base::Context& ctx, const std::string& id);
  base::Result<NotificationActionOutput> MarkAllNotificationsRead(const base::Context& ctx);
  base::Error DeleteNotification(const base::Context& ctx, const std::string& id);

 private:
  MessagesOptions opts_;
};

// ---- Promo and referral codes ----

std::string entitlementPlanName(const apirecords::PromoRedeemResponse& r);
std::string entitlementExpiresAt(const apirecords::PromoRedeemResponse& r);
ReferralStatusOutput referralStatusOutput(const apirecords::ReferralStatusResponse& r);

struct CodesOptions {
  api::EngagementService service;
  AuthedCall authed;
  // The remote configuration's `referral_enabled` flag.
  std::function<bool()> referralEnabled;
  // The traffic state after a redemption (queried and merged).
  std::function<base::Result<TrafficStateOutput>(const base::Context&)> trafficState;
  // Refreshes profile, traffic state and server list after a claim;
  // absent: nothing to refresh.
  std::function<base::Error(const base::Context&)> refreshEntitlements;
  std::function<void(const std::string&)> log;  // support-log line
};

class Codes {
 public:
  explicit Codes(CodesOptions opts) : opts_(std::move(opts)) {}
  base::Result<RedeemCodeOutput> RedeemCode(const base::Context& ctx, const std::string& code);
  base::Result<ReferralStatusOutput> GetReferralStatus(const base::Context& ctx);
  base::Result<ReferralStatusOutput> BindReferralCode(const base::Context& ctx, const std::string& code);
  base::Result<ReferralStatusOutput> ClaimReferralMilestone(const base::Context& ctx, int64_t count);

 private:
  CodesOptions opts_;
};

}  // namespace tavro::desktop
