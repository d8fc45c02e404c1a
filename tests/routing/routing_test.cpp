// Routing sections per mode, template selection and merging, and the LAN
// policy.
#include "routing/routing.h"

#include <gtest/gtest.h>

namespace tavro::routing {
namespace {

const std::vector<std::string> kHosts = {"api.example.com", "backup.example.net", "cdn.example.org"};
// All hosts share one rule, in the order given, each with the "domain:" prefix.
const char* kControl =
    R"({"domain":["domain:api.example.com","domain:backup.example.net","domain:cdn.example.org"],"outboundTag":"direct","type":"field"})";
// Thirteen ranges in one rule. ApplyLANPolicy uses the same ranges but splits them, with the two
// loopback ranges in a rule of their own and eleven in another.
const char* kLANAll =
    R"({"ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8","169.254.0.0/16","100.64.0.0/10","224.0.0.0/4","255.255.255.255/32","::1/128","fc00::/7","fd00::/8","fe80::/10","ff00::/8"],"outboundTag":"direct","type":"field"})";

// The rules as text, so that a comparison covers their order as well. Object members are dumped in
// alphabetical order, and the expected texts in this file are written that way.
std::string Rules(const Section& s) {
  return s.at("rules").dump();
}

struct ModeCase {
  // Becomes part of the test name, for which GoogleTest accepts only letters, digits and
  // underscores, and each name once.
  const char* name;
  ConfigBuilder builder;
  std::string rules;  // the expected "rules" list
};

class ModeTable : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTable, BuildsSection) {
  const auto& c = GetParam();
  Section s = c.builder.Build();
  EXPECT_EQ(s.at("domainStrategy"), "IPIfNonMatch");
  // The strategy and the rules, and no other member, in every mode.
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(Rules(s), c.rules);
}

// Its rule blocks geosite:ads, which no built-in text here contains, so the output shows whether
// this template was used. The default outbound varies because it decides the closing catch-all
// rule.
Template Custom(std::string id, std::string defaultOutbound) {
  Template t;
  t.ID = std::move(id);
  t.DefaultOutbound = std::move(defaultOutbound);
  t.Rules = {Rule{.Type = "field", .Domain = {"geosite:ads"}, .OutboundTag = "block"}};
  return t;
}

// Rules are matched from the top, so the control-plane hosts have to come before the catch-all
// that sends everything to the proxy.
const std::string kGlobal =
    std::string("[") + kControl + R"(,{"network":"tcp,udp","outboundTag":"proxy","type":"field"}])";
// The two rules of the built-in bypass-cn, without list brackets, to be joined into a longer list.
const std::string kCNRules =
    R"({"domain":["geosite:cn"],"outboundTag":"direct","type":"field"},{"ip":["geoip:cn","geoip:private"],"outboundTag":"direct","type":"field"})";

// Mode texts are matched exactly, so "Rules" and " direct" count as global. Direct mode needs no
// control-plane rule, as everything goes direct anyway. Rules mode builds a fixed order:
// control-plane hosts, user rules, template rules, local ranges, then a catch-all to the
// template's default outbound, or to the proxy if that is empty. An empty user rule is passed
// through unfiltered. A selection that matches nothing falls back to bypass-cn, and a supplied
// template with that ID wins over the built-in one.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTable,
    ::testing::Values(
        ModeCase{"global", ConfigBuilder{.Mode = ModeValue::FromText("global"), .ControlPlaneHosts = kHosts}, kGlobal},
        ModeCase{"empty_mode_is_global", ConfigBuilder{.ControlPlaneHosts = kHosts}, kGlobal},
        ModeCase{"capital_rules_is_global",
                 ConfigBuilder{.Mode = ModeValue::FromText("Rules"), .ControlPlaneHosts = kHosts}, kGlobal},
        ModeCase{"padded_direct_is_global",
                 ConfigBuilder{.Mode = ModeValue::FromText(" direct"), .ControlPlaneHosts = kHosts}, kGlobal},
        ModeCase{"global_without_hosts", ConfigBuilder{.Mode = ModeValue::FromText("global")},
                 R"([{"network":"tcp,udp","outboundTag":"proxy","type":"field"}])"},
        ModeCase{"direct", ConfigBuilder{.Mode = ModeValue::FromText("direct"), .ControlPlaneHosts = kHosts},
                 R"([{"network":"tcp,udp","outboundTag":"direct","type":"field"}])"},
        ModeCase{"rules_unmatched_selection_falls_back_to_builtin",
                 ConfigBuilder{
                     .Mode = ModeValue::FromText("rules"), .SelectedTemplateID = "gone", .ControlPlaneHosts = kHosts},
                 std::string("[") + kControl + "," + kCNRules + "," + kLANAll +
                     R"(,{"network":"tcp,udp","outboundTag":"proxy","type":"field"}])"},
        ModeCase{"rules_user_rules_before_template",
                 ConfigBuilder{.Mode = ModeValue::FromText("rules"),
                               .UserRules = {Rule{.Type = "field",
                                                  .IP = {"203.0.113.0/24"},
                                                  .Port = "443",
                                                  .Network = "tcp",
                                                  .OutboundTag = "direct"},
                                             Rule{}},
                               .Templates = {Custom("ads", "direct")},
                               .SelectedTemplateID = "ads",
                               .ControlPlaneHosts = kHosts},
                 std::string("[") + kControl +
                     R"(,{"ip":["203.0.113.0/24"],"network":"tcp","outboundTag":"direct","port":"443","type":"field"})"
                     R"(,{"outboundTag":"","type":""})"
                     R"(,{"domain":["geosite:ads"],"outboundTag":"block","type":"field"},)" +
                     kLANAll + R"(,{"network":"tcp,udp","outboundTag":"direct","type":"field"}])"},
        ModeCase{
            "rules_empty_default_outbound_is_proxy",
            ConfigBuilder{
                .Mode = ModeValue::FromText("rules"), .Templates = {Custom("ads", "")}, .SelectedTemplateID = "ads"},
            std::string(R"([{"domain":["geosite:ads"],"outboundTag":"block","type":"field"},)") + kLANAll +
                R"(,{"network":"tcp,udp","outboundTag":"proxy","type":"field"}])"},
        ModeCase{"rules_own_bypass_cn_replaces_builtin",
                 ConfigBuilder{.Mode = ModeValue::FromText("rules"),
                               .Templates = {Custom("bypass-cn", "block")},
                               .SelectedTemplateID = "x"},
                 std::string(R"([{"domain":["geosite:ads"],"outboundTag":"block","type":"field"},)") + kLANAll +
                     R"(,{"network":"tcp,udp","outboundTag":"block","type":"field"}])"}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST(MergeTemplates, BuiltinsFirstUnlessReplaced) {
  auto ids = [](const std::vector<Template>& l) {
    std::string s;
    for (const auto& t : l) s += t.ID + ";";
    return s;
  };
  EXPECT_EQ(ids(MergeTemplates({})), "bypass-cn;builtin.smart-routing;");
  // A supplied bypass-cn removes the built-in one from the front and keeps its own place in the
  // supplied list. Supplied templates are not compared with each other, so both x entries stay.
  EXPECT_EQ(ids(MergeTemplates({Custom("bypass-cn", ""), Custom("x", ""), Custom("x", "")})),
            "builtin.smart-routing;bypass-cn;x;x;");
  auto merged = MergeTemplates({Custom("bypass-cn", "block")});
  // Index 0 is the remaining built-in template, so the replacement comes second.
  EXPECT_EQ(merged[1].DefaultOutbound, "block");
}

TEST(FromRemoteTemplates, FieldForField) {
  RemoteTemplate r;
  r.DisplayName = "Ads";
  r.Recommended = true;
  r.DisplayLocale = "tr";
  r.ID = "ads";
  r.Name = "n";
  r.Description = "d";
  r.Icon = "i";
  r.DefaultOutbound = "";
  r.Rules = {RemoteRule{.Type = "field", .Domain = {"geosite:ads"}, .Port = "80", .OutboundTag = "block"}};
  auto got = FromRemoteTemplates({r});
  ASSERT_EQ(got.size(), 1u);
  // An empty default outbound is still written, while empty members of a rule, such as its ip
  // list, are left out.
  EXPECT_EQ(json::EncodeText(got[0]),
            R"({"displayName":"Ads","recommended":true,"displayLocale":"tr","id":"ads","name":"n","description":"d",)"
            R"("icon":"i","rules":[{"type":"field","domain":["geosite:ads"],"port":"80","outboundTag":"block"}],)"
            R"("defaultOutbound":""})");
  // Checked apart because the encoded text does not contain this flag.
  EXPECT_FALSE(got[0].DisplayFromCache);
}

TEST(ApplyLANPolicy, AbsentLeavesSectionAlone) {
  Section s = ConfigBuilder{.Mode = ModeValue::FromText("direct")}.Build();
  // With no policy value the search domain and hosts are ignored as well, and a section with a
  // malformed rules member comes back untouched.
  EXPECT_EQ(ApplyLANPolicy(s, std::nullopt, {"corp"}, kHosts), s);
  Section odd = Section::object();
  odd["rules"] = "x";
  EXPECT_EQ(ApplyLANPolicy(odd, std::nullopt, {}, kHosts), odd);
}

TEST(ApplyLANPolicy, FourRulesInFront) {
  struct Row {
    // Decides where private ranges and local domains go: direct if allowed, otherwise to the
    // proxy. The control-plane hosts and loopback go direct in both rows.
    bool allow;
    // Empty entries are skipped and the others keep their letter case, so only Corp.Example joins
    // the three fixed domains.
    std::vector<std::string> search;
    const char* localOutbound;
    const char* domains;
  } rows[] = {
      {true, {}, "direct", R"(["domain:local","domain:lan","domain:home.arpa"])"},
      {false,
       {"", "Corp.Example", ""},
       "proxy",
       R"(["domain:local","domain:lan","domain:home.arpa","domain:Corp.Example"])"},
  };
  for (const auto& r : rows) {
    Section s = ConfigBuilder{.Mode = ModeValue::FromText("direct")}.Build();
    Section out = ApplyLANPolicy(s, r.allow, r.search, kHosts);
    // The order matters as the first match wins: the control-plane and loopback rules stand before
    // the private ranges and local domains, and all four before the rules already present.
    const std::string want =
        R"([{"domain":["domain:api.example.com","domain:backup.example.net","domain:cdn.example.org"],"outboundTag":"direct","ruleTag":"tavro-lan-control","type":"field"},)"
        R"({"ip":["127.0.0.0/8","::1/128"],"outboundTag":"direct","ruleTag":"tavro-lan-loopback","type":"field"},)"
        R"({"ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","169.254.0.0/16","100.64.0.0/10","224.0.0.0/4","255.255.255.255/32","fc00::/7","fd00::/8","fe80::/10","ff00::/8"],"outboundTag":")" +
        std::string(r.localOutbound) + R"(","ruleTag":"tavro-lan-private","type":"field"},)" + R"({"domain":)" +
        r.domains + R"(,"outboundTag":")" + r.localOutbound +
        R"(","ruleTag":"tavro-lan-domain","type":"field"},)"
        R"({"network":"tcp,udp","outboundTag":"direct","type":"field"}])";
    EXPECT_EQ(Rules(out), want);
    EXPECT_EQ(out.at("domainStrategy"), "IPIfNonMatch");
    EXPECT_EQ(Rules(s), R"([{"network":"tcp,udp","outboundTag":"direct","type":"field"}])") << "caller's map changed";
  }
}

