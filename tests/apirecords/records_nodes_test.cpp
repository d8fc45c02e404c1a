// Codec behaviour of the node, server-list, account and report records.
#include <gtest/gtest.h>

#include <functional>

#include "apirecords/records_account.h"
#include "apirecords/records_reports.h"
#include "apirecords/records_servers.h"
#include "apirecords/fixtures.h"

namespace tavro::apirecords {
namespace {

// One decode case: a reply text for one record type, and whether it decodes.
struct DecodeCase {
  // The generated test takes its name from this text, with characters outside letters and digits
  // turned into underscores, so two rows must differ in more than punctuation.
  const char* name;
  std::function<base::Error(std::string_view)> decode;
  std::string text;
  bool ok;
  // Gets the same text again and decodes it a second time, because decode hands back nothing but
  // an error. Rows that expect a refusal leave it null.
  std::function<void(std::string_view)> check = nullptr;  // extra expectations on success
};

// Drops the decoded record and keeps the error, so that rows for different record types fit the
// one std::function signature. A default-constructed Error tests false and stands for success.
template <class T>
base::Error decodeInto(std::string_view text) {
  auto r = json::DecodeText<T>(text);
  return r ? base::Error() : r.error();
}

// A failed decode is recorded without stopping the test, and the caller then goes on with a
// value-initialised T. Callers that follow an optional or index a list therefore need an ASSERT of
// their own first.
template <class T>
T mustDecode(std::string_view text) {
  auto r = json::DecodeText<T>(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text()) << " in " << text;
  return r ? *r : T{};
}

const DecodeCase kDecodeCases[] = {
    {"names fold case", decodeInto<ServerInfo>, R"({"ID":"n1","Host":"h","PORT":443,"Protocol":"vless"})", true,
     [](std::string_view t) {
       // None of the four member names in this text is in lower case, so both expectations depend
       // on the folded match: "PORT" has to reach Port.
       auto s = mustDecode<ServerInfo>(t);
       EXPECT_EQ(s.ID, "n1");
       EXPECT_EQ(s.Port, 443);
     }},
    {"exact name wins over folded", decodeInto<ServerInfo>, R"({"Name":"folded","name":"exact"})", true,
     [](std::string_view t) { EXPECT_EQ(mustDecode<ServerInfo>(t).Name, "exact"); }},
    {"float into int", decodeInto<ServerInfo>, R"({"port":443.5})", false},
    {"integral float into int", decodeInto<ServerInfo>, R"({"port":443.0})", false},
    {"beyond int64", decodeInto<ServerInfo>, R"({"port":9223372036854775808})", false},
    {"huge exponent", decodeInto<TrafficState>, R"({"traffic_used":1e400})", false},
    {"string into int", decodeInto<DisconnectRequest>, R"({"bytes_sent":"12"})", false},
    {"number into bool", decodeInto<ServerInfo>, R"({"locked":1})", false},
    {"number into text", decodeInto<UserInfo>, R"({"id":7})", false},
    {"string into optional bool", decodeInto<NetworkAccess>, R"({"allowed":"true"})", false},
    {"nested wrong type fails the reply", decodeInto<ServersResponse>,
     R"({"servers":[{"id":"ok"},{"id":"bad","tier":"1"}]})", false},
    {"wrong list type", decodeInto<GroupedServer>, R"({"alternates":"loc-nl"})", false},
    {"wrong map value", decodeInto<ServerInfo>, R"({"name_i18n":{"zh":1}})", false},
    {"not an object", decodeInto<ProfileResponse>, R"([1,2])", false},
    {"syntax error", decodeInto<MessageResponse>, R"({"message":)", false},
    {"nulls leave zero values", decodeInto<LoginResponse>,
     R"({"token":null,"user":null,"is_new_user":null,"traffic_state":null})", true,
     [](std::string_view t) {
       // Token and IsNewUser come out as an empty string and false, while User and TrafficState
       // stay disengaged: null acts as if the member had not been sent.
       auto l = mustDecode<LoginResponse>(t);
       EXPECT_TRUE(l.Token.empty());
       EXPECT_FALSE(l.User);
       EXPECT_FALSE(l.IsNewUser);
       EXPECT_FALSE(l.TrafficState);
     }},
    {"optional false differs from absent", decodeInto<NetworkAccess>, R"({"allowed":false})", true,
     [](std::string_view t) {
       // There are three states here: sent true, sent false and not sent. The ASSERT tests that a
       // value is there and the dereference tests the value itself; a bare EXPECT_FALSE(a.Allowed)
       // would test for absence instead.
       auto a = mustDecode<NetworkAccess>(t);
       ASSERT_TRUE(a.Allowed);
       EXPECT_FALSE(*a.Allowed);
       EXPECT_FALSE(a.SharedNodesAllowed);
     }},
    {"unknown members ignored", decodeInto<NodeProbeResponse>,
     R"({"verified":true,"extra":{"deep":[1,2,{"x":null}]},"another":1.5})", true,
     [](std::string_view t) { EXPECT_EQ(mustDecode<NodeProbeResponse>(t).Verified, true); }},
    {"invalid utf-8 replaced", decodeInto<MessageResponse>, "{\"message\":\"caf\xc3\"}", true,
     [](std::string_view t) { EXPECT_EQ(mustDecode<MessageResponse>(t).Message, "caf\xEF\xBF\xBD"); }},
    {"optional integers", decodeInto<DeviceListResponse>, R"({"devices":[{"id":"d"}],"device_count":0})", true,
     [](std::string_view t) {
       // A device_count of 0 that was sent must read back as 0, while the unsent device_limit
       // stays empty, so zero and unknown remain distinct.
       auto d = mustDecode<DeviceListResponse>(t);
       EXPECT_EQ(d.DeviceCount, 0);
       EXPECT_FALSE(d.DeviceLimit);
       ASSERT_EQ(d.Devices.size(), 1u);
     }},
    {"float fields take integers", decodeInto<ServerQuality>, R"({"load":1,"score":2.5})", true,
     [](std::string_view t) {
       // Widening goes one way: the integer 1 is taken for a float field, while the rows above
       // refuse 443.0 for an integer one.
       auto q = mustDecode<ServerQuality>(t);
       EXPECT_EQ(q.Load, 1.0);
       EXPECT_EQ(q.Score, 2.5);
     }},
    // Node blocks.
    {"wireguard node fills both blocks", decodeInto<ServerInfo>,
     R"({"id":"wg","protocol":"  WireGuard ","config":{"private_key":"priv","public_key":"pub","endpoint":"h:51820"}})",
     true,
     [](std::string_view t) {
       // The protocol arrives as "  WireGuard ", padded and in mixed case, and still selects the
       // WireGuard block. The same config object is read into both members: the private key is
       // checked in WireGuard and the public key in Config.
       auto s = mustDecode<ServerInfo>(t);
       EXPECT_TRUE(s.IsWireGuard());
       ASSERT_TRUE(s.WireGuard);
       EXPECT_EQ(s.WireGuard->PrivateKey, "priv");
       EXPECT_EQ(s.WireGuard->Endpoint, "h:51820");
       EXPECT_EQ(s.Config.PublicKey, "pub");
     }},
    {"wireguard node with null config", decodeInto<ServerInfo>, R"({"protocol":"wireguard","config":null})", true,
     [](std::string_view t) { EXPECT_FALSE(mustDecode<ServerInfo>(t).WireGuard); }},
    {"wireguard node without config", decodeInto<ServerInfo>, R"({"protocol":"wireguard"})", true,
     [](std::string_view t) { EXPECT_FALSE(mustDecode<ServerInfo>(t).WireGuard); }},
    {"wireguard config as a string", decodeInto<ServerInfo>, R"({"protocol":"wireguard","config":"[Interface]"})",
     false},
    {"wireguard config with a bad mtu", decodeInto<ServerInfo>,
     R"({"protocol":"wireguard","config":{"public_key":"p","mtu":"1420"}})", false},
    {"vless node never gets a wireguard block", decodeInto<ServerInfo>,
     R"({"protocol":"vless","config":{"uuid":"u","private_key":"priv","public_key":"pub","mtu":"x"}})", true,
     [](std::string_view t) {
       // The "mtu":"x" in this text is the probe: a WireGuard config with a text mtu fails the
       // whole decode, as the row above shows, so success here means the object was not read as
       // one.
       auto s = mustDecode<ServerInfo>(t);
       EXPECT_FALSE(s.IsWireGuard());
       EXPECT_FALSE(s.WireGuard);
       EXPECT_EQ(s.Config.UUID, "u");
     }},
    {"wireguard sub-server inside a grouped list", decodeInto<GroupedServersResponse>,
     R"({"servers":[{"name":"x","servers":[{"protocol":"wireguard","config":{"wg_quick":"[Interface]\nPrivateKey = k\n"}}]}]})",
     true,
     [](std::string_view t) {
       // Sizes are asserted before indexing. An ASSERT inside this lambda returns from the lambda
       // alone, which is enough because nothing follows the check in the test body.
       auto g = mustDecode<GroupedServersResponse>(t);
       ASSERT_EQ(g.Servers.size(), 1u);
       ASSERT_EQ(g.Servers[0].Servers.size(), 1u);
       ASSERT_TRUE(g.Servers[0].Servers[0].WireGuard);
       EXPECT_EQ(g.Servers[0].Servers[0].WireGuard->WGQuick, "[Interface]\nPrivateKey = k\n");
     }},
    {"bad wireguard sub-server fails the list", decodeInto<ServersResponse>,
     R"({"servers":[{"id":"a"},{"protocol":"wireguard","config":{"persistent_keepalive":2.5}}]})", false},
};

// Carries no state of its own; it exists to give TEST_P its DecodeCase parameter.
class RecordDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(RecordDecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  base::Error err = c.decode(c.text);
  // Error is true when it holds a failure, so !err means the text decoded. The error text is
  // printed to show why a row that should pass did not.
  EXPECT_EQ(!err, c.ok) << err.Text();
  if (!c.ok) {
    // A refusal has to be classified as a type error or a syntax error. That includes numbers that
    // do not fit, such as 9223372036854775808, which is one past the largest int64.
    EXPECT_TRUE(base::Is(err, json::ErrType) || base::Is(err, json::ErrSyntax)) << err.Text();
  }
  // The check decodes through mustDecode, which expects success, so it makes sense for accepted
  // rows alone.
  if (c.ok && c.check) c.check(c.text);
}

INSTANTIATE_TEST_SUITE_P(Records, RecordDecodeTest, testing::ValuesIn(kDecodeCases), [](const auto& info) {
  // GoogleTest wants parameter names made of letters, digits and underscores, so "float into int"
  // becomes "float_into_int".
  std::string n = info.param.name;
  // The cast to unsigned char in the loop matters because isalnum is undefined for negative
  // values, which a plain char can hold for non-ASCII bytes.
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Encoding: declared order, omit-when-empty, and members that are always written.
struct EncodeCase {
  const char* name;
  // Filled when the table is built, so every record must be complete before the cases array below
  // is initialised.
  std::string got;
  std::string want;
};

TEST(RecordEncode, OrderAndOmission) {
  // BytesSent, the duration and the event id are left unset and must still appear as zero or empty
  // text.
  DisconnectRequest d;
  d.NodeID = "n1";
  d.BytesRecv = 5;
  d.DisconnectReason = NormalizeDisconnectReason(" User ");
  d.NetworkType = NormalizeNetworkType("WiFi");
  // An explicit zero counts as a value: it has to be written as "probe_success_count":0 and not
  // dropped as empty.
  d.ProbeSuccessCount = 0;

  ServerInfo s;
  s.ID = "n1";
  s.Protocol = "vless";
  s.Config.UUID = "u";
  // An engaged but empty block is written as "capabilities":{}, which differs from leaving the
  // member out. The Plan of the traffic state below follows the same rule.
  s.Capabilities = ServerCapabilities{};

  // Apart from the pool nothing is set, which shows that the zero timings, the nested probe object
  // and an empty candidates list are written out, the last as [].
  AutoSelectPlan plan;
  plan.Pool = "free";

  TrafficState ts;
  ts.Plan = TrafficStatePlan{};

  ActivityRequest activity;
  activity.Event = "paywall_shown";
  // A refusal of consent has to reach the output, so false is written here even though it is the
  // type's default.
  activity.AnalyticsConsent = false;

  const EncodeCase cases[] = {
      {"disconnect request", json::EncodeText(d),
       R"({"node_id":"n1","bytes_sent":0,"bytes_recv":5,"duration":0,"disconnect_event_id":"",)"
       R"("disconnect_reason":"user","network_type":"wifi","probe_success_count":0})"},
      {"server info", json::EncodeText(s),
       R"({"id":"n1","name":"","host":"","port":0,"protocol":"vless","config":{"uuid":"u"},"capabilities":{}})"},
      {"auto select plan", json::EncodeText(plan),
       R"({"schema_version":0,"pool":"free","total_budget_ms":0,"soft_notice_ms":0,"per_attempt_timeout_ms":0,)"
       R"("min_remaining_to_start_ms":0,"parallel_probe":{"count":0,"timeout_ms":0},"candidates":[]})"},
      {"traffic state", json::EncodeText(ts),
       R"({"is_unlimited":false,"is_exhausted":false,"traffic_used":0,"traffic_limit":0,"traffic_remaining":0,)"
       R"("plan":{}})"},
      {"activity", json::EncodeText(activity), R"({"analytics_consent":false,"event":"paywall_shown"})"},
      {"wireguard block", json::EncodeText(WireGuardConfig{}), R"({"private_key":"","public_key":""})"},
      {"profile", json::EncodeText(ProfileResponse{}), R"({"user":{"id":""}})"},
      {"empty message", json::EncodeText(MessageResponse{}), "{}"},
      {"invalid utf-8 on output", json::EncodeText(MessageResponse{"bad \xff"}), "{\"message\":\"bad \xEF\xBF\xBD\"}"},
  };
  // Whole strings are compared, so a change in member order fails just as a missing member does.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Decodes a full node, encodes it, then decodes the result. The node keeps its protocol, so the
// second decode builds a WireGuard block again, now holding just what survived the encoding.
TEST(ServerInfoRoundTrip, WireGuardBlockKeepsOnlyThePublicKey) {
  auto node = mustDecode<ServerInfo>(
      R"({"id":"wg","protocol":"wireguard","config":{"private_key":"priv","preshared_key":"psk",)"
      R"("public_key":"pub","address":"10.0.0.2","endpoint":"h:51820","mtu":1420}})");
  ASSERT_TRUE(node.WireGuard);
  const std::string encoded = json::EncodeText(node);
  // The name "private_key" itself contains "priv", so this rules out the member name as well as
  // its value. The next search covers the preshared key by value, since its member name does not
  // contain "psk".
  EXPECT_EQ(encoded.find("priv"), std::string::npos) << "no private key in the encoded node";
  EXPECT_EQ(encoded.find("psk"), std::string::npos);
  auto again = mustDecode<ServerInfo>(encoded);
  ASSERT_TRUE(again.WireGuard);
  // Comparing encoded text against a block with nothing but a public key checks the other encoded
  // members in one step: a surviving address, endpoint or mtu would add text.
  WireGuardConfig onlyPublic;
  onlyPublic.PublicKey = "pub";
  EXPECT_EQ(json::EncodeText(*again.WireGuard), json::EncodeText(onlyPublic))
      << "a re-encoded node cannot build a tunnel";
  EXPECT_TRUE(again.Config.UUID.empty());
}

// Reads one location holding two nodes, the first without a WireGuard block and the second with
// one. The summary test below depends on the same file and the same order of nodes.
TEST(ServerLists, GroupedFixture) {
  auto g = mustDecode<GroupedServersResponse>(test::ApiFixture("grouped_servers.json"));
  ASSERT_EQ(g.Servers.size(), 1u);
  const GroupedServer& loc = g.Servers[0];
  EXPECT_EQ(loc.NameI18n.at("zh"), "法兰克福");
  EXPECT_TRUE(loc.Recommended);
  ASSERT_EQ(loc.Protocols.size(), 1u);
  // The config of a protocol entry may be absent, so it is asserted before it is followed, as are
  // the nested blocks further down.
  ASSERT_TRUE(loc.Protocols[0].Config);
  EXPECT_EQ(loc.Protocols[0].Config->Flow, "xtls-rprx-vision");
  ASSERT_EQ(loc.Servers.size(), 2u);
  EXPECT_FALSE(loc.Servers[0].WireGuard);
  ASSERT_TRUE(loc.Servers[1].WireGuard);
  EXPECT_EQ(loc.Servers[1].WireGuard->MTU, 1420);
  // The public key of the WireGuard node must also be present in the general Config, as in the
  // decode table.
  EXPECT_EQ(loc.Servers[1].Config.PublicKey, "cHVibGlj");
  ASSERT_TRUE(loc.Display && loc.Display->Reliability);
  EXPECT_EQ(loc.Display->Reliability->NoticeRequired, false);
  ASSERT_TRUE(g.NetworkAccess);
  EXPECT_EQ(g.NetworkAccess->IndependentNodesAllowed, false);
  ASSERT_TRUE(g.AutoSelect);
  EXPECT_EQ(g.AutoSelect->ParallelProbe.Count, 3);
  ASSERT_EQ(g.AutoSelect->Candidates.size(), 1u);
  ASSERT_TRUE(g.AutoSelect->Candidates[0].Probe);
  EXPECT_EQ(g.AutoSelect->Candidates[0].Probe->Port, 443);
  ASSERT_TRUE(g.AutoConnect);
  EXPECT_EQ(g.AutoConnect->BudgetMs, 8000);
}

// Builds the printable summary of several records and checks two things for each: the credentials
// are absent, and one ordinary detail is present, so that a blank summary cannot pass.
TEST(Summaries, CredentialsNeverPrinted) {
  auto login = mustDecode<LoginResponse>(test::ApiFixture("login_response.json"));
  ASSERT_TRUE(login.TrafficState && login.TrafficState->Plan);
  // This limit is 10 * 1024^3, which does not fit in 32 bits, so a narrower field would fail here.
  EXPECT_EQ(login.TrafficState->TrafficLimit, 10737418240);
  EXPECT_EQ(login.Device->DeviceLimit, 5);

  auto g = mustDecode<GroupedServersResponse>(test::ApiFixture("grouped_servers.json"));
  // Both references point into g, which has to stay alive until the summaries below are built.
  const ServerInfo& vless = g.Servers[0].Servers[0];
  const ServerInfo& wg = g.Servers[0].Servers[1];

  // These two records are filled by position, so reordering their fields would move the secret
  // into another member and change what the test covers.
  QualityProbe probe{"https://probe.example/p", "probe-secret", "c1", "n1", "fp", ""};
  NodeProbeRequest answer{"probe-secret", "c1", "n1", "dev", "fp", 42};

  struct SummaryCase {
    std::string text;
    std::vector<std::string> secrets;
    std::string mustShow;
  };
  const SummaryCase cases[] = {
      {login.String(), {login.Token}, "u-1"},
      {vless.String(), {vless.Config.UUID}, "de1.nodes.example:443"},
      {wg.String(), {"cHJpdmF0ZQ==", "cHNr"}, "address=10.7.0.2/32"},
      {wg.WireGuard->String(), {"cHJpdmF0ZQ==", "cHNr"}, "private_key=<redacted>"},
      {probe.String(), {"probe-secret"}, "connection_id=c1"},
      {answer.String(), {"probe-secret"}, "latency_ms=42"},
  };
  for (const auto& c : cases) {
    // An empty secret would be found at position 0 and fail the check, so a fixture that lost its
    // token or UUID is noticed instead of passing unseen.
    for (const auto& s : c.secrets) EXPECT_EQ(c.text.find(s), std::string::npos) << c.text;
    EXPECT_NE(c.text.find(c.mustShow), std::string::npos) << c.text;
  }
}

// Parser messages often quote the text near the fault, and here that text is a session token. The
// three bodies break at different points: at the end of input, at an escape and at a control
// character.
TEST(Summaries, DecodeErrorsNeverQuoteTheBody) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2Vzc2lvbg.c2lnbmF0dXJl";
  const std::string bodies[] = {
      R"({"token":")" + token,              // cut off inside the token
      R"({"token":")" + token + R"(\x"})",  // bad escape
      R"({"token":")" + token + "\t\"}",    // raw control character
  };
  for (const auto& body : bodies) {
    auto r = json::DecodeText<LoginResponse>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(base::Is(r.error(), json::ErrSyntax)) << r.error().Text();
    // Searching for the middle segment alone also catches a message that quotes part of the token
    // and not the whole of it.
    EXPECT_EQ(r.error().Text().find("c2Vzc2lvbg"), std::string::npos) << r.error().Text();
  }
}

// The CIDR form wins when both addresses are set; otherwise the plain address is used with its
// blanks trimmed. Text made of spaces counts as empty, so the third row prints "address=" with
// nothing after it.
TEST(WireGuardString, AddressChoice) {
  struct Case {
    std::string cidr, address, want;
  };
  const Case cases[] = {
      {"10.0.0.2/32", "10.0.0.9", "WireGuardConfig{endpoint=e:1, address=10.0.0.2/32, private_key=<redacted>}"},
      {"", "  10.0.0.9 ", "WireGuardConfig{endpoint=e:1, address=10.0.0.9, private_key=<redacted>}"},
      {"  ", " ", "WireGuardConfig{endpoint=e:1, address=, private_key=<redacted>}"},
  };
  for (const auto& c : cases) {
    WireGuardConfig wg;
    wg.PrivateKey = "k";
    wg.Endpoint = "e:1";
    wg.AddressCIDR = c.cidr;
    wg.Address = c.address;
    EXPECT_EQ(wg.String(), c.want);
  }
  // The first entry with something left after trimming is returned in trimmed form: " " and "" are
  // passed over, " b " gives "b", and "c" does not matter. An empty list gives an empty string.
  EXPECT_EQ(firstNonEmptyString({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmptyString({}), "");
}

// Input is trimmed and lowercased, then matched against a fixed vocabulary. Inner characters are
// not repaired: "auto switch" with a space is not taken for "auto_switch" and falls to "other".
TEST(Normalizers, ReasonsAndNetworkTypes) {
  const std::pair<const char*, const char*> reasons[] = {
      {" User ", "user"},
      {"STALLED", "stalled"},
      {"auto_switch", "auto_switch"},
      {"session_expired", "session_expired"},
      {"", "other"},
      {"crashed", "other"},
      {"auto switch", "other"},
  };
  for (const auto& [in, want] : reasons) EXPECT_EQ(NormalizeDisconnectReason(in), want) << in;
  // Unknown network types fall to "unknown" where reasons fall to "other". "wired" is not accepted
  // as another word for ethernet.
  const std::pair<const char*, const char*> types[] = {
      {"WiFi", "wifi"}, {" cellular ", "cellular"}, {"Ethernet", "ethernet"}, {"wired", "unknown"}, {"", "unknown"},
  };
  for (const auto& [in, want] : types) EXPECT_EQ(NormalizeNetworkType(in), want) << in;
}

}  // namespace
}  // namespace tavro::apirecords
