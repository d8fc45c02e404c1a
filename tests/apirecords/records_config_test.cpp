// Codec behaviour of the remote-configuration, commerce, engagement and
// routing-template records, and of the two forms of the traffic-state reply.
#include "apirecords/records_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "apirecords/records_account.h"
#include "apirecords/records_commerce.h"
#include "apirecords/fixtures.h"

namespace tavro::apirecords {
namespace {

// Decodes text that is expected to be valid and returns the value directly. It uses EXPECT because
// GoogleTest's ASSERT macros return without a value and do not compile in a function like this.
// After a failure the caller goes on with a default T, so later expectations may fail as a
// consequence.
template <class T>
T mustDecode(std::string_view text) {
  auto r = json::DecodeText<T>(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text()) << " in " << text;
  return r ? *r : T{};
}

// The top level of this record is lenient: a member that does not fit is left at its default and
// the rest is still read. The fixture mixes bad and good members to show both. It is found through
// an environment variable, so without it the body is empty and this test fails.
TEST(AppConfig, FixtureDropsOnlyTheMembersThatDoNotFit) {
  auto c = mustDecode<AppConfigResponse>(test::ApiFixture("app_config.json"));
  EXPECT_FALSE(c.ForceUpdate) << "a string does not fit an optional bool";
  EXPECT_TRUE(c.AppVersions.empty()) << "a nested member of the wrong type drops the whole member";
  EXPECT_TRUE(c.APIDomains.empty()) << "a fractional priority drops the list";
  EXPECT_FALSE(c.DiagnosticsVerboseUntil) << "not an RFC 3339 time";
  EXPECT_EQ(c.MaintenanceMode, true);
  EXPECT_EQ(c.MaintenanceMessage, "Back soon");
  EXPECT_EQ(c.LatestAppVersion, "1.2.0");
  // Stops here if either optional is empty, because the lines below dereference both.
  ASSERT_TRUE(c.EffectiveAppVersion && c.EffectiveAppVersion->DirectDownload);
  EXPECT_EQ(c.EffectiveAppVersion->DirectDownload->SizeBytes, 48211200);
  EXPECT_EQ(c.EffectiveAppVersion->UpdateMessageI18n.at("tr"), "Yeni sürüm hazır");
  EXPECT_EQ(c.ProductAppVersions.at("tavro").at("windows").LatestVersion, "1.2.1");
  ASSERT_TRUE(c.FeatureFlags);
  // The count includes the flag whose value is null; such a flag is kept as an entry and not
  // treated as missing.
  ASSERT_EQ(c.FeatureFlags->size(), 4u);
  EXPECT_EQ(c.FeatureFlags->at("probe_budget_ms"), json::Value(2500));
  EXPECT_TRUE(c.FeatureFlags->at("off").is_null());
  ASSERT_TRUE(c.ClientReporting);
  EXPECT_EQ(c.ClientReporting->AnalyticsSample.at("paywall"), 0.25);
  // This overload takes the optional member itself, so callers need not check whether monetization
  // was sent.
  EXPECT_EQ(PaywallVariant(c.Monetization), "b");
  ASSERT_TRUE(c.ProbeTargets && c.ProbeTargets->TCP && c.ProbeTargets->DNS);
  EXPECT_EQ(c.ProbeTargets->TCP->TimeoutMs, 1500);
  EXPECT_EQ(c.ProbeTargets->DNS->Server, "1.1.1.1");
  ASSERT_TRUE(c.DiagnosticsRequest && c.DiagnosticsRequest->VerboseUntil);
  // Half a second is printed as .5 without padding zeros, and the time below, having no fraction,
  // prints none.
  EXPECT_EQ(base::FormatRFC3339Nano(*c.DiagnosticsRequest->VerboseUntil), "2026-12-31T12:00:00.5Z");
  EXPECT_EQ(base::FormatRFC3339Nano(c.DiagnosticsRequest->ExpiresAt), "2027-01-02T00:00:00Z");
}

// Builds arrays inside arrays, so nested(2) gives [[]].
std::string nested(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Covers what fails the whole body, as opposed to a single member: a top level that is neither an
// object nor null, and nesting that is too deep.
TEST(AppConfig, BodyShapesAndTopLevelNames) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    // Left null in rows that must fail, as there is no value to look at.
    std::function<void(const AppConfigResponse&)> check = nullptr;
  };
  // The depth rows count the enclosing objects too: 998 arrays inside two objects make 1000
  // levels, which must pass, while 200000 must be refused with an error and not exhaust the stack.
  const Case cases[] = {
      {"array fails", "[1]", false},
      {"string fails", R"("config")", false},
      {"null is empty", "null", true, [](const AppConfigResponse& c) { EXPECT_EQ(json::EncodeText(c), "{}"); }},
      {"edge case from the service", R"({"force_update":"yes","maintenance_mode":true})", true,
       [](const AppConfigResponse& c) {
         EXPECT_FALSE(c.ForceUpdate);
         EXPECT_EQ(c.MaintenanceMode, true);
       }},
      {"top level is exact", R"({"Maintenance_Mode":true,"LATEST_APP_VERSION":"9"})", true,
       [](const AppConfigResponse& c) {
         // Top-level names must match exactly, so both members count as unknown and their fields
         // keep the defaults. Inside a member the letter case is ignored, as the next row shows.
         EXPECT_FALSE(c.MaintenanceMode);
         EXPECT_TRUE(c.LatestAppVersion.empty());
       }},
      {"nested names fold case", R"({"app_version":{"Latest_Version":"2.0"}})", true,
       [](const AppConfigResponse& c) {
         ASSERT_TRUE(c.AppVersion);
         EXPECT_EQ(c.AppVersion->LatestVersion, "2.0");
       }},
      {"null member gives zero", R"({"monetization":null,"force_update":null})", true,
       [](const AppConfigResponse& c) {
         EXPECT_FALSE(c.Monetization);
         EXPECT_FALSE(c.ForceUpdate);
       }},
      {"out-of-range integer drops its member", R"({"client_reporting":{"policy_version":1e19},"min_app_version":"1"})",
       true,
       [](const AppConfigResponse& c) {
         // 1e19 is above the int64 maximum of about 9.22e18. The error drops the whole
         // client_reporting member, not just policy_version, and its neighbour min_app_version is
         // still read.
         EXPECT_FALSE(c.ClientReporting);
         EXPECT_EQ(c.MinAppVersion, "1");
       }},
      {"feature flags must be an object", R"({"feature_flags":[true],"update_url":"https://u.example"})", true,
       [](const AppConfigResponse& c) {
         EXPECT_FALSE(c.FeatureFlags);
         EXPECT_EQ(c.UpdateURL, "https://u.example");
       }},
      {"invalid utf-8", "{\"update_message\":\"x\xfe\"}", true,
       [](const AppConfigResponse& c) { EXPECT_EQ(c.UpdateMessage, "x\xEF\xBF\xBD"); }},
      {"raw flag nested 1000 levels", R"({"feature_flags":{"x":)" + nested(998) + "}}", true,
       [](const AppConfigResponse& c) { ASSERT_TRUE(c.FeatureFlags && c.FeatureFlags->count("x")); }},
      {"raw flag nested deeper fails the body", R"({"feature_flags":{"x":)" + nested(200000) + "}}", false},
      {"paywall nested deeper fails the body", R"({"monetization":{"paywall":)" + nested(200000) + "}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::DecodeText<AppConfigResponse>(c.body);
    // EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(r.has_value(), c.ok);
    if (r && c.check) c.check(*r);
  }
}

// Decoding into a used object must not merge: members absent from the new document return to their
// defaults, so no setting from an earlier configuration survives.
TEST(AppConfig, DecodingReplacesTheDestination) {
  AppConfigResponse c;
  c.MaintenanceMode = true;
  c.LatestAppVersion = "old";
  c.FeatureFlags = std::map<std::string, json::Value>{{"x", true}};
  auto v = json::Parse(R"({"min_app_version":"1.0"})");
  ASSERT_TRUE(v);
  // DecodeValue returns an error that tests false on success, hence ASSERT_FALSE, unlike the
  // result of Parse just above.
  ASSERT_FALSE(json::DecodeValue(*v, c));
  EXPECT_FALSE(c.MaintenanceMode);
  EXPECT_TRUE(c.LatestAppVersion.empty());
  EXPECT_FALSE(c.FeatureFlags);
  EXPECT_EQ(c.MinAppVersion, "1.0");
}

// Fields are set in a different order from the expected text, which shows that output follows the
// record's declaration. A set optional is written even when false, and so are an empty paywall
// object and a priority of 0, while the domain's empty second field is omitted.
TEST(AppConfig, EncodesInDeclaredOrder) {
  AppConfigResponse c;
  c.DiagnosticsVerboseUntil = base::Time::FromUnix(0);
  c.MaintenanceMode = false;
  c.Monetization = MonetizationConfig{"t1", json::Value::object()};
  c.APIDomains.push_back(APIDomain{"https://a.example", "", 0});
  EXPECT_EQ(json::EncodeText(c), R"({"monetization":{"region_tier":"t1","paywall":{}},"maintenance_mode":false,)"
                                 R"("api_domains":[{"url":"https://a.example","priority":0}],)"
                                 R"("diagnostics_verbose_until":"1970-01-01T00:00:00Z"})");
}

// The variant is trimmed and its name matched in any letter case. A paywall that is not an object,
// or a variant that is not a string, gives an empty text instead of an error.
TEST(Monetization, PaywallVariant) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"paywall":{"variant":" b "}})", "b"},
      {R"({"paywall":{"Variant":"c"}})", "c"},
      {R"({"paywall":[1]})", ""},
      {R"({"paywall":{"variant":3}})", ""},
      {R"({"paywall":"b"})", ""},
      {R"({"paywall":null})", ""},
      {R"({})", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(mustDecode<MonetizationConfig>(text).PaywallVariant(), want) << text;
  // With no monetization at all the answer is the same empty text.
  EXPECT_EQ(PaywallVariant(std::nullopt), "");
}

