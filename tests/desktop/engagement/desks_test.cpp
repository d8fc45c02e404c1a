// The conversions of the engagement desks: devices, messages, promo and
// referral answers, routing rules and templates, and the geo-data addresses.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "base/json.h"
#include "desktop/app_error.h"
#include "desktop/engagement/account_desks.h"
#include "desktop/engagement/routing_desk.h"
#include "desktop/helpers.h"

namespace tavro::desktop {
namespace {

// Leaving out current stands for a service that did not send is_current at all, which the
// conversion treats differently from an explicit false.
apirecords::DeviceInfo device(std::string id, std::string deviceID, std::string name, std::optional<bool> current = {}) {
  apirecords::DeviceInfo d;
  d.ID = std::move(id);
  d.DeviceID = std::move(deviceID);
  d.Name = std::move(name);
  d.IsCurrent = current;
  return d;
}

// Takes both identifiers a session may know itself by: the one the service assigned and the one
// made locally. Either may be blank.
auth::Session session(std::string server, std::string local) {
  auth::Session s;
  s.IsLoggedIn = true;
  s.ServerDeviceID = std::move(server);
  s.DeviceID = std::move(local);
  return s;
}

// An is_current sent by the service settles which device is this one; without it the identifiers
// are compared after trimming. Once a current device is recognised, all devices in the list may be
// renamed; if none is, no device may. A device can be removed exactly when it is not the current
// one.
TEST(Devices, CurrentDeviceNamesAndRights) {
  struct Case {
    const char* name;
    apirecords::DeviceListResponse response;
    auth::Session session;
    std::vector<std::string> names;
    std::vector<bool> current, canRename, canRemove;
    // When the service sends neither number, the count is the length of the list and the limit is
    // the count but at least 1: three devices give 3 and 3, and an empty list gives 0 and 1. Sent
    // values are taken as they are, as with 7 and 5.
    int64_t count, limit;
  } cases[] = {
      {"local id matches device_id, no is_current",
       {{device("a", "dev-local", "Laptop"), device("b", "x", "Phone")}, std::nullopt, std::nullopt},
       session("", " dev-local "),
       {"Laptop", "Phone"},
       {true, false},
       {true, true},
       {false, true},
       2,
       2},
      {"nothing recognised",
       {{device("a", "x", "A"), device("b", "y", "B"), device("c", "z", "C")}, std::nullopt, std::nullopt},
       session("srv", "loc"),
       {"A", "B", "C"},
       {false, false, false},
       {false, false, false},
       {true, true, true},
       3,
       3},
      {"is_current decides over ids",
       {{device("srv", "", "Mine", false), device("b", "", "", true)}, 7, 5},
       session("srv", ""),
       {"Mine", "b"},
       {false, true},
       {true, true},
       {true, false},
       7,
       5},
      {"blank names", {{device(" ", " ", " ")}, std::nullopt, std::nullopt}, session("", ""), {"Device"}, {false},
       {false}, {true}, 1, 1},
      {"no devices", {{}, std::nullopt, std::nullopt}, session("srv", ""), {}, {}, {}, {}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceListOutput out = deviceListOutput(c.response, c.session);
    ASSERT_TRUE(out.Devices);
    ASSERT_EQ(out.Devices->size(), c.names.size());
    for (size_t i = 0; i < c.names.size(); i++) {
      // A blank name falls back to the identifier, as in the device shown as "b", and to the word
      // "Device" when that is blank as well.
      EXPECT_EQ((*out.Devices)[i].Name, c.names[i]);
      EXPECT_EQ((*out.Devices)[i].IsCurrent, c.current[i]);
      EXPECT_EQ((*out.Devices)[i].CanRename, c.canRename[i]);
      EXPECT_EQ((*out.Devices)[i].CanRemove, c.canRemove[i]);
    }
    EXPECT_EQ(out.DeviceCount, c.count);
    EXPECT_EQ(out.DeviceLimit, c.limit);
  }
  // The page's record: empty members left out, "devices" always a list.
  apirecords::DeviceInfo d = device("a", "", "Laptop");
  d.Platform = "linux";
  EXPECT_EQ(json::EncodeText(deviceOutput(d, session("", ""), false)),
            R"({"id":"a","name":"Laptop","platform":"linux","isCurrent":false,"canRename":false,"canRemove":true})");
  EXPECT_EQ(json::EncodeText(deviceListOutput({}, session("", ""))), R"({"devices":[],"deviceCount":0,"deviceLimit":1})");
  // A missing list is written as null and an empty one as [], so the page can tell that no list
  // was obtained from a list without entries.
  EXPECT_EQ(json::EncodeText(DeviceListOutput{std::nullopt, 0, 1}), R"({"devices":null,"deviceCount":0,"deviceLimit":1})");
}

TEST(Devices, RefusedIdentifiersMakeNoRequest) {
  int calls = 0;
  DevicesOptions o;
  o.session = [] { return session("srv-1", "loc-1"); };
  // Counts the attempt and reports success without running the function it is given. A refusal
  // that came too late would therefore show up twice, as a missing error and as a count above 0.
  o.authed = [&](const base::Context&, const auth::EndpointClass&, const std::function<base::Error(const base::Context&)>&) {
    calls++;
    return base::Error();
  };
  Devices devices(o);
  for (const char* id : {"", " ", ".", "..", " .. "}) {
    SCOPED_TRACE(std::string("\"") + id + "\"");
    // Both calls are made for each identifier and their errors checked alike; the new name is
    // valid, so only the identifier can be the reason.
    for (base::Error err : {devices.RemoveDevice(base::Background(), id),
                            devices.RenameDevice(base::Background(), id, "x").error()}) {
      ASSERT_TRUE(err);
      EXPECT_EQ(AsAppError(err)->Kind, "validation");
    }
  }
  // The session's own device is recognised by its server identifier and by its local one, with or
  // without blanks around it, and no device list is needed for that.
  for (const char* id : {"srv-1", " srv-1 ", "loc-1"}) {
    base::Error err = devices.RemoveDevice(base::Background(), id);
    ASSERT_TRUE(err);
    EXPECT_EQ(AsAppError(err)->Message, "cannot remove current device");
  }
  // Shares the counting hook with the devices above, so the single check of calls at the end
  // covers both classes. The service option can stay empty because the refusals come before it
  // would be used.
  Messages messages(MessagesOptions{.service = {}, .authed = o.authed});
  for (const char* id : {"", ".", ".."}) {
    EXPECT_EQ(AsAppError(messages.DeleteNotification(base::Background(), id))->Kind, "validation");
    EXPECT_EQ(AsAppError(messages.GetNotification(base::Background(), id).error())->Kind, "validation");
    EXPECT_EQ(AsAppError(messages.MarkNotificationRead(base::Background(), id).error())->Kind, "validation");
  }
  EXPECT_EQ(calls, 0);
}

TEST(Messages, PageAndMessageRecords) {
  apirecords::ClientMessage m;
  m.ID = "m1";
  m.Title = "Hi";
  m.ActionURL = "javascript:alert(1)";  // passed on as given; the opener decides
  m.CTA = apirecords::ClientMessageCTA{"Open", "https://x.test", ""};
  apirecords::ClientMessagesPageResponse page;
  page.Items = {m};
  page.NextCursor = "c2";
  page.UnreadCount = 4;
  // The empty deeplink is left out of the text, while isRead is written even when false. The
  // button's own address does not appear in the record either.
  EXPECT_EQ(json::EncodeText(notificationsOutput(page)),
            R"x({"messages":[{"id":"m1","title":"Hi","actionUrl":"javascript:alert(1)","isRead":false,"ctaLabel":"Open"}],)x"
            R"("nextCursor":"c2","unreadCount":4})");
  // "messages" wins over "items" when it has entries; neither gives a list.
  apirecords::ClientMessage other = m;
  other.ID = "m2";
  // Items still holds m1 at this point, so seeing m2 proves the choice between the two lists and
  // not just the reading of one.
  page.Messages = {other};
  EXPECT_EQ(notificationsOutput(page).Messages.at(0).ID, "m2");
  EXPECT_EQ(json::EncodeText(notificationsOutput({})), R"({"messages":[],"unreadCount":0})");
  m.IsRead = true;
  m.CTA->Deeplink = "zelmar://plans";
  EXPECT_TRUE(notificationOutput(m).IsRead);
  EXPECT_EQ(notificationOutput(m).CTADeeplink, "zelmar://plans");
  // An answer without an unread count is shown as 0, so the page always finds a number there.
  EXPECT_EQ(json::EncodeText(notificationActionOutput({"ok", std::nullopt})), R"({"message":"ok","unreadCount":0})");
}

// A message's action address reaches the page as given; the one opener
// only opens https addresses and the captive-portal probe address exactly.
TEST(Messages, ActionAddressesOpenOnlyAsHTTPS) {
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://zelmar.test/offer", true},
      {"HTTPS://zelmar.test/offer", true},
      {"http://www.msftconnecttest.com/connecttest.txt", true},
      {"http://www.msftconnecttest.com/connecttest.txt?x=1", false},
      {"http://zelmar.test/offer", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"zelmar://plans", false},  // handled inside the client, never by the browser
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    apirecords::ClientMessage m;
    m.ActionURL = c.url;
    EXPECT_EQ(notificationOutput(m).ActionURL, c.url);
    // checkExternalURL returns an error for an address it refuses, so an empty error means that it
    // opens. The scheme is compared without regard to case, but the probe address must match in
    // full: an added query is enough to refuse it.
    EXPECT_EQ(!checkExternalURL(c.url), c.opens);
  }
}

TEST(Codes, RedemptionAndReferralRecords) {
  struct Case {
    const char* name;
    std::optional<apirecords::EntitlementSnapshot> ent;
    std::string grantPlan, grantEnds;
    std::string plan, expires;
  } cases[] = {
      {"entitlement first", apirecords::EntitlementSnapshot{" Premium ", "2027-01-01T00:00:00Z", true}, "Promo", "2026-02-01",
       "Premium", "2027-01-01T00:00:00Z"},
      {"entitlement without plan", apirecords::EntitlementSnapshot{"", "", std::nullopt}, "Promo", "2026-02-01", "Promo",
       "2026-02-01"},
      {"nothing", std::nullopt, "", "", "", ""},
  };
  // The entitlement comes first and the promo grant fills in where it has nothing. Blanks are
  // trimmed, so " Premium " is shown as Premium; when neither source has a value the texts are
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apirecords::PromoRedeemResponse r;
    r.Entitlement = c.ent;
    r.Promo.PlanName = c.grantPlan;
    r.Promo.EffectiveEndsAt = c.grantEnds;
    EXPECT_EQ(entitlementPlanName(r), c.plan);
    EXPECT_EQ(entitlementExpiresAt(r), c.expires);
  }
  apirecords::ReferralStatusResponse r;
  r.ReferralCode = "ADA";
  r.ReferralLink = "  https://r.test/ADA ";
  // The first milestone has no status and no claimable value. It comes out without a status but
  // with claimable false, so an unknown state is not offered for claiming.
  r.Milestones = {{3, 7, "", std::nullopt}, {5, 30, "claimable", true}};
  EXPECT_EQ(json::EncodeText(referralStatusOutput(r)),
            R"({"referralCode":"ADA","referralLink":"https://r.test/ADA","completedReferralCount":0,)"
            R"("pendingReferralCount":0,"canBindReferral":false,"hasBoundReferral":false,"milestones":[)"
            R"({"count":3,"rewardDays":7,"claimable":false},{"count":5,"rewardDays":30,"status":"claimable",)"
            R"("claimable":true}],"totalEarnedDays":0})");
  EXPECT_EQ(json::EncodeText(referralStatusOutput({})).find(R"("milestones":[])") != std::string::npos, true);

