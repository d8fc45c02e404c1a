// Mapping of node records to connection parameters, the parameter check, and
// the rules of the engine document that the golden files do not pin.
#include <gtest/gtest.h>

#include "apirecords/records_servers.h"
#include "base/json.h"
#include "config/wireguard.h"
#include "config/xray_builder.h"

namespace tavro::config {
namespace {

// Gives a node that FromServerInfo accepts, which the tests then edit. Host, protocol and UUID
// carry blanks and the protocol is in upper case, so a row passes the earlier checks only if these
// are normalised first.
apirecords::ServerInfo VLESSNode() {
  apirecords::ServerInfo n;
  n.ID = "n1";
  n.Host = " 203.0.113.10 ";
  n.Port = 443;
  n.Protocol = " VLESS ";
  n.Config.UUID = " 11111111-2222-4333-8444-555555555555 ";
  n.Config.PublicKey = "PUBKEY";
  return n;
}

// Each row breaks the valid node and expects the exact error text. The row protocol_before_host
// breaks two fields at once and so pins the order: the protocol is refused before the host is
// looked at. The protocol is echoed untrimmed, which is why " Trojan" leaves two spaces after the
// colon.
TEST(FromServerInfo, RefusesInOrder) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a lambda with a
    // capture would not convert to it.
    void (*edit)(apirecords::ServerInfo&);
    const char* error;
  } rows[] = {
      {"trojan", [](apirecords::ServerInfo& n) { n.Protocol = " Trojan"; }, "unsupported protocol:  Trojan"},
      {"protocol_before_host",
       [](apirecords::ServerInfo& n) {
         n.Protocol = "vmess";
         n.Host = "";
       },
       "unsupported protocol: vmess"},
      {"blank_host", [](apirecords::ServerInfo& n) { n.Host = "  "; }, "server host is required"},
      {"port_zero", [](apirecords::ServerInfo& n) { n.Port = 0; }, "server port out of range: 0"},
      {"port_65536", [](apirecords::ServerInfo& n) { n.Port = 65536; }, "server port out of range: 65536"},
      {"blank_uuid", [](apirecords::ServerInfo& n) { n.Config.UUID = " \t"; }, "vless uuid is required"},
  };
  for (const auto& r : rows) {
    // A fresh node for each row keeps one row's damage from reaching the next.
    auto n = VLESSNode();
    r.edit(n);
    auto got = FromServerInfo(n);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().Text(), r.error) << r.name;
  }
}

TEST(FromServerInfo, TrimsAndDefaults) {
  auto n = VLESSNode();
  // The highest port accepted; 65536 is refused in the test above.
  n.Port = 65535;
  n.Config.Security = " REALITY ";
  n.Config.PublicKey = "";
  n.Config.Flow = " ";
  n.Config.SNI = "";
  n.Config.ShortID = " ab ";
  n.Config.Fingerprint = "Firefox";
  auto got = FromServerInfo(n);
  ASSERT_TRUE(got) << got.error().Text();
  // Blanks are trimmed but letter case is kept in Security and Fingerprint. Only the blank Flow
  // gets a default, xtls-rprx-vision; the empty SNI and PublicKey stay empty.
  EXPECT_EQ(*got, (XrayConnectionConfig{.ServerAddress = "203.0.113.10",
                                        .ServerPort = 65535,
                                        .UUID = "11111111-2222-4333-8444-555555555555",
                                        .Flow = "xtls-rprx-vision",
                                        .Security = "REALITY",
                                        .SNI = "",
                                        .PublicKey = "",
                                        .ShortID = "ab",
                                        .Fingerprint = "Firefox"}));
  // "REALITY" is not "reality": the key check does not apply.
  EXPECT_FALSE(got->Validate());
}