// The state may come inside traffic_state or as the body itself, and both must decode to the same
// record. Comparing the encoded text checks every written member at once.
TEST(TrafficStateReply, BothForms) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string want;  // the decoded state, encoded
  };
  // Shared by the wrapped and bare rows, which proves the forms equal. The two flags are missing
  // from those inputs and appear here as false.
  const std::string full =
      R"({"is_unlimited":false,"is_exhausted":false,"traffic_used":5,"traffic_limit":10,"traffic_remaining":5,)"
      R"("network_access":{"allowed":true,"mode":"free"}})";
  // In the wrapped form an outer network_access is used only if the state has none of its own. If
  // null, it attaches an empty object; if malformed, it is ignored. A malformed state is an error
  // in either form, so 1.5 for traffic_used fails. The wrapper's name is exact, so Traffic_State
  // is an unknown member and leaves an empty state.
  const Case cases[] = {
      {"wrapped",
       R"({"traffic_state":{"traffic_used":5,"traffic_limit":10,"traffic_remaining":5},)"
       R"("network_access":{"allowed":true,"mode":"free"}})",
       true, full},
      {"bare",
       R"({"traffic_used":5,"traffic_limit":10,"traffic_remaining":5,"network_access":{"allowed":true,"mode":"free"}})",
       true, full},
      {"null wrapper reads the bare form", R"({"traffic_state":null,"is_unlimited":true})", true,
       R"({"is_unlimited":true,"is_exhausted":false,"traffic_used":0,"traffic_limit":0,"traffic_remaining":0})"},
      {"own network access wins",
       R"({"traffic_state":{"network_access":{"mode":"own"}},"network_access":{"mode":"outer"}})", true,
       R"({"is_unlimited":false,"is_exhausted":false,"traffic_used":0,"traffic_limit":0,"traffic_remaining":0,)"
       R"("network_access":{"mode":"own"}})"},
      {"null network access attaches an empty one", R"({"traffic_state":{"is_exhausted":true},"network_access":null})",
       true,
       R"({"is_unlimited":false,"is_exhausted":true,"traffic_used":0,"traffic_limit":0,"traffic_remaining":0,)"
       R"("network_access":{}})"},
      {"bad network access is ignored", R"({"traffic_state":{"is_exhausted":true},"network_access":{"allowed":1}})",
       true, R"({"is_unlimited":false,"is_exhausted":true,"traffic_used":0,"traffic_limit":0,"traffic_remaining":0})"},
      {"bad wrapped state fails", R"({"traffic_state":{"traffic_used":1.5}})", false, ""},
      {"bad bare state fails", R"({"traffic_used":"5"})", false, ""},
      {"wrapper name is exact", R"({"Traffic_State":{"is_unlimited":true}})", true,
       R"({"is_unlimited":false,"is_exhausted":false,"traffic_used":0,"traffic_limit":0,"traffic_remaining":0})"},
      {"array fails", "[]", false, ""},
      {"blank body is the empty state", "  ", true,
       R"({"is_unlimited":false,"is_exhausted":false,"traffic_used":0,"traffic_limit":0,"traffic_remaining":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeTrafficStateReplyText(c.body);
    // The assertion ends the whole test at the first row with the wrong outcome, and prints the
    // decode error if there is one.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_EQ(json::EncodeText(*r), c.want);
    }
  }
}

