// Shaping of the service's server records for display, and the policy
// decisions of session-aware calls.
#include <gtest/gtest.h>

#include "apirecords/errors.h"
#include "base/context.h"
#include "desktop/records_servers.h"
#include "desktop/session_hooks.h"

namespace tavro::desktop {
namespace {

apirecords::GroupedServer server(std::string id, std::string cc = "") {
  apirecords::GroupedServer s;
  s.ID = std::move(id);
  s.CountryCode = std::move(cc);
  return s;
}

TEST(NormalizeCountryCode, Table) {
  // Input is trimmed and upper-cased, and "uk" becomes "GB". Whatever is not two letters gives
  // "XX", so "DEU" fails by length and "D1" by its digit.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {" uk ", "GB"}, {"de", "DE"}, {"DEU", "XX"}, {"D1", "XX"}, {"", "XX"}}) {
    EXPECT_EQ(normalizeCountryCode(in), out) << in;
  }
  apirecords::GroupedServer s = server("a");
  // Sources are added from the weakest to the strongest: the plain Country gives NL, the display
  // location overrides it with FR, and the record's own CountryCode overrides both with IT.
  s.Country = "nl";
  EXPECT_EQ(serverCountryCode(s), "NL");
  s.Display = apirecords::ServerDisplay{};
  s.Display->Location = apirecords::ServerLocation{.CountryCode = "fr"};
  EXPECT_EQ(serverCountryCode(s), "FR");
  s.CountryCode = "it";
  EXPECT_EQ(serverCountryCode(s), "IT");
}

TEST(LocalizedServerName, Fallbacks) {
  EXPECT_EQ(localizedServerName(" Frankfurt ", {{"en", "x"}}), "Frankfurt");
  EXPECT_EQ(localizedServerName("", {{"zh", "法兰克福"}}), "法兰克福");
  // Blank counts as missing, for the name and for each translation: " " under "en" is skipped, and
  // "zh-Hans" is preferred to "zh".
  EXPECT_EQ(localizedServerName(" ", {{"en", " "}, {"zh-Hans", "汉"}, {"zh", "z"}}), "汉");
  EXPECT_EQ(localizedServerName("", {}), "");
}

TEST(ServerOutput, DisplayNamesCityLatencyTier) {
  // The record names two cities. The one in Display wins, so "Berlin" does not reach the output.
  apirecords::GroupedServer s = server(" loc-de ", "de");
  s.Name = "Germany";
  s.City = "Berlin";
  s.Display = apirecords::ServerDisplay{.SchemaVersion = 1};
  s.Display->Location = apirecords::ServerLocation{.City = "Frankfurt", .CityLocalized = "法兰克福"};
  s.Display->Naming = apirecords::ServerNaming{.Index = 2, .ShortName = "DE 2", .FullName = "Germany 2"};
  s.Quality = apirecords::ServerQuality{.LatencyMs = 85};
  const ServerOutput o = serverOutput("independent", true, std::nullopt, s);
  EXPECT_EQ(o.ServerID, "loc-de");
  EXPECT_EQ(o.ID, "loc-de");
  EXPECT_EQ(o.City, "Frankfurt");
  // Joined from the localized city and the short name. The ready-made "Germany 2" is passed over
  // while a city is known.
  EXPECT_EQ(o.FullName, "法兰克福 \u00b7 DE 2");
  EXPECT_EQ(o.PrimaryText, "Germany");
  EXPECT_EQ(o.Latency, "85ms");
  EXPECT_EQ(o.Index, 2);
  // The record lists no protocol, so the output falls back to "vless".
  EXPECT_EQ(o.Protocol, "vless");
  EXPECT_EQ(o.Country, "DE");
  EXPECT_EQ(o.SectionKey, "independent");

  // Only the category differs from s. A shared node shows no city in either form, which leaves the
  // full name without its first part, so "Germany 2" from the naming record is used.
  apirecords::GroupedServer shared = s;
  shared.Display->Category = "free_shared";
  const ServerOutput f = serverOutput("free_shared_nodes", true, std::nullopt, shared);
  ASSERT_EQ(f.Category, "free_shared");
  EXPECT_EQ(f.City, "");
  EXPECT_EQ(f.CityLocalized, "");
  EXPECT_EQ(f.FullName, "Germany 2");
  EXPECT_TRUE(f.Shared);
  EXPECT_EQ(f.Tier, "free");

  apirecords::GroupedServer plain = server("p");
  plain.Status = "Online";
  // Without a quality record the latency is an empty text and not "0ms".
  EXPECT_EQ(serverOutput("", false, std::nullopt, plain).Latency, "");
  EXPECT_EQ(tierLabel(access::Category::kLegacy, plain), "free");
  // Either sign is enough for "pro": Tier 1 with the status "Online", or Tier 0 with the status
  // "PREMIUM".
  plain.Tier = 1;
  EXPECT_EQ(tierLabel(access::Category::kLegacy, plain), "pro");
  plain.Tier = 0;
  plain.Status = "PREMIUM";
  EXPECT_EQ(tierLabel(access::Category::kUnknown, plain), "pro");
}

TEST(NetworkAccessOutput, AbsentAndPresent) {
  // With no policy, access is allowed although nothing is present, while the flags for each kind
  // of node stay false. The comparison is on text, so the order of the keys counts too.
  EXPECT_EQ(json::Dump(json::EncodeValue(networkAccessOutput(std::nullopt))),
            "{\"present\":false,\"allowed\":true,\"independentNodesAllowed\":false,\"sharedNodesAllowed\":false,"
            "\"upgradePromptRequired\":false}");
  apirecords::NetworkAccess na;
  na.Mode = "shared_only";
  na.SharedNodesAllowed = true;
  const NetworkAccessOutput o = networkAccessOutput(na);
  EXPECT_TRUE(o.Present);
  EXPECT_TRUE(o.Allowed);
  EXPECT_TRUE(o.SharedNodesAllowed);
  EXPECT_FALSE(o.IndependentNodesAllowed);
}

TEST(FlattenLegacyGroups, OneServerPerNestedNode) {
  apirecords::GroupedServer group = server("grp");
  group.Country = " Japan ";
  apirecords::ServerInfo a;
  a.ID = " jp-1 ";
  a.Port = 443;
  a.Protocol = "wireguard";
  apirecords::ServerInfo b;
  b.Name = "jp-2";
  group.Servers = {a, b};
  // A record without nested nodes passes through, and a group is replaced by its nodes: 1 + 2
  // gives 3, and "grp" itself is gone.
  const auto out = flattenLegacyGroups({server("plain"), group});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ID, "plain");
  EXPECT_EQ(out[1].ID, "jp-1");
  // Nodes take the country from their group, trimmed like the ID.
  EXPECT_EQ(out[1].Country, "Japan");
  ASSERT_EQ(out[1].Protocols.size(), 1u);
  EXPECT_EQ(out[1].Protocols[0].Protocol, "wireguard");
  EXPECT_EQ(out[1].Protocols[0].NodeID, "jp-1");
  EXPECT_EQ(out[1].Protocols[0].Port, 443);
  // This node has no ID, so its name serves as one, and its missing protocol becomes "vless".
  EXPECT_EQ(out[2].ID, "jp-2");
  EXPECT_EQ(out[2].Protocols[0].Protocol, "vless");
  EXPECT_TRUE(out[2].Servers.empty());
}