// The first row clears the address and the UUID together and expects the address error, so
// Validate reports the first problem in its order and not a list. A new row should differ from the
// good value only in what it tests.
TEST(XrayConnectionConfig, ValidateIsTaggedAndOrdered) {
  const XrayConnectionConfig good{
      .ServerAddress = "h", .ServerPort = 1, .UUID = "u", .Security = "reality", .PublicKey = "k"};
  struct Row {
    void (*edit)(XrayConnectionConfig&);
    const char* error;
  } rows[] = {
      {[](XrayConnectionConfig& c) {
         c.ServerAddress = "";
         c.UUID = "";
       },
       "server address is required"},
      {[](XrayConnectionConfig& c) { c.ServerPort = 0; }, "server port is out of range"},
      {[](XrayConnectionConfig& c) { c.ServerPort = 65536; }, "server port is out of range"},
      {[](XrayConnectionConfig& c) { c.UUID = ""; }, "uuid is required"},
      {[](XrayConnectionConfig& c) { c.PublicKey = ""; }, "reality public key is required"},
  };
  // Validate returns an error value that tests false when there is nothing to report, so
  // EXPECT_FALSE means the parameters passed.
  EXPECT_FALSE(good.Validate());
  for (const auto& r : rows) {
    auto c = good;
    r.edit(c);
    auto err = c.Validate();
    EXPECT_EQ(err.Text(), r.error);
    EXPECT_TRUE(base::Is(err, ErrInvalidConfig)) << r.error;
    // Build must run the same check and hand back the same text, so a bad connection never turns
    // into a document even if the caller did not call Validate.
    auto doc = XrayBuilder{}.Build(c);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Text(), r.error);
  }
}

TEST(XrayConnectionConfig, SummaryHasNoCredentials) {
  XrayConnectionConfig c{.ServerAddress = "203.0.113.10",
                         .ServerPort = 443,
                         .UUID = "11111111-2222-4333-8444-555555555555",
                         .Flow = "xtls-rprx-vision",
                         .Security = "reality",
                         .SNI = "www.example.com",
                         .PublicKey = "PUBKEY-SECRET",
                         .ShortID = "0123abcd",
                         .Fingerprint = "chrome"};
  const std::string s = c.String();
  // The exact text also shows that ShortID and Fingerprint are left out. The two searches below
  // state the rule by itself, so it still holds if the format and this expected text are changed
  // together.
  EXPECT_EQ(
      s, "XrayConnectionConfig{host=203.0.113.10 port=443 flow=xtls-rprx-vision security=reality sni=www.example.com}");
  EXPECT_EQ(s.find("11111111"), std::string::npos);
  EXPECT_EQ(s.find("PUBKEY"), std::string::npos);
}

// The smallest useful connection for the builder tests. With "reality" as security the public key
// must be set, or Build would fail before reaching the option under test.
const XrayConnectionConfig kConn{.ServerAddress = "203.0.113.10",
                                 .ServerPort = 443,
                                 .UUID = "u",
                                 .Flow = "f",
                                 .Security = "reality",
                                 .PublicKey = "k"};

TEST(XrayBuilder, LocalProxyListenOnlyLoopback) {
  struct Row {
    const char* listen;
    bool ok;
  } rows[] = {
      {"", true},    {"127.0.0.1", true},    {"127.3.4.5", true},  {"::1", true},         {"0.0.0.0", false},
      {"::", false}, {"192.168.1.4", false}, {"localhost", false}, {"fe80::1%lo", false}, {"::ffff:127.0.0.1", false}};
  for (const auto& r : rows) {
    XrayBuilder b;
    b.LocalProxyListen = r.listen;
    auto doc = b.Build(kConn);
    EXPECT_EQ(doc.has_value(), r.ok) << r.listen;
    if (!doc) {
      EXPECT_TRUE(base::Is(doc.error(), ErrInvalidConfig)) << r.listen;
    }
  }
}

// Uses EXPECT because a fatal gtest assertion needs a function returning void. On failure it
// returns a null JSON value, so that the missing document is not dereferenced.
nlohmann::json Doc(const XrayBuilder& b, const std::optional<routing::Section>& s) {
  auto doc = b.Build(kConn, s);
  EXPECT_TRUE(doc) << doc.error().Text();
  return doc ? nlohmann::json::parse(*doc) : nlohmann::json();
}