// Holding the decoder as a std::function hides the record type, so rows for different records fit
// in one table. The unnamed namespace keeps this type separate from the DecodeCase of the error
// tests.
struct DecodeCase {
  const char* name;
  std::function<bool(std::string_view)> decodes;
  std::string text;
  bool ok;
};

// Reports only whether the text decodes as T and discards the value. Each instantiation has a
// plain signature that converts to the table's function type.
template <class T>
bool decodes(std::string_view text) {
  return json::DecodeText<T>(text).has_value();
}

// Unlike the top level of AppConfigResponse, these records are strict: one wrong type fails the
// whole decode, even deep in a list, as with the text "1" for interval_count in the second plan.
// Unknown members are still accepted. An integer fits a float field, but 30.5 does not fit an
// integer one, and 2^64 is out of range.
TEST(CommerceRecords, DecodeRules) {
  const DecodeCase cases[] = {
      {"plan names fold case", decodes<ClientPlansResponse>, R"({"Plans":[{"ID":"p","PRICE":4.99}]})", true},
      {"float into int", decodes<ClientPlan>, R"({"duration_days":30.5})", false},
      {"integer into float", decodes<ClientPlan>, R"({"price":5})", true},
      {"string price", decodes<ClientPlan>, R"({"price":"4.99"})", false},
      {"out of range", decodes<StripeCheckoutOption>, R"({"unit_amount":18446744073709551616})", false},
      {"nested option wrong type fails the plans", decodes<ClientPlansResponse>,
       R"({"plans":[{"id":"a"},{"id":"b","stripe_checkout_options":[{"interval_count":"1"}]}]})", false},
      {"message cta", decodes<ClientMessagesPageResponse>,
       R"({"items":[{"id":"m","title":"t","cta":{"label":"Go","url":"https://x"}}],"unread_count":1})", true},
      {"message is_read wrong type", decodes<ClientMessage>, R"({"is_read":"no"})", false},
      {"empty accepts any object", decodes<EmptyResponse>, R"({"ok":true,"nested":{"a":[1]}})", true},
      {"empty refuses an array", decodes<EmptyResponse>, "[]", false},
      {"empty accepts null", decodes<EmptyResponse>, "null", true},
      {"referral link null", decodes<ReferralStatusResponse>, R"({"referral_link":null})", true},
      {"referral link number", decodes<ReferralStatusResponse>, R"({"referral_link":5})", false},
      {"promo grant must be an object", decodes<PromoRedeemResponse>, R"({"promo":"x"})", false},
      {"rule domain list of texts", decodes<XrayRuleDTO>, R"({"domain":["a",1]})", false},
      {"rule port is text", decodes<XrayRuleDTO>, R"({"port":443})", false},
      {"template unknown members", decodes<RoutingTemplatesResponse>,
       R"({"templates":[{"id":"t","rules":[{"type":"field","outbound_tag":"direct"}],"v2":{}}],"etag":"x"})", true},
      {"diagnostics time", decodes<DiagnosticsRequest>, R"({"id":"d","expires_at":"2026-01-01T00:00:00+02:00"})", true},
      {"diagnostics bad time", decodes<DiagnosticsRequest>, R"({"expires_at":"2026-01-01"})", false},
      {"diagnostics time number", decodes<DiagnosticsRequest>, R"({"verbose_until":1767225600})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decodes(c.text), c.ok) << c.name;
}

// The page has two list members, messages and items, and decoding neither merges them nor copies
// one into the other. Code that reads a page has to pick the list itself.
TEST(CommerceRecords, MessagesPageKeepsBothLists) {
  auto page = mustDecode<ClientMessagesPageResponse>(
      R"({"messages":[],"items":[{"id":"1","title":"Hello","is_read":false}],"next_cursor":"c2"})");
  EXPECT_TRUE(page.Messages.empty());
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].IsRead, false);
  EXPECT_EQ(page.NextCursor, "c2");
}

// Pins which members are written when empty. A default plan writes all of its listed zeros,
// whereas a rule leaves out its empty lists and texts, so only type, domain and outbound_tag
// remain.
TEST(CommerceRecords, EncodeOrderAndOmission) {
  RoutingTemplateDTO t;
  t.ID = "streaming";
  // The values are matched by position, so reordering the fields of XrayRuleDTO would change what
  // this rule means.
  t.Rules.push_back(XrayRuleDTO{"field", {"geosite:netflix"}, {}, "", "", "proxy"});
  DiagnosticsRequest d;
  d.ID = "d1";
  d.Status = "accepted";
  // An unset expires_at is still written, as the zero time in year 1, while verbose_until is
  // omitted. In the referral row the link is present but empty and so is written, yet the empty
  // first text and the zero counts are left out.
  const std::pair<std::string, std::string> cases[] = {
      {json::EncodeText(ClientPlan{}),
       R"({"id":"","name":"","traffic_limit":0,"speed_limit":0,"duration":0,"duration_days":0,"price":0.0,)"
       R"("currency":"","device_limit":0,"is_active":false,"sort_order":0,"popular":false})"},
      {json::EncodeText(t),
       R"({"id":"streaming","name":"","description":"","icon":"",)"
       R"("rules":[{"type":"field","domain":["geosite:netflix"],"outbound_tag":"proxy"}],"default_outbound":""})"},
      {json::EncodeText(d), R"({"id":"d1","status":"accepted","expires_at":"0001-01-01T00:00:00Z"})"},
      {json::EncodeText(DirectDownload{}), R"({"version":"","url":"","sha256":"","size_bytes":0})"},
      {json::EncodeText(PromoRedeemResponse{}), R"({"promo":{}})"},
      {json::EncodeText(StripeCreateSessionResponse{}), R"({"url":""})"},
      {json::EncodeText(ReferralStatusResponse{"", std::string(), 0, 0, false}),
       R"({"referral_link":"","can_bind_referral":false})"},
      {json::EncodeText(EmptyResponse{}), "{}"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tavro::apirecords
