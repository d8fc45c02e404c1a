/*
 * Pins the access rules with tables of inputs and expected results, from the category of a server,
 * through the verdict for an account and a single node, to the choice of protocol and the lookup
 * of node IDs. Servers and contexts come from the shared builders, and enum values are mostly
 * written as wire names and converted on the way in or out. Rows carry a name or input that is
 * printed on failure, so one run shows every row that breaks.
 */
#include "access/policy.h"

#include <gtest/gtest.h>

#include "access/fixtures.h"

namespace tavro::access {
namespace {

using namespace testing;  // NOLINT

// Names are matched after trimming and case folding, and the block counts only with schema 1. A
// missing, blank or wrongly versioned block gives "legacy", while a name that is present but not
// recognised gives "unknown", which the verdict table below refuses.
TEST(AccessCategory, FromDisplayBlock) {
  struct Case {
    std::optional<apirecords::ServerDisplay> display;
    const char* want;
  } cases[] = {
      {std::nullopt, "legacy"},
      {display("free_shared", "", "", 2), "legacy"},
      {display("free_shared", "", "", 0), "legacy"},
      {display("  "), "legacy"},
      {display("dedicated"), "dedicated"},
      {display(" Free_Shared "), "free_shared"},
      {display("INDEPENDENT_PRO"), "independent_pro"},
      {display("independent_free"), "independent_free"},
      {display("independent"), "unknown"},
      // Only a missing or empty name is legacy; the service naming it is not.
      {display("legacy"), "unknown"},
      {display("unknown"), "unknown"},
  };
  for (const auto& c : cases) {
    apirecords::GroupedServer s;
    s.Display = c.display;
    // The streamed text guards against a missing display block, since the first row has none to
    // read a category from.
    EXPECT_EQ(base::ToWire(CategoryOf(s)), c.want) << (c.display ? c.display->Category : "<none>");
  }
}

const AccessVerdict kAllow{true, VerdictReason::kNone, false};
// The lookup result is dereferenced unchecked, so reason must be a wire name that FromWire knows.
// The last field is false because no refusal in these tables asks for an upgrade prompt.
AccessVerdict denied(const char* reason) {
  return {false, *base::FromWire<VerdictReason>(reason), false};
}

// Account (network access) x server category x locked x flag.
TEST(AccessVerdicts, Table) {
  // The rows also fix which rule wins when several apply. A disabled flag or unknown category
  // beats the account's access; allowed false beats mode "full"; mode "denied" beats allowed true;
  // and a fair use reason replaces "locked". For example, "full" with "fair_use" on a locked
  // server gives "fair_use", while the same server without a reason gives "locked".
  struct Case {
    const char* name;
    bool flag;
    // Unset optionals matter here. Free shared servers need shared to be explicitly true, so
    // leaving it out refuses them, whereas an unset independent under mode "full" still admits a
    // legacy server and only an explicit false refuses it.
    std::optional<Access> access;
    const char* category;
    bool locked;
    AccessVerdict want;
  } cases[] = {
      {"free shared, flag off", false, Access{true, "full", "", {}, true}, "free_shared", false,
       denied("flag_disabled")},
      {"free shared, flag off, no access", false, std::nullopt, "free_shared", false, denied("flag_disabled")},
      {"unknown category", true, Access{true, "full"}, "unknown", false, denied("unknown_category")},
      {"unknown category, no access", true, std::nullopt, "unknown", false, denied("unknown_category")},
      {"no access, free shared", true, std::nullopt, "free_shared", false, denied("denied")},
      {"no access, legacy locked", true, std::nullopt, "legacy", true, denied("locked")},
      {"no access, dedicated", true, std::nullopt, "dedicated", false, kAllow},
      {"no access, independent free", false, std::nullopt, "independent_free", false, kAllow},
      {"allowed false", true, Access{false, "full"}, "legacy", false, denied("denied")},
      {"allowed false, traffic", true, Access{false, "full", " Traffic_Exceeded "}, "independent_pro", false,
       denied("traffic_exceeded")},
      {"allowed false, traffic, shared", true, Access{false, "full", "TRAFFIC_EXCEEDED", {}, true}, "free_shared",
       false, denied("traffic_exceeded")},
      {"allowed false, fair use", true, Access{false, "", "fair_use"}, "dedicated", false, denied("fair_use")},
      {"mode denied", true, Access{std::nullopt, " Denied "}, "legacy", false, denied("denied")},
      {"mode denied, allowed true", true, Access{true, "denied", "fair_use"}, "free_shared", false, denied("fair_use")},
      {"shared only, shared allowed, prompt",
       true,
       Access{true, "shared_only", "", {}, true, true},
       "free_shared",
       false,
       {true, VerdictReason::kSharedOnly, true}},
      {"shared only, shared allowed",
       true,
       Access{true, "shared_only", "", {}, true},
       "free_shared",
       false,
       {true, VerdictReason::kSharedOnly, false}},
      {"shared only, shared not said", true, Access{true, "shared_only"}, "free_shared", false, denied("denied")},
      {"shared only, shared false", true, Access{true, "shared_only", "", {}, false}, "free_shared", false,
       denied("denied")},
      {"shared only, legacy, fair use", true, Access{true, "shared_only", "Fair_Use"}, "legacy", false,
       denied("fair_use")},
      {"shared only, independent", true, Access{true, "shared_only"}, "independent_pro", false, denied("shared_only")},
      {"full, free shared allowed", true, Access{true, "full", "", {}, true}, "free_shared", false, kAllow},
      {"full, free shared not allowed", true, Access{true, "full"}, "free_shared", false, denied("denied")},
      {"full, locked, fair use", true, Access{true, "full", "fair_use"}, "independent_pro", true, denied("fair_use")},
      {"full, locked", true, Access{true, "full"}, "independent_pro", true, denied("locked")},
      {"full, independent not allowed", true, Access{true, "full", "", false}, "independent_free", false,
       denied("denied")},
      {"full, independent not allowed, traffic", true, Access{true, "full", "traffic_exceeded", false}, "legacy", false,
       denied("traffic_exceeded")},
      {"full, capitals and blank", true, Access{std::nullopt, "FULL "}, "legacy", false, kAllow},
      {"full, dedicated", true, Access{true, "full", "", true}, "dedicated", false, kAllow},
      {"other mode, free shared", true, Access{true, "", "", {}, true}, "free_shared", false, denied("unknown_mode")},
      {"other mode, allowed absent, locked", true, Access{std::nullopt, "trial"}, "legacy", true, denied("locked")},
      {"other mode, allowed absent", true, Access{std::nullopt, "trial"}, "legacy", false, denied("unknown_mode")},
      {"empty mode, allowed true, locked", true, Access{true, ""}, "dedicated", true, denied("locked")},
      {"empty mode, allowed true", true, Access{true, ""}, "legacy", false, kAllow},
  };
  for (const auto& c : cases) {
    // The category is converted directly from its wire name, so "legacy" works here although a
    // display block naming it yields "unknown". The name must be a known one, as the result is
    // dereferenced without a check.
    const AccessVerdict got = EvaluateAccess(context(c.flag, c.access), *base::FromWire<Category>(c.category), c.locked);
    EXPECT_EQ(got.Allowed, c.want.Allowed) << c.name;
    // Compared as wire text so that a failure prints the reason's name.
    EXPECT_EQ(base::ToWire(got.Reason), base::ToWire(c.want.Reason)) << c.name;
    EXPECT_EQ(got.UpgradePrompt, c.want.UpgradePrompt) << c.name;
  }
}

// A node's own fair use lock reason rewrites a refusal, but never turns an allowed server into a
// refused one. Free shared servers are the exception and keep their original reason: the second
// row stays "denied", while the independent server refused by "shared_only" in the last row
// becomes "fair_use".
TEST(AccessVerdicts, NodeLockedForFairUse) {
  struct Case {
    const char* name;
    apirecords::GroupedServer server;
    std::optional<Access> access;
    AccessVerdict want;
  } cases[] = {
      {"legacy locked, reason in capitals", server("a", "", true), std::nullopt, denied("fair_use")},
      {"free shared denial stays", server("b", "free_shared"), std::nullopt, denied("denied")},
      {"allowed stays allowed", server("c", "independent_pro"), Access{true, "full"}, kAllow},
      {"other denial becomes fair use", server("d", "independent_pro"), Access{true, "shared_only"},
       denied("fair_use")},
  };
  // Taken by value because the loop body changes the server; the odd spacing and capitals check
  // that the reason is trimmed and folded.
  for (auto c : cases) {
    c.server.LockedReason = " FAIR_USE ";
    EXPECT_EQ(EvaluateNodeAccess(context(true, c.access), c.server), c.want) << c.name;
  }
  // The control case: the same kind of locked server without a lock reason keeps the plain
  // "locked" verdict.
  apirecords::GroupedServer plain = server("e", "", true);
  EXPECT_EQ(EvaluateNodeAccess(context(true, std::nullopt), plain), denied("locked"));
}

// VLESS is preferred wherever it stands in the list, and WireGuard is the fallback when no VLESS
// entry is available. An entry is skipped when its status is "offline" after trimming and folding;
// an empty status counts as available.
TEST(AccessProtocols, PreferredEntryAndWireGuard) {
  using E = apirecords::ServerProtocolEntry;
  struct Case {
    const char* name;
    std::vector<E> entries;
    bool subServers;
    std::string preferredNode;  // empty: none
    // Not the same question as the preferred entry: with sub-servers present, WireGuard is still
    // preferred ("w") but the server as a whole is not a WireGuard server.
    bool wireGuard;
  } cases[] = {
      {"vless first", {entry("wireguard", "w"), entry(" VLESS ", "v")}, false, "v", false},
      {"offline vless skipped", {entry("vless", "v1", " Offline"), entry("vless", "v2", "online")}, false, "v2", false},
      {"only wireguard available", {entry("vless", "v", "offline"), entry("WireGuard", "w")}, false, "w", true},
      {"wireguard with sub-servers", {entry("vless", "v", "offline"), entry("wireguard", "w")}, true, "w", false},
      {"all offline", {entry("vless", "v", "offline"), entry("wireguard", "w", "OFFLINE")}, false, "", false},
      {"other protocols", {entry("trojan", "t")}, false, "", false},
      {"none", {}, false, "", false},
  };
  for (const auto& c : cases) {
    auto got = PreferredProtocol(c.entries);
    // An absent result is turned into an empty ID so that one comparison covers both outcomes.
    EXPECT_EQ(got ? got->NodeID : "", c.preferredNode) << c.name;
    apirecords::GroupedServer s;
    s.Protocols = c.entries;
    if (c.subServers) s.Servers.push_back(apirecords::ServerInfo{});
    EXPECT_EQ(IsWireGuardServer(s), c.wireGuard) << c.name;
  }
  // The VLESS-only lookup must not fall back to WireGuard.
  EXPECT_FALSE(PreferredVLESSProtocol({entry("wireguard", "w")}));
}

TEST(AccessNodes, NodeIDAndContainsNode) {
  apirecords::GroupedServer withEntry = server(" s1 ");
  withEntry.Protocols = {entry("vless", "")};
  EXPECT_EQ(NodeID(withEntry), "");  // the entry's id, even when empty

  apirecords::GroupedServer noEntry;
  // Without protocol entries the server's own ID is used, trimmed.
  noEntry.ID = " s2 ";
  EXPECT_EQ(NodeID(noEntry), "s2");

  apirecords::GroupedServer grouped;
  grouped.ID = "g";
  apirecords::ServerInfo sub;
  sub.ID = "sub-1";
  grouped.Servers.push_back(sub);

  // The three servers are found in different ways: the first by its entry's node ID, the second by
  // its own ID, and the third by its own ID or that of a sub-server.
  const std::vector<apirecords::GroupedServer> list = {server("a"), noEntry, grouped};
  struct Case {
    const char* id;
    bool want;
  } cases[] = {
      {"a-vless", true}, {" a-vless ", true}, {"a", false}, {"s2", true},  {"g", true},
      {"sub-1", true},   {" sub-1", true},    {"", false},  {"  ", false}, {"sub", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsNode(list, c.id), c.want) << c.id;
}

}  // namespace
}  // namespace tavro::access
