// The connection preparer over an injected node-configuration fetcher and a
// routing manager on real files.
#include "config/preparer.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "test_support/temp_dir.h"

namespace tavro::config {
namespace {

// These must match the hosts behind the golden files, since the prepared document is compared with
// vless-global-lan-off.json.
const std::vector<std::string> kHosts = {"api.example.com", "backup.example.net", "cdn.example.org"};
// One shared error value, so that base::Is can recognise it after the fetcher has wrapped it.
const base::Error ErrOffline = base::Error::New("dial tcp 127.0.0.1:1: connection refused");
const DeviceIDProvider kDevice = [](const Context&) -> Result<std::string> { return "dev-1"; };

std::string DataFile(const std::string& rel) {
  auto text = base::ReadFile(std::string(TUNNELDOCS_DATA) + "/" + rel);
  EXPECT_TRUE(text) << rel;
  return text ? *text : "";
}

// Holds the state behind the injected callbacks: the node records by ID, the log of fetched IDs
// and the offline switch. Tests change these between calls, and preparers already built see the
// change because the fetcher reads them through this.
class PreparerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"vless-reality.json", "wg-fields.json"}) {
      auto n = json::DecodeText<apirecords::ServerInfo>(DataFile(std::string("nodes/") + f));
      ASSERT_TRUE(n);
      nodes_[n->ID] = *n;
    }
    // A copy of n1 with only the ID and protocol changed, so that the protocol is the one reason
    // it can be refused.
    apirecords::ServerInfo trojan = nodes_["n1"];
    trojan.ID = "t1";
    trojan.Protocol = "trojan";
    nodes_["t1"] = trojan;
  }

  // The returned lambda captures this, so a preparer built from it must not outlive the fixture.
  ConfigFetcher Fetcher() {
    return [this](const Context&, const std::string& id) -> Result<apirecords::ServerInfo> {
      // Logged before the outcome is decided, so failed fetches count too; the Failures table
      // relies on that.
      fetched_.push_back(id);
      if (offline_) return base::Fail(base::Wrap(ErrOffline, "fetch config: "));
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return base::Fail(base::Error::New("node not found"));
      return it->second;
    };
  }
  // The template fetch always succeeds and offers a single template, streaming, which has one
  // direct rule. Preferences come from a real file in the temporary directory.
  routing::RoutingManager Manager() {
    auto fetchTemplates = [](const Context&) -> Result<std::vector<apirecords::RoutingTemplateDTO>> {
      apirecords::RoutingTemplateDTO t;
      t.ID = "streaming";
      t.DefaultOutbound = "proxy";
      t.Rules = {apirecords::XrayRuleDTO{.Type = "field", .Domain = {"geosite:netflix"}, .OutboundTag = "direct"}};
      return std::vector<apirecords::RoutingTemplateDTO>{t};
    };
    return routing::RoutingManager(fetchTemplates, std::make_shared<routing::FilePreferencesStore>(
                                                     routing::FilePreferencesStoreOptions{.path = PrefsPath()}),
                                   kHosts);
  }
  // Each call gives a new preparer over the same files and nodes. AllowLAN is set to false to
  // match the golden document used below.
  ConnectionPreparer Preparer(DeviceIDProvider ids = kDevice, std::function<bool()> routingEnabled = nullptr) {
    XrayBuilder b;
    b.AllowLAN = false;
    return ConnectionPreparer({
        .serverService = Fetcher(),
        .routingManager = Manager(),
        .deviceIDProvider = std::move(ids),
        .appVersion = "1.1.7",
        .xrayBuilder = b,
        .routingEnabled = std::move(routingEnabled),
        .deviceNameProvider = [] { return std::string("host-a"); },
    });
  }
  std::string PrefsPath() const { return dir_.File("routing-preferences.json"); }
  // Call it before Prepare, which reads the file. A failed ASSERT here leaves only this helper,
  // not the calling test, though the test is still marked as failed.
  void StorePrefs(const std::string& text) { ASSERT_FALSE(base::WriteFileAtomic(PrefsPath(), text)); }

  test::TempDir dir_;
  std::map<std::string, apirecords::ServerInfo> nodes_;
  std::vector<std::string> fetched_;
  bool offline_ = false;
  Context ctx_ = base::Background();
};

