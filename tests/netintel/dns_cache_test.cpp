/*
 * Checks the DNS cache used for control-plane connections, from picking the authority out of a URL
 * and filtering addresses to preparing, serving and dialing cached entries. The fixture gives the
 * cache a scripted resolver, a fake clock and a generation counter, so a test moves time or
 * changes the generation and then looks at what the cache still serves. Prepare has to run before
 * ForDial can return an entry, and DialCached takes the entry that ForDial gave. Lookup counts,
 * the epoch and Entries() show whether a step did work or reused what was there.
 */
#include "netintel/dns_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace tavro::netintel {
namespace {

using namespace std::chrono_literals;

TEST(ControlDNSAuthorityTest, OnlyHTTPSOnPort443WithoutUserInformation) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://API.Example.COM:443/api/v1/", "api.example.com:443"},
      {"https://api.example.com/api/v1/", "api.example.com:443"},
      {"https://[2001:DB8::5]/x", "[2001:db8::5]:443"},
      {"http://api.example.com/api/v1/", ""},
      {"https://user@api.example.com/", ""},
      {"https://user:pw@api.example.com/", ""},
      {"https://api.example.com:8443/", ""},
      {"HTTPS://api.example.com/", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlDNSAuthority(c.url), c.want) << c.url;
}

TEST(ControlDNSAuthorityTest, AnswerFollowsThePortAskedForEachTime) {
  // The same URL asked for alternately with two ports, and alternating URLs.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(ControlDNSAuthority("https://api.example.com:8443/", 8443), "api.example.com:8443");
    // An answer remembered by URL alone would fail here: the previous call accepted this URL for
    // 8443, but its port does not match 443.
    EXPECT_EQ(ControlDNSAuthority("https://api.example.com:8443/", 443), "");
    EXPECT_EQ(ControlDNSAuthority("https://api.example.com/", 443), "api.example.com:443");
    EXPECT_EQ(ControlDNSAuthority("https://other.example.com/", 443), "other.example.com:443");
  }
}

