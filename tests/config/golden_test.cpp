// Tunnel documents compared byte for byte with reviewed files under
// tests/data/tunneldocs/golden.
#include <gtest/gtest.h>

#include <optional>

#include "apirecords/records_servers.h"
#include "base/files.h"
#include "base/json.h"
#include "config/wireguard.h"
#include "config/xray_builder.h"
#include "routing/routing.h"

namespace tavro::config {
namespace {

// Given both to the routing section and to the builder. The golden files depend on these names, so
// changing one means regenerating the files.
const std::vector<std::string> kHosts = {"api.example.com", "backup.example.net", "cdn.example.org"};

// A file that cannot be read fails the test and yields an empty text, so the caller carries on
// without touching a missing value. TUNNELDOCS_DATA must be defined by the build.
std::string DataFile(const std::string& rel) {
  auto text = base::ReadFile(std::string(TUNNELDOCS_DATA) + "/" + rel);
  EXPECT_TRUE(text) << rel << ": " << text.error().Text();
  return text ? *text : "";
}

apirecords::ServerInfo Node(const std::string& file) {
  auto node = json::DecodeText<apirecords::ServerInfo>(DataFile("nodes/" + file));
  EXPECT_TRUE(node) << file << ": " << node.error().Text();
  return node ? *node : apirecords::ServerInfo{};
}

// Builds the section with the real routing builder instead of writing it by hand. Merging an empty
// list leaves the built-in templates, among which bypass-cn is selected.
std::optional<routing::Section> ModeSection(const std::string& mode, std::vector<routing::Rule> userRules = {}) {
  routing::ConfigBuilder b;
  b.Mode = routing::ModeValue::FromText(mode);
  b.UserRules = std::move(userRules);
  b.Templates = routing::MergeTemplates({});
  b.SelectedTemplateID = "bypass-cn";
  b.ControlPlaneHosts = kHosts;
  return b.Build();
}

struct GoldenCase {
  const char* golden;
  // No section at all is a case of its own, in which Build supplies the default rules.
  std::optional<routing::Section> section;
  XrayBuilder builder;
};

// allowLAN has three states, and unset gets its own cases because the builder does not treat it as
// false.
XrayBuilder Builder(std::optional<bool> allowLAN, bool killSwitch) {
  XrayBuilder b;
  b.AllowLAN = allowLAN;
  b.KillSwitch = killSwitch;
  b.ControlPlaneHosts = kHosts;
  return b;
}

std::vector<GoldenCase> Cases() {
  std::vector<GoldenCase> c;
  c.push_back({"vless-default-rules.json", std::nullopt, Builder(std::nullopt, false)});
  c.push_back({"vless-global-lan-off.json", ModeSection("global"), Builder(false, false)});
  {
    XrayBuilder b = Builder(true, false);
    // The empty entry sits beside a real domain, so the golden file pins how Build handles both in
    // one list.
    b.LocalDNSSearchDomains = {"", "corp.example"};
    c.push_back({"vless-global-lan-on.json", ModeSection("global"), b});
  }
  {
    XrayBuilder b = Builder(true, true);
    // An on-link prefix is supplied here together with the kill switch and a direct user rule, the
    // combination where LAN access and the kill switch pull against each other.
    b.LocalNetworkPrefixes = {"192.0.2.0/24"};
    b.DNSServers = {"", "9.9.9.9"};
    c.push_back(
        {"vless-rules-lan-on-killswitch.json",
         ModeSection("rules", {routing::Rule{.Type = "field", .IP = {"198.51.100.0/24"}, .OutboundTag = "direct"}}),
         b});
  }
  c.push_back({"vless-rules-lan-off-killswitch.json", ModeSection("rules"), Builder(false, true)});
  c.push_back({"vless-global-killswitch.json", ModeSection("global"), Builder(std::nullopt, true)});
  c.push_back({"vless-direct-lan-on.json", ModeSection("direct"), Builder(true, false)});
  {
    XrayBuilder b = Builder(false, false);
    b.DirectInterface = "eth0";
    b.DirectSendThrough = "192.0.2.2";
    b.LocalProxyPort = 20000;
    b.LocalProxyListen = "127.0.0.2";
    c.push_back({"vless-global-interface-ports.json", ModeSection("global"), b});
  }
  // "rules" holds a text and not a list; Build must still produce a document rather than an error.
  c.push_back({"vless-rules-not-a-list.json", routing::Section{{"rules", "x"}}, Builder(std::nullopt, false)});
  return c;
}

TEST(GoldenEngineDocument, MatchesReviewedFiles) {
  const auto conn = FromServerInfo(Node("vless-reality.json"));
  ASSERT_TRUE(conn) << conn.error().Text();
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.golden);
    // A copy taken before building, to show below that Build leaves the caller's prefix list as it
    // was. Other builder fields are not compared.
    const XrayBuilder before = c.builder;
    auto doc = c.builder.Build(*conn, c.section);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(*doc, DataFile(std::string("golden/") + c.golden));
    // Building twice from the same inputs catches output that depends on leftover state from the
    // first call.
    auto again = c.builder.Build(*conn, c.section);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *doc) << "equal inputs must give identical bytes";
    EXPECT_EQ(c.builder.LocalNetworkPrefixes, before.LocalNetworkPrefixes);
  }
}

TEST(GoldenWireGuard, MatchesReviewedFiles) {
  struct Row {
    const char* node;
    const char* golden;
  } rows[] = {{"wg-fields.json", "wg-fields.json"}, {"wg-quick.json", "wg-quick.json"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.node);
    auto cfg = WireGuardFromServerInfo(Node(r.node));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // The comparison is on the dumped text, so key order and spacing count as well as the values.
    EXPECT_EQ(json::Dump(cfg->ToJson()), DataFile(std::string("golden/") + r.golden));
  }
}

}  // namespace
}  // namespace tavro::config