TEST_F(PreparerTest, VLESSNodeGivesTheFullRecord) {
  auto prep = Preparer().Prepare(ctx_, "n1");
  ASSERT_TRUE(prep) << prep.error().Text();
  // Routing switched off (no switch): the typical document, global mode.
  EXPECT_EQ(prep->XrayConfig, DataFile("golden/vless-global-lan-off.json"));
  EXPECT_TRUE(prep->WireGuardConfig.empty());
  EXPECT_EQ(
      json::EncodeText(prep->Connect),
      R"({"node_id":"n1","product":"tavro","platform":"linux","device_id":"dev-1","device_name":"host-a","app_version":"1.1.7"})");
  ASSERT_TRUE(prep->RoutingConfig);
  EXPECT_EQ(
      prep->RoutingConfig->dump(),
      R"({"domainStrategy":"IPIfNonMatch","rules":[{"domain":["domain:api.example.com","domain:backup.example.net","domain:cdn.example.org"],"outboundTag":"direct","type":"field"},{"network":"tcp,udp","outboundTag":"proxy","type":"field"}]})");
  EXPECT_EQ(prep->RoutingPreferences, routing::DefaultPreferences());
  EXPECT_EQ(prep->Server.ID, "n1");
  EXPECT_EQ(fetched_, std::vector<std::string>{"n1"});

  // The summary may show the host but neither the UUID nor the public key.
  const std::string summary = prep->String();
  EXPECT_EQ(summary.find("11111111-2222"), std::string::npos);
  EXPECT_EQ(summary.find("PUBKEY"), std::string::npos);
  EXPECT_NE(summary.find("203.0.113.10"), std::string::npos);

  // PrepareRouting starts from the node record already in hand, and for unchanged preferences it
  // must give the same document as the full Prepare.
  auto again = Preparer().PrepareRouting(ctx_, prep->Server);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Document, prep->XrayConfig);
}

// The stored mode is rules throughout, and only the switch varies. A missing switch acts like one
// that answers false: the mode becomes global and the map has two rules, the control-plane bypass
// and the catch-all. With the switch on, the stored mode applies and the map has four.
TEST_F(PreparerTest, RoutingSwitchDecidesTheMap) {
  StorePrefs(R"({"mode":"rules","selectedTemplateId":"streaming","userRules":[]})");
  struct Row {
    const char* name;
    std::function<bool()> enabled;
    const char* mode;
    size_t rules;  // rules of the candidate map
  } rows[] = {
      {"no_switch", nullptr, "global", 2},
      {"switch_false", [] { return false; }, "global", 2},
      {"switch_true", [] { return true; }, "rules", 4},
  };
  for (const auto& r : rows) {
    auto prep = Preparer(kDevice, r.enabled).Prepare(ctx_, "n1");
    ASSERT_TRUE(prep) << r.name << ": " << prep.error().Text();
    EXPECT_EQ(prep->RoutingPreferences.Mode.Text(), r.mode) << r.name;
    // The template choice is reported even when the switch keeps it from being applied, so
    // switching routing off does not lose it.
    EXPECT_EQ(prep->RoutingPreferences.SelectedTemplateID, "streaming") << r.name;
    EXPECT_EQ(prep->RoutingConfig->at("rules").size(), r.rules) << r.name;
  }
  // The override to global exists only in the returned record; the file must keep its text byte
  // for byte.
  EXPECT_EQ(*base::ReadFile(PrefsPath()), R"({"mode":"rules","selectedTemplateId":"streaming","userRules":[]})");
}

// The stored mode direct is overridden to global as well. An empty template ID is filled with
// bypass-cn, while the user's own rule is carried through.
TEST_F(PreparerTest, RoutingOffFillsEmptyTemplate) {
  StorePrefs(R"({"mode":"direct","selectedTemplateId":"","userRules":[{"type":"field","outboundTag":"block"}]})");
  auto choice = Preparer().RoutingCandidate(ctx_);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->Preferences.Mode.Text(), "global");
  EXPECT_EQ(choice->Preferences.SelectedTemplateID, "bypass-cn");
  EXPECT_EQ(choice->Preferences.UserRules.size(), 1u);
}