TEST(ApplyLANPolicy, ReplacesEarlierLANRulesAndDropsNonObjects) {
  // Gives six rules: four for the policy and the two of global mode. The three entries pushed
  // below make nine.
  Section once = ApplyLANPolicy(
      ConfigBuilder{.Mode = ModeValue::FromText("global"), .ControlPlaneHosts = kHosts}.Build(), true, {}, kHosts);
  once["rules"].push_back(42);
  once["rules"].push_back("text");
  Section rule = Section::object();
  rule["ruleTag"] = 7;  // not text: stays
  rule["outboundTag"] = "block";
  once["rules"].push_back(rule);
  Section twice = ApplyLANPolicy(once, false, {}, kHosts);
  int lan = 0;
  for (const auto& r : twice["rules"]) {
    ASSERT_TRUE(r.is_object());
    if (r.contains("ruleTag") && r["ruleTag"].is_string()) ++lan;
  }
  // The second call replaced the four tagged rules of the first instead of adding four more.
  EXPECT_EQ(lan, 4);
  // Four new rules, the two of global mode and the rule with the numeric tag; 42 and "text" are
  // gone. The builder's control-plane rule has no tag, so it stays at index 4 beside the tagged
  // one.
  ASSERT_EQ(twice["rules"].size(), 7u);
  EXPECT_EQ(twice["rules"][4].dump(), kControl);
  EXPECT_EQ(twice["rules"][6], rule);
}

