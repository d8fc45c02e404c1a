/*
 * Checks how servers are grouped into titled sections and which node quick connect picks. Section
 * results are flattened into small comparable views, so a row can state the order, titles and
 * server IDs it expects in one literal. The quick connect table then compares the chosen node,
 * whether the plan was used and the number of the rule that decided. Both tables build their
 * access contexts with the shared fixtures, and leaving the access out means that no account
 * information is known.
 */
#include <gtest/gtest.h>

#include "access/fixtures.h"
#include "access/policy.h"

namespace tavro::access {
namespace {

using namespace testing;  // NOLINT

apirecords::GroupedServer sectioned(std::string id, std::string category, std::string key, std::string title = "",
                             bool locked = false) {
  // The server is built without a category and the display block is set afterwards, so the block
  // is present even when category is empty and can carry a section key and title.
  apirecords::GroupedServer s = server(id, "", locked);
  s.Display = display(std::move(category), std::move(key), std::move(title));
  return s;
}

// Holds server IDs in place of whole servers, which keeps expected values short. The defaulted
// comparison covers the order of the IDs as well as the other fields.
struct SectionView {
  std::string key;
  std::string title;
  std::vector<std::string> ids;
  bool hasUnlocked;
  bool operator==(const SectionView&) const = default;
};

std::vector<SectionView> view(const std::vector<Section>& sections) {
  std::vector<SectionView> out;
  for (const auto& s : sections) {
    SectionView v{s.Key, s.Title, {}, s.HasUnlocked};
    for (const auto& srv : s.Servers) v.ids.push_back(srv.ID);
    out.push_back(v);
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SectionView. It prints the number of IDs, not the IDs themselves.
void PrintTo(const SectionView& v, std::ostream* os) {
  *os << v.key << "/" << v.title << "/" << v.ids.size() << "/" << v.hasUnlocked;
}

TEST(AccessSections, GroupingOrderAndTitles) {
  const SectionTitles noTitles;
  // Filled by position. The "fallback titles" row shows the first text used for independent nodes
  // and the third for the legacy section.
  const SectionTitles fallback{"Independent", "Free", "Other", "Dedicated"};
  apirecords::GroupedServer noProtocols = sectioned("np", "independent_pro", "independent_nodes");
  // With neither protocols nor sub-servers there is nothing to connect to, so this server must
  // vanish from the result.
  noProtocols.Protocols.clear();
  apirecords::GroupedServer oldSchema = sectioned("v2", "independent_pro", "independent_nodes", "Pro");
  // Another schema makes the whole block void: the server lands in the legacy section and its
  // title "Pro" is not used there.
  oldSchema.Display->SchemaVersion = 2;
  apirecords::GroupedServer grouped = sectioned("grp", "independent_pro", "independent_nodes");
  grouped.Protocols.clear();
  // One sub-server is enough to keep a server that has no protocol entries of its own.
  grouped.Servers.push_back(apirecords::ServerInfo{});

  struct Case {
    const char* name;
    bool flag;
    std::vector<apirecords::GroupedServer> servers;
    SectionTitles titles;
    // The last value of a section is true when at least one of its servers is usable. An unknown
    // category is listed but never usable, so U and the locked Lk together still give false.
    std::vector<SectionView> want;
  } cases[] = {
      {"rank order",
       true,
       {server("L"), sectioned("F", "free_shared", "free_shared_nodes", "Free"),
        sectioned("I", "independent_pro", "independent_nodes", "Pro"),
        sectioned("D", "dedicated", "dedicated_nodes", "Mine")},
       noTitles,
       {{"dedicated_nodes", "Mine", {"D"}, true},
        {"legacy", "", {"L"}, true},
        {"independent_nodes", "Pro", {"I"}, true},
        {"free_shared_nodes", "Free", {"F"}, false}}},
      {"equal ranks keep first appearance",
       true,
       {sectioned("I", "independent_pro", "independent_nodes"), server("L")},
       noTitles,
       {{"independent_nodes", "", {"I"}, true}, {"legacy", "", {"L"}, true}}},
      {"free shared skipped while the flag is off",
       false,
       {sectioned("F", "free_shared", "free_shared_nodes"), server("L")},
       noTitles,
       {{"legacy", "", {"L"}, true}}},
      {"first non-empty title wins",
       true,
       {sectioned("I1", "independent_pro", "independent_nodes", "  "),
        sectioned("I2", "independent_pro", "independent_nodes", " Pro "),
        sectioned("I3", "independent_pro", "independent_nodes", "Later")},
       noTitles,
       {{"independent_nodes", "Pro", {"I1", "I2", "I3"}, true}}},
      {"fallback titles",
       true,
       {sectioned("I", "independent_pro", "independent_nodes"), server("L"),
        sectioned("X", "independent_pro", "other_nodes", "Ignored")},
       fallback,
       {{"independent_nodes", "Independent", {"I"}, true}, {"legacy", "Other", {"L", "X"}, true}}},
      {"old schema and unknown key go to legacy",
       true,
       {oldSchema, sectioned("K", "independent_free", " independent_nodes ", "Free pro")},
       noTitles,
       {{"legacy", "", {"v2"}, true}, {"independent_nodes", "Free pro", {"K"}, true}}},
      {"unconnectable servers skipped, grouped kept",
       true,
       {noProtocols, grouped},
       noTitles,
       {{"independent_nodes", "", {"grp"}, true}}},
      {"locked and unknown servers never unlock",
       true,
       {sectioned("U", "mystery", "independent_nodes"),
        sectioned("Lk", "independent_pro", "independent_nodes", "", true)},
       noTitles,
       {{"independent_nodes", "", {"U", "Lk"}, false}}},
  };
  for (const auto& c : cases) {
    // No access is given, so free shared servers are refused even with the flag on, which is why
    // section F expects false.
    EXPECT_EQ(view(BuildSections(c.servers, context(c.flag, std::nullopt), c.titles)), c.want) << c.name;
  }
}

TEST(AccessSections, UnlockedFollowsTheAccount) {
  // Under "shared_only" only a free shared section has usable servers.
  const std::vector<apirecords::GroupedServer> list = {sectioned("F", "free_shared", "free_shared_nodes"),
                                                sectioned("I", "independent_pro", "independent_nodes")};
  auto sections = BuildSections(list, context(true, Access{true, "shared_only", "", {}, true}), {});
  // Stops the test here on a wrong count, since the lines below index both sections.
  ASSERT_EQ(sections.size(), 2u);
  // The free shared server was listed first but ranks last, so index 1 is its section.
  EXPECT_EQ(sections[0].Key, "independent_nodes");
  EXPECT_FALSE(sections[0].HasUnlocked);
  EXPECT_TRUE(sections[1].HasUnlocked);
}

// A latency of 0 leaves the quality block as it was, so a freshly built server stays unmeasured
// rather than measuring 0 ms and beating the others.
apirecords::GroupedServer withLatency(apirecords::GroupedServer s, int64_t latency, bool recommended = false) {
  if (latency) {
    apirecords::ServerQuality q;
    q.LatencyMs = latency;
    s.Quality = q;
  }
  s.Recommended = recommended;
  return s;
}

// Builds a plan with a single candidate and keeps the node ID as given, blanks included, because
// the rules table tests both padded and blank IDs.
apirecords::AutoConnectPlan plan(std::string firstNode, int64_t schema = 1) {
  apirecords::AutoConnectPlan p;
  p.SchemaVersion = schema;
  apirecords::AutoConnectCandidate c;
  c.NodeID = std::move(firstNode);
  p.Candidates.push_back(c);
  return p;
}

// Rule 1 picks a premium server, rule 2 takes the plan's node, rule 3 takes the first usable free
// shared server, and 0 means nothing was chosen. Within rule 1 a recommendation outranks latency:
// of a (40, recommended), b (50) and c (30, recommended), c wins because it is the faster of the
// recommended pair.
TEST(AccessQuickConnect, Rules) {
  apirecords::GroupedServer wg = server("wg", "independent_pro");
  // The category alone would qualify this server; replacing its entry leaves WireGuard as its sole
  // protocol, which is what makes rule 1 pass over it.
  wg.Protocols = {entry("wireguard", "wg-node")};
  const std::optional<Access> sharedFull = Access{true, "full", "", {}, true};
  // Allowed is false on purpose: it rules out the independent server in rule 1, yet the plan is
  // still taken because the mode is known and shared nodes are allowed.
  const std::optional<Access> sharedOnly = Access{false, " Shared_Only", "", {}, true};

  struct Case {
    const char* name;
    std::vector<apirecords::GroupedServer> servers;
    std::optional<Access> access;
    bool flag;
    // The plan's node need not be in the server list, as the schema 0 row shows with no servers at
    // all. Its ID is returned untrimmed (" n1 "), but a blank one is skipped and the choice falls
    // through to rule 3.
    std::optional<apirecords::AutoConnectPlan> plan;
    QuickConnectChoice want;
  } cases[] = {
      {"recommended beats lower latency",
       {withLatency(server("a", "independent_pro"), 10), withLatency(server("b"), 0, true)},
       std::nullopt,
       true,
       std::nullopt,
       {"b-vless", false, 1}},
      {"measured beats unmeasured",
       {withLatency(server("a"), 0), withLatency(server("b"), 30)},
       std::nullopt,
       true,
       std::nullopt,
       {"b-vless", false, 1}},
      {"lower latency wins",
       {withLatency(server("a"), 30), withLatency(server("b"), 20)},
       std::nullopt,
       true,
       std::nullopt,
       {"b-vless", false, 1}},
      {"equal latency keeps the first",
       {withLatency(server("a"), 20), withLatency(server("b"), 20)},
       std::nullopt,
       true,
       std::nullopt,
       {"a-vless", false, 1}},
      {"unmeasured later never wins",
       {withLatency(server("a"), 20), withLatency(server("b"), 0)},
       std::nullopt,
       true,
       std::nullopt,
       {"a-vless", false, 1}},
      {"recommended pair by latency",
       {withLatency(server("a"), 40, true), withLatency(server("b"), 50), withLatency(server("c"), 30, true)},
       std::nullopt,
       true,
       std::nullopt,
       {"c-vless", false, 1}},
      {"locked, wireguard and dedicated skipped",
       {server("l", "", true), wg, server("d", "dedicated"), server("x", "independent_free")},
       std::nullopt,
       true,
       std::nullopt,
       {"x-vless", false, 1}},
      {"plan when no premium server", {server("f", "free_shared")}, sharedFull, true, plan(" n1 "), {" n1 ", true, 2}},
      {"plan ignores allowed false", {server("i", "independent_pro")}, sharedOnly, true, plan("n1"), {"n1", true, 2}},
      {"plan schema 0", {}, sharedFull, true, plan("n1", 0), {"n1", true, 2}},
      {"plan schema 2 skipped", {server("f", "free_shared")}, sharedFull, true, plan("n1", 2), {"f-vless", false, 3}},
      {"plan blank node skipped", {server("f", "free_shared")}, sharedFull, true, plan("  "), {"f-vless", false, 3}},
      {"plan needs the flag", {server("f", "free_shared")}, sharedFull, false, plan("n1"), {}},
      {"plan needs shared allowed", {}, Access{true, "full"}, true, plan("n1"), {}},
      {"plan needs a known mode", {}, Access{true, "trial", "", {}, true}, true, plan("n1"), {}},
      {"first free shared server",
       {server("f0", "free_shared", true), server("f1", "free_shared"), server("f2", "free_shared")},
       sharedFull,
       true,
       std::nullopt,
       {"f1-vless", false, 3}},
      {"free shared not allowed", {server("f", "free_shared")}, Access{true, "full"}, true, std::nullopt, {}},
      {"nothing", {}, std::nullopt, true, std::nullopt, {"", false, 0}},
  };
  for (const auto& c : cases) {
    const QuickConnectChoice got = QuickConnect(c.servers, context(c.flag, c.access), c.plan);
    EXPECT_EQ(got.NodeID, c.want.NodeID) << c.name;
    EXPECT_EQ(got.UseAutoConnect, c.want.UseAutoConnect) << c.name;
    // The rule number is checked too, because the same node could be reached by a different rule.
    EXPECT_EQ(got.Rule, c.want.Rule) << c.name;
  }
}

}  // namespace
}  // namespace tavro::access