TEST_F(PreparerTest, WireGuardNodeSkipsRouting) {
  // Stored rules and a switch that is on make sure routing is skipped because of the node's
  // protocol and not for want of settings.
  StorePrefs(R"({"mode":"rules","selectedTemplateId":"streaming","userRules":[]})");
  auto prep = Preparer(kDevice, [] { return true; }).Prepare(ctx_, "wg1");
  ASSERT_TRUE(prep) << prep.error().Text();
  EXPECT_EQ(prep->WireGuardConfig, DataFile("golden/wg-fields.json"));
  EXPECT_TRUE(prep->XrayConfig.empty());
  EXPECT_FALSE(prep->RoutingConfig);
  // The preferences are a default-constructed value, which shows that nothing was loaded from the
  // file written above.
  EXPECT_EQ(prep->RoutingPreferences, routing::RoutingPreferences{});
  EXPECT_EQ(prep->Connect.NodeID, "wg1");
  const std::string summary = prep->String();
  EXPECT_EQ(summary.find("AQEBAQEB"), std::string::npos);
}

// The fetch count shows how far Prepare got. An empty ID is refused before any request, so it
// costs 0, while a failing device ID costs 1 because the node is fetched first.
TEST_F(PreparerTest, Failures) {
  const base::Error ErrNoDevice = base::Error::New("device id store unreadable");
  struct Row {
    const char* name;
    std::string node;
    bool offline;
    // Null is allowed here and means that no device ID is asked for, so those rows fail for their
    // own reason.
    DeviceIDProvider ids;
    const char* error;
    size_t fetches;
  } rows[] = {
      {"empty_id", "", false, nullptr, "node id is required", 0},
      {"fetch_fails", "n1", true, nullptr, "fetch config: dial tcp 127.0.0.1:1: connection refused", 1},
      {"unsupported_protocol", "t1", false, nullptr, "unsupported protocol: trojan", 1},
      {"device_id_fails", "n1", false, [&](const Context&) -> Result<std::string> { return base::Fail(ErrNoDevice); },
       "device id store unreadable", 1},
  };
  for (const auto& r : rows) {
    // The log and the offline switch outlive a row, so both are set again before each one.
    fetched_.clear();
    offline_ = r.offline;
    auto prep = Preparer(r.ids).Prepare(ctx_, r.node);
    ASSERT_FALSE(prep) << r.name;
    EXPECT_EQ(prep.error().Text(), r.error) << r.name;
    EXPECT_EQ(fetched_.size(), r.fetches) << r.name;
  }
  offline_ = true;
  // The wrapped text differs from the original, yet the identity of the cause must survive for
  // callers that test for it.
  EXPECT_TRUE(base::Is(Preparer().Prepare(ctx_, "n1").error(), ErrOffline));
}

TEST_F(PreparerTest, DamagedPreferencesDoNotBlockConnecting) {
  // The JSON is cut off in the middle. Connecting still succeeds, in global mode, even though the
  // routing switch is on.
  StorePrefs("{\"mode\":");
  auto prep = Preparer(kDevice, [] { return true; }).Prepare(ctx_, "n1");
  ASSERT_TRUE(prep) << prep.error().Text();
  EXPECT_EQ(prep->RoutingPreferences.Mode.Text(), "global");
}

// Without a provider the device_id key is left out of the record altogether, not written as an
// empty text.
TEST_F(PreparerTest, NoDeviceProviderLeavesDeviceIDOut) {
  auto prep = Preparer(nullptr).Prepare(ctx_, "n1");
  ASSERT_TRUE(prep);
  EXPECT_EQ(json::EncodeText(prep->Connect),
            R"({"node_id":"n1","product":"tavro","platform":"linux","device_name":"host-a","app_version":"1.1.7"})");
}

// The host name comes in as a result, so an empty name and a failed lookup can both be tested
// without touching the machine. Both give "Linux PC".
TEST(DeviceName, LinuxFallback) {
  EXPECT_EQ(deviceNameFromHost(std::string("desk-7")), "desk-7");
  EXPECT_EQ(deviceNameFromHost(std::string("")), "Linux PC");
  EXPECT_EQ(deviceNameFromHost(base::Fail(base::Error::New("uname failed"))), "Linux PC");
  // The real name depends on the machine running the test, so all that can be required is that it
  // is not empty.
  EXPECT_FALSE(defaultDeviceName().empty());
}

}  // namespace
}  // namespace tavro::config