TEST(ApplyLANPolicy, AbsentSectionGetsOnlyRules) {
  // A null section becomes an object that holds only the rules; no domainStrategy is added.
  Section out = ApplyLANPolicy(nullptr, true, {}, {});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out.size(), 1u);
  // Without configured control-plane hosts the control rule is left out.
  ASSERT_EQ(out["rules"].size(), 3u);
  EXPECT_EQ(out["rules"][0]["ruleTag"], "tavro-lan-loopback");
}

TEST(ControlPlaneHosts, FromBaseURLs) {
  // Hosts are lower-cased and lose their port and IPv6 brackets, and text that is not a URL is
  // skipped. Duplicates are found after lower-casing, so API.example.com and api.example.com give
  // one entry, at the place of the first.
  EXPECT_EQ(ControlPlaneHostsFromBaseURLs({"https://API.example.com/api/v1", "https://backup.example.net:8443/api/v1",
                                           "not a url", "https://api.example.com/other", "https://[2001:db8::5]/x",
                                           "http://127.0.0.1:18443"}),
            (std::vector<std::string>{"api.example.com", "backup.example.net", "2001:db8::5", "127.0.0.1"}));
  EXPECT_TRUE(ControlPlaneHostsFromBaseURLs({}).empty());
}

}  // namespace
}  // namespace tavro::routing