// Reduces the routing rules to "ruleTag=outboundTag" in document order, with "-" for a rule
// without a tag. Order is part of what is compared because Xray applies the first rule that
// matches.
std::vector<std::string> Outbounds(const nlohmann::json& doc) {
  std::vector<std::string> out;
  for (const auto& r : doc["routing"]["rules"]) {
    out.push_back((r.contains("ruleTag") ? r["ruleTag"].get<std::string>() : std::string("-")) + "=" +
                  r["outboundTag"].get<std::string>());
  }
  return out;
}

TEST(XrayBuilder, KillSwitchReachesEveryDirectObject) {
  // A list mixing objects with other values: the objects that reach the
  // document must not leave the kill switch open.
  routing::Section s = {{"rules", {{{"outboundTag", "direct"}, {"ruleTag", "mine"}}, 5, {{"outboundTag", "direct"}}}}};
  XrayBuilder b;
  b.KillSwitch = true;
  // The value 5 is dropped, and both direct objects come out as proxy, the untagged one included.
  // AllowLAN is unset here, so no tavro-lan rules are added.
  EXPECT_EQ(Outbounds(Doc(b, s)), (std::vector<std::string>{"tavro-quality-probe=proxy", "tavro-internal-dns=proxy",
                                                            "tavro-dns=dns-out", "mine=proxy", "-=proxy"}));
}

// With the kill switch on, allowing the LAN leaves only loopback direct: lacking on-link prefixes,
// private ranges go to block and LAN domains to the proxy.
TEST(XrayBuilder, KillSwitchWithLANAndNoPrefixes) {
  XrayBuilder b;
  b.KillSwitch = true;
  b.AllowLAN = true;
  routing::Section s = {{"rules", {{{"outboundTag", "direct"}, {"ruleTag", "tavro-lan-onlink"}}}}};
  // An earlier on-link rule is a LAN-policy rule and is replaced; none is made
  // without prefixes.
  EXPECT_EQ(Outbounds(Doc(b, s)), (std::vector<std::string>{"tavro-quality-probe=proxy", "tavro-internal-dns=proxy",
                                                            "tavro-dns=dns-out", "tavro-lan-loopback=direct",
                                                            "tavro-lan-private=block", "tavro-lan-domain=proxy"}));
}

TEST(XrayBuilder, EmptyDNSTextsGiveDefaultsAndMissingRulesGiveFixedOnes) {
  XrayBuilder b;
  // Both entries are blank, so nothing usable is left and the two default servers take their
  // place.
  b.DNSServers = {"", ""};
  // False is not the same as unset: it adds the three tavro-lan rules, which the kill switch test
  // without AllowLAN does not have. Compared with AllowLAN and the kill switch both on, private
  // ranges go to proxy here and not to block.
  b.AllowLAN = false;
  auto doc = Doc(b, routing::Section::object());
  EXPECT_EQ(doc["dns"]["servers"], nlohmann::json({"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(Outbounds(doc), (std::vector<std::string>{"tavro-quality-probe=proxy", "tavro-internal-dns=proxy",
                                                      "tavro-dns=dns-out", "tavro-lan-loopback=direct",
                                                      "tavro-lan-private=proxy", "tavro-lan-domain=proxy"}));
}

