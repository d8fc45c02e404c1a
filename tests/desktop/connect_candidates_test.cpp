// The alternatives of a person's connect: the origin's region, in the order
// alternates, same city, list order.
#include "desktop/connect_candidates.h"

#include <gtest/gtest.h>

namespace tavro::desktop {
namespace {

// Country and city are stored just as given, so the tests can pass mixed case and stray spaces and
// leave the normalizing to the code under test.
apirecords::GroupedServer server(const std::string& id, const std::string& country, const std::string& city = "",
                          const std::string& protocol = "vless") {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.CountryCode = country;
  s.City = city;
  s.Protocols = {apirecords::ServerProtocolEntry{protocol, id, 443, "online", std::nullopt}};
  return s;
}

struct Fixture {
  apirecords::GroupedServer origin = server("o", "DE", "Berlin");
  std::vector<access::Section> sections;

  Fixture() {
    // The entry with spaces is trimmed to d5 and the repeat is dropped, so d5 appears once in the
    // results. Alternates must be set before the origin is copied into the section below.
    origin.Alternates = {" d5 ", "x9", "d5"};  // x9 lies in another section
    access::Section main;
    main.Key = "independent";
    // Each entry tests one rule against a vless origin in Berlin, DE: d1 matches by country only,
    // d2 by city too once normalized, d3 lies in another country, d4 has another protocol, d5
    // qualifies as an alternate, and d6 is locked just below.
    main.Servers = {origin,
                    server("d1", "de", "Munich"),
                    server("d2", "DE", " berlin "),
                    server("d3", "NL", "Berlin"),
                    server("d4", "DE", "Berlin", "wireguard"),
                    server("d5", "DE", "Hamburg"),
                    server("d6", "DE", "Berlin")};
    // Index 6 is d6, counting the origin as 0; a server inserted before it would shift the lock.
    main.Servers[6].Locked = true;
    access::Section other;
    other.Key = "free_shared_nodes";
    other.Servers = {server("x9", "DE", "Berlin")};
    sections = {main, other};
  }
};

// Joins id and source, as in "d5:alternates", so one comparison covers order and origin of each
// candidate.
std::vector<std::string> labelled(const std::vector<RegionCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(access::NodeID(c.server) + ":" + c.source);
  return out;
}

TEST(SameRegionCandidates, AlternatesThenTheCityThenListOrderWithinTheOriginsCountry) {
  Fixture f;
  const CandidateEligible unlocked = [](const apirecords::GroupedServer& s) { return !s.Locked; };
  struct Case {
    const char* name;
    int limit;
    std::set<std::string> excluded;
    std::vector<std::string> want;
  } cases[] = {
      {"limit two", 2, {}, {"d5:alternates", "d2:list_order"}},
      {"everything that qualifies", 9, {}, {"d5:alternates", "d2:list_order", "d1:list_order"}},
      {"an excluded alternate", 2, {"d5"}, {"d2:list_order", "d1:list_order"}},
      {"no limit", 0, {}, {}},
  };
  // In the second row d2 comes before d1, though listed later, because it shares the origin's
  // city; both still carry the source list_order. A limit of 0 yields nothing rather than
  // everything.
  for (const auto& c : cases) {
    EXPECT_EQ(labelled(ladderSameRegionCandidates(f.sections, unlocked, c.excluded, c.limit, f.origin)), c.want)
        << c.name;
  }
  // Without an eligibility test the locked server counts too.
  EXPECT_EQ(labelled(ladderSameRegionCandidates(f.sections, nullptr, {}, 9, f.origin)),
            (std::vector<std::string>{"d5:alternates", "d2:list_order", "d6:list_order", "d1:list_order"}));
}

TEST(SameRegionCandidates, NoneWithoutAKnownCountryOrSection) {
  Fixture f;
  for (const char* country : {"", "XX", "Atlantis"}) {
    auto origin = f.origin;
    origin.CountryCode = country;
    // The section's copy is changed along with the argument, so the unknown country is the only
    // thing that can empty the list.
    f.sections[0].Servers[0] = origin;
    EXPECT_TRUE(ladderSameRegionCandidates(f.sections, nullptr, {}, 2, origin).empty()) << country;
  }
  // Here the country is known, but the server belongs to no section.
  EXPECT_TRUE(ladderSameRegionCandidates(f.sections, nullptr, {}, 2, server("elsewhere", "DE")).empty());
}

TEST(SameRegionCandidates, TheDisplayLocationNamesTheRegionFirst) {
  auto s = server("a", "DE", "Berlin");
  EXPECT_EQ(ladderServerCountry(s), "DE");
  EXPECT_EQ(ladderServerCity(s), "berlin");
  s.Display = apirecords::ServerDisplay{};
  s.Display->Location = apirecords::ServerLocation{};
  // The display location wins over the plain fields, and "uk" is turned into the standard code GB.
  s.Display->Location->CountryCode = "uk";
  s.Display->Location->City = " London ";
  EXPECT_EQ(ladderServerCountry(s), "GB");
  EXPECT_EQ(ladderServerCity(s), "london");
  s = server("b", "", "");
  s.Country = "nl";
  EXPECT_EQ(ladderServerCountry(s), "NL") << "the country name when nothing else is given";
}

TEST(LadderTrace, SourcesFallBackToListOrder) {
  LadderTrace t;
  t.sources["a"] = "alternates";
  EXPECT_EQ(t.sourceOf("a"), "alternates");
  EXPECT_EQ(t.sourceOf("b"), "list_order");
  auto shared = std::make_shared<LadderTrace>(t);
  const auto ctx = base::WithValue(base::Background(), ladderTraceKey, shared);
  // Equal shared pointers mean the context hands back the same trace, not a copy.
  EXPECT_EQ(ladderTraceOf(ctx), shared);
  EXPECT_EQ(ladderTraceOf(base::Background()), nullptr);
}

}  // namespace
}  // namespace tavro::desktop