TEST(UsableAddressesTest, KeepsTheFirstFourDistinctUsableInOrder) {
  EXPECT_EQ(
      UsableAddresses({"192.0.2.1", "192.0.2.1", "224.0.0.5", "2001:DB8::1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}),
      (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.2", "192.0.2.3"}));
  // Unspecified, multicast, link-local and unparsable entries are all dropped, leaving the last
  // one.
  EXPECT_EQ(UsableAddresses({"0.0.0.0", "::", "ff02::1", "fe80::1%eth0", "bogus", "198.51.100.7"}),
            (std::vector<std::string>{"198.51.100.7"}));
}

// A resolver whose answers the test scripts, per host; counts lookups.
struct ScriptedResolver {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, int> lookups;
  std::set<std::string> hang;
  // The returned function holds a pointer to this object, so the resolver must outlive every cache
  // built with it.
  LookupFunc fn() {
    return [this](const base::Context& ctx, const std::string& host) -> base::Result<std::vector<std::string>> {
      bool hangs;
      {
        std::lock_guard<std::mutex> l(mu);
        ++lookups[host];
        hangs = hang.count(host) > 0;
      }
      // The lock is released before this wait. Holding it would stall lookups of other hosts for
      // as long as one host hangs.
      if (hangs) {
        ctx.Wait();
        return base::Fail(ctx.Err());
      }
      std::lock_guard<std::mutex> l(mu);
      auto it = answers.find(host);
      if (it == answers.end()) return base::Fail(base::Error::New("no such host"));
      return it->second;
    };
  }
  int count(const std::string& h) {
    std::lock_guard<std::mutex> l(mu);
    // A host that was not looked up gives 0, since operator[] inserts a zero count.
    return lookups[h];
  }
};

// Members are destroyed in reverse order, so dns goes before the clock, generation and resolver
// that it refers to. Keep it declared last.
struct DNSFixture : ::testing::Test {
  base::FakeClock clock;
  std::atomic<uint64_t> generation{1};
  ScriptedResolver resolver;
  std::unique_ptr<ControlPlaneDNS> dns;
  void SetUp() override {
    resolver.answers["a.example"] = {"192.0.2.10", "192.0.2.11"};
    resolver.answers["b.example"] = {"198.51.100.1"};
    // The generation is read through a callback, so a test can change it after construction and
    // the cache sees the new value.
    dns = std::make_unique<ControlPlaneDNS>([this] { return generation.load(); }, resolver.fn(), clock);
  }
};

TEST_F(DNSFixture, PreparedEntriesServeDirectDialsOfTheirAuthority) {
  dns->Prepare(base::Background(), {"a.example:443", "b.example:443"});
  auto e = dns->ForDial("a.example:443", "a.example:443", false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ips, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(e->generation, 1u);
  EXPECT_FALSE(dns->ForDial("a.example:443", "a.example:443", true)) << "a proxied request never uses the cache";
  EXPECT_FALSE(dns->ForDial("a.example:443", "", false)) << "not the request's own authority";
  EXPECT_TRUE(dns->ForDial("a.example:443", "a.example:443", false)) << "an unused fresh entry stays";
}

// The epoch staying at 1 shows that the second call also installed no new set of entries.
TEST_F(DNSFixture, SecondPreparationCostsNothingWhileEverythingIsFresh) {
  dns->Prepare(base::Background(), {"a.example:443", "b.example:443"});
  dns->Prepare(base::Background(), {"a.example:443", "b.example:443"});
  EXPECT_EQ(resolver.count("a.example"), 1);
  EXPECT_EQ(dns->Epoch(), 1u);
}

// The resolver has no answer for c.example, so its lookup fails and leaves no entry. The second
// preparation asks for that host again while a.example stays at one lookup.
TEST_F(DNSFixture, AHostLeftWithoutAddressesIsLookedUpAgain) {
  dns->Prepare(base::Background(), {"a.example:443", "c.example:443"});
  dns->Prepare(base::Background(), {"a.example:443", "c.example:443"});
  EXPECT_EQ(resolver.count("a.example"), 1);
  EXPECT_EQ(resolver.count("c.example"), 2);
  EXPECT_TRUE(dns->ForDial("a.example:443", "a.example:443", false));
}

TEST_F(DNSFixture, EntriesExpireAfterADay) {
  dns->Prepare(base::Background(), {"a.example:443"});
  // The limit is exclusive: an entry aged 23:59:59 is served, and one aged exactly 24 hours is
  // not.
  clock.Advance(24h - 1s);
  EXPECT_TRUE(dns->ForDial("a.example:443", "a.example:443", false));
  clock.Advance(1s);
  EXPECT_FALSE(dns->ForDial("a.example:443", "a.example:443", false));
  EXPECT_TRUE(dns->Entries().empty()) << "the stale entry is deleted by that dial";
}

TEST_F(DNSFixture, AGenerationChangeMakesEntriesUnusableAtOnce) {
  dns->Prepare(base::Background(), {"a.example:443"});
  // The clock stands still in this test, so the generation alone makes the entry unusable.
  generation = 2;
  EXPECT_FALSE(dns->ForDial("a.example:443", "a.example:443", false));
  EXPECT_TRUE(dns->Entries().empty());
  dns->Prepare(base::Background(), {"a.example:443"});
  EXPECT_EQ(resolver.count("a.example"), 2);
}

// An empty list clears entries that are still fresh, and does so without a lookup.
TEST_F(DNSFixture, NothingWantedLeavesAnEmptyCache) {
  dns->Prepare(base::Background(), {"a.example:443"});
  dns->Prepare(base::Background(), {});
  EXPECT_TRUE(dns->Entries().empty());
  EXPECT_EQ(resolver.count("a.example"), 1);
}

TEST_F(DNSFixture, APreparationWhoseCallerEndedInstallsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The scripted answer for a.example does not depend on the context, so a successful lookup alone
  // must not be enough to fill the cache.
  cancel();
  dns->Prepare(ctx, {"a.example:443"});
  EXPECT_TRUE(dns->Entries().empty());
}

TEST_F(DNSFixture, AHangingResolverCostsAtMostTheBudgetAndTheOthersAreKept) {
  resolver.hang.insert("b.example");
  // The fake clock moves only when a test advances it, so this cache is built on the system clock
  // and the wait takes real time.
  dns = std::make_unique<ControlPlaneDNS>([this] { return generation.load(); }, resolver.fn(), base::SystemClock());
  const auto start = std::chrono::steady_clock::now();
  dns->Prepare(base::Background(), {"a.example:443", "b.example:443"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2500ms);
  // The lower bound shows that the hanging lookup was given its time, the upper one that Prepare
  // itself ended it, since the background context does not end.
  EXPECT_GE(took, 1900ms);
  auto entries = dns->Entries();
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries.count("a.example:443"));
}

TEST_F(DNSFixture, CachedDialSplitsTheBudgetOverTheAddressesLeft) {
  dns->Prepare(base::Background(), {"a.example:443"});
  auto e = dns->ForDial("a.example:443", "a.example:443", false);
  ASSERT_TRUE(e);
  std::vector<std::pair<std::string, base::Duration>> attempts;
  std::function<base::Result<int>(const base::Context&, const std::string&, base::Duration)> dial =
      [&](const base::Context&, const std::string& ip, base::Duration share) -> base::Result<int> {
    attempts.emplace_back(ip, share);
    if (ip == "192.0.2.10") {  // a black hole: the attempt uses up its share
      // Advancing the clock is what makes the failed attempt cost time. With 5 s for two addresses
      // the first gets 5 / 2 = 2.5 s; after it 2.5 s remain for one address, so the second gets
      // 2.5 s as well.
      clock.Advance(share);
      return base::Fail(base::Error::New("i/o timeout"));
    }
    return 7;
  };
  auto conn = dns->DialCached<int>(base::Background(), "a.example:443", *e, dial);
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn, 7);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].second, 2500ms);
  EXPECT_EQ(attempts[1].second, 2500ms);
  EXPECT_TRUE(dns->ForDial("a.example:443", "a.example:443", false)) << "a success keeps the entry";
}

TEST_F(DNSFixture, CachedDialThatFailsEverywhereDropsItsEntryUnlessReplaced) {
  dns->Prepare(base::Background(), {"a.example:443"});
  auto e = dns->ForDial("a.example:443", "a.example:443", false);
  ASSERT_TRUE(e);
  std::function<base::Result<int>(const base::Context&, const std::string&, base::Duration)> refuse =
      [](const base::Context&, const std::string& ip, base::Duration) -> base::Result<int> {
    return base::Fail(base::Error::New("connect " + ip + ": connection refused"));
  };
  auto conn = dns->DialCached<int>(base::Background(), "a.example:443", *e, refuse);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "connect 192.0.2.11: connection refused") << "the last dial error";
  EXPECT_TRUE(dns->Entries().empty());

  // An entry that a later preparation installed is not removed by a dial of the older one.
  dns->Prepare(base::Background(), {"a.example:443"});
  auto older = *dns->ForDial("a.example:443", "a.example:443", false);
  generation = 2;
  // The new generation makes the first entry unusable, so this call looks the host up again and
  // installs an entry with another epoch. Under the old generation the fresh entry would have been
  // kept.
  dns->Prepare(base::Background(), {"a.example:443"});
  generation = 2;
  // With equal epochs the last check would prove nothing, because the dialed entry would be the
  // installed one.
  ASSERT_NE(older.epoch, dns->Epoch());
  (void)dns->DialCached<int>(base::Background(), "a.example:443", older, refuse);
  EXPECT_EQ(dns->Entries().size(), 1u);
}

}  // namespace
}  // namespace tavro::netintel