  // Local refusals and the flag, without any request.
  int calls = 0;
  CodesOptions o;
  o.authed = [&](const base::Context&, const auth::EndpointClass&, const std::function<base::Error(const base::Context&)>&) {
    calls++;
    return base::Error();
  };
  // With the flag off, the status is refused before any request. The two code checks above it do
  // not depend on the flag, since blank input is refused for its own reason.
  o.referralEnabled = [] { return false; };
  Codes codes(o);
  EXPECT_EQ(AsAppError(codes.RedeemCode(base::Background(), "  ").error())->Message, "code is required");
  EXPECT_EQ(AsAppError(codes.BindReferralCode(base::Background(), "\t").error())->Message, "referral code is required");
  auto status = codes.GetReferralStatus(base::Background());
  ASSERT_FALSE(status);
  EXPECT_EQ(AsAppError(status.error())->Kind, "not_implemented");
  EXPECT_EQ(AsAppError(status.error())->Message, "referral is not enabled");
  EXPECT_EQ(calls, 0);
}

// A rule is kept only if a domain, address, port or network is left after cleaning; an outbound
// tag alone matches nothing and the rule is dropped. A blank type becomes "field", and a tag that
// is blank or unknown becomes "proxy".
TEST(RoutingRules, InputNormalisesAndDropsEmptyRules) {
  struct Case {
    const char* name;
    RoutingRuleOutput in;
    bool kept;
    // The rule expected after cleaning. For dropped rules it is empty and not compared. Tags are
    // compared with their case, so "Direct" ends as proxy, whereas networks are lowered first. The
    // network list is not trimmed inside: "tcp, udp" is not recognised and becomes empty, and that
    // rule survives by its address range.
    routing::Rule want;
  } cases[] = {
      {"only an outbound tag", {"field", {}, {}, "", "", "direct"}, false, {}},
      {"blank entries only", {"", {" ", ""}, {"\t"}, " ", "", "block"}, false, {}},
      {"network alone", {"", {}, {}, "", " TCP ", ""}, true, {"field", {}, {}, "", "tcp", "proxy"}},
      {"Direct in capitals", {" field ", {" a.test ", ""}, {}, "", "", "Direct"}, true,
       {"field", {"a.test"}, {}, "", "", "proxy"}},
      {"network with a blank after the comma", {"x", {}, {"10.0.0.0/8"}, "", "tcp, udp", " block "}, true,
       {"x", {}, {"10.0.0.0/8"}, "", "", "block"}},
      {"port and both networks", {"", {}, {}, " 443 ", "TCP,UDP", "direct"}, true,
       {"field", {}, {}, "443", "tcp,udp", "direct"}},
      {"unknown network dropped, port kept", {"", {}, {}, "80", "quic", "proxy"}, true,
       {"field", {}, {}, "80", "", "proxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = routingRulesInput({c.in});
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(out[0], c.want);
    }
  }
  EXPECT_EQ(json::EncodeText(routingRulesOutput({})), "[]");
  EXPECT_EQ(json::EncodeText(routingRulesOutput({{"field", {"a.test"}, {}, "", "", "direct"}})),
            R"([{"type":"field","domain":["a.test"],"outboundTag":"direct"}])");
  routing::Template t;
  t.ID = "bypass-cn";
  t.Name = "Bypass";
  t.DisplayFromCache = true;
  // The template has a rule, yet the expected text has none: this record describes a template
  // without its rules. Unlike in rules, empty texts are written out here.
  t.Rules = {{"field", {"a"}, {}, "", "", "direct"}};
  EXPECT_EQ(json::EncodeText(routingTemplateOutput(t)),
            R"({"displayFromCache":true,"id":"bypass-cn","name":"Bypass","description":"","icon":"","defaultOutbound":""})");
}

TEST(GeoData, BaseAddressesFollowTheChannel) {
  RoutingDeskOptions o;
  // Only an address that ends in exactly "/api/v1/" is cut down to its root. The second one lacks
  // the final slash and is passed on unchanged, which the expected lists below rely on.
  o.apiBaseURLs = [] {
    return std::vector<std::string>{"https://api-a.test/api/v1/", "https://api-b.test/api/v1", "https://a.test/api/v1/"};
  };
  // The first address is trimmed before use; the second is blank and must not produce an entry in
  // the map of explicit addresses.
  o.geoAssetURLs = [] { return apirecords::GeoAssetURLs{" https://geo.test/ip.dat ", "  "}; };
  ::setenv("TAVRO_API_BASE_URL", " https://dev.test/ ", 1);
  // On this channel the address from the environment goes ahead of the configured ones. It is
  // trimmed but keeps its final slash.
  o.channel = "dev";
  EXPECT_EQ(RoutingDesk(o).geoAssetBaseURLs(),
            (std::vector<std::string>{"https://dev.test/", "https://api-a.test", "https://api-b.test/api/v1",
                                      "https://a.test"}));
  // The variable is still set here, so its absence from the result shows that a release build
  // ignores it. A new desk is made from the options each time to pick up the changed channel.
  o.channel = "release";
  EXPECT_EQ(RoutingDesk(o).geoAssetBaseURLs(),
            (std::vector<std::string>{"https://api-a.test", "https://api-b.test/api/v1", "https://a.test"}));
  ::unsetenv("TAVRO_API_BASE_URL");
  EXPECT_EQ(RoutingDesk(o).geoAssetExplicitURLs(),
            (std::map<std::string, std::string>{{"geoip.dat", "https://geo.test/ip.dat"}}));
}

}  // namespace
}  // namespace tavro::desktop