// Tests set only the parts of a service reply that decide the case; AsError() then turns it into
// the general error type the functions take.
apirecords::APIError reply(int64_t status, std::string code = "", std::string error = "") {
  apirecords::APIError e;
  e.StatusCode = status;
  e.Code = std::move(code);
  e.ErrorText = std::move(error);
  return e;
}

// A bare 502 or 503 is worth another try, but a 503 that carries a code is a deliberate answer and
// is final, like 400 and 404. An error that is no service reply, such as a refused connection, is
// retried; a stale response is not.
TEST(ServerListRetryable, Table) {
  EXPECT_TRUE(serverListRetryable(reply(502).AsError()));
  EXPECT_TRUE(serverListRetryable(reply(503).AsError()));
  EXPECT_FALSE(serverListRetryable(reply(503, "MAINT").AsError()));
  EXPECT_FALSE(serverListRetryable(reply(400).AsError()));
  EXPECT_FALSE(serverListRetryable(reply(404).AsError()));
  EXPECT_TRUE(serverListRetryable(base::Error::New("connection refused")));
  EXPECT_FALSE(serverListRetryable(apirecords::ErrStaleResponse));
}

// The reason comes from the status together with the code or text: an expired token under 401, an
// exceeded quota under 402. A bare 403 maps to "other" but still rules out recovery, with or
// without a code, whereas 404 and a cancelled call do not.
TEST(PolicyDisconnectReason, Table) {
  EXPECT_EQ(base::ToWire(policyDisconnectReason(reply(401, "", "invalid or expired token").AsError())),
            "session_expired");
  EXPECT_EQ(base::ToWire(policyDisconnectReason(reply(402, "traffic_exceeded").AsError())), "quota_exceeded");
  EXPECT_EQ(base::ToWire(policyDisconnectReason(reply(403).AsError())), "other");
  EXPECT_TRUE(prohibitedRecoveryError(reply(403).AsError()));
  EXPECT_TRUE(prohibitedRecoveryError(reply(403, "FAIR_USE_THROTTLED").AsError()));
  EXPECT_FALSE(prohibitedRecoveryError(reply(404).AsError()));
  EXPECT_FALSE(prohibitedRecoveryError(base::ErrCanceled));
}

}  // namespace
}  // namespace tavro::desktop