// Covers the two sources of a WireGuard description, separate fields and a wg-quick text, along
// with the errors for each missing or malformed part.
TEST(WireGuardFromServerInfo, Shapes) {
  const std::string priv = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  const std::string pub = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  const std::string quick = "[Interface]\nPrivateKey=" + priv + "\nAddress=10.1.0.2/32\n[Peer]\nPublicKey=" + pub +
                            "\nEndpoint=q.example:1\nAllowedIPs=10.1.0.0/16\n";
  struct Row {
    const char* name;
    std::string protocol;
    bool block;
    apirecords::WireGuardConfig wg;
    std::string host;
    int64_t port;
    std::string want;  // endpoint + " " + first allowed, or "!" + error
  } rows[] = {
      {"vless", "vless", true, {}, "h", 1, "!unsupported protocol: vless"},
      {"no_block", "wireguard", false, {}, "h", 1, "!wireguard config is missing"},
      {"nothing", "WireGuard", true, {.PrivateKey = priv}, "h", 1, "!wireguard config is not provisioned"},
      {"fields_ipv6_host",
       "wireguard",
       true,
       {.PrivateKey = priv, .Address = "10.7.0.2", .PublicKey = pub},
       "2001:db8::1",
       51820,
       "[2001:db8::1]:51820 0.0.0.0/0"},
      {"fields_win_over_text",
       "wireguard",
       true,
       {.PrivateKey = priv, .AddressCIDR = "10.7.0.2/24", .PublicKey = pub, .WGQuick = quick},
       "h",
       2,
       "h:2 0.0.0.0/0"},
      {"text_when_fields_incomplete",
       "wireguard",
       true,
       {.PublicKey = pub, .WGQuick = quick},
       "h",
       2,
       "q.example:1 10.1.0.0/16"},
      {"no_endpoint_no_host",
       "wireguard",
       true,
       {.PrivateKey = priv, .Address = "10.7.0.2", .PublicKey = pub},
       " ",
       51820,
       "!wireguard endpoint is required"},
      {"no_endpoint_bad_port",
       "wireguard",
       true,
       {.PrivateKey = priv, .Address = "10.7.0.2", .PublicKey = pub},
       "h",
       0,
       "!wireguard endpoint is required"},
      {"bare_allowed_ip",
       "wireguard",
       true,
       {.PrivateKey = priv, .Address = "10.7.0.2", .PublicKey = pub, .AllowedIPs = "10.0.0.1"},
       "h",
       1,
       "!wireguard allowed_ips: \"10.0.0.1\" is not a prefix"},
      {"bad_address",
       "wireguard",
       true,
       {.PrivateKey = priv, .Address = "10.7.0", .PublicKey = pub},
       "h",
       1,
       "!wireguard address: ParseAddr(\"10.7.0\"): unable to parse IP"},
      {"bad_dns",
       "wireguard",
       true,
       {.PrivateKey = priv, .Address = "10.7.0.2", .PublicKey = pub, .DNS = "x"},
       "h",
       1,
       "!wireguard dns: ParseAddr(\"x\"): unable to parse IP"},
      {"short_public_key",
       "wireguard",
       true,
       {.PrivateKey = priv, .Address = "10.7.0.2", .PublicKey = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQ=="},
       "h",
       1,
       "!wireguard public key: must be 32-byte base64"},
      {"mtu_from_fields",
       "wireguard",
       true,
       {.PrivateKey = priv, .Address = "10.7.0.2", .PublicKey = pub, .MTU = 70000},
       "h",
       1,
       "!wireguard mtu out of range: 70000"},
  };
  for (const auto& r : rows) {
    apirecords::ServerInfo n;
    n.Protocol = r.protocol;
    n.Host = r.host;
    n.Port = r.port;
    // Leaving the member unset gives "missing", while a block that is present but lacks required
    // values gives "not provisioned". The two cases must stay apart.
    if (r.block) n.WireGuard = r.wg;
    auto got = WireGuardFromServerInfo(n);
    if (r.want[0] == '!') {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().Text(), r.want.substr(1)) << r.name;
      // Error texts may end up in logs, so no failing row may echo the private key, whichever
      // field was at fault.
      EXPECT_EQ(got.error().Text().find(priv), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << r.name << ": " << got.error().Text();
    // Only the first allowed prefix is compared; further entries would go unnoticed here.
    EXPECT_EQ(got->Peer.Endpoint + " " + got->Peer.AllowedIPs.front().String(), r.want) << r.name;
  }
}

}  // namespace
}  // namespace tavro::config
