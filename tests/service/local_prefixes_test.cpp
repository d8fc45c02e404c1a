/*
 * Checks how directly attached network prefixes are picked out of a JSON route listing, and how
 * the listing itself is run. A RouteLister supplies the text, and LocalNetworkPrefixes runs it
 * under a context with a deadline and parses the result. Failure, timeout and cancellation all end
 * in an empty list rather than an error.
 */
#include "service/network/local_prefixes.h"

#include <gtest/gtest.h>

namespace tavro::service::network {
namespace {

using Prefixes = std::vector<std::string>;

TEST(DirectPrefixes, FromRouteListing) {
  struct Case {
    const char* name;
    const char* json;
    Prefixes want;
  } cases[] = {
      {"typical host",
       R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},)"
       R"({"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.2","flags":[]}])",
       {"192.0.2.0/24"}},
      {"kept and dropped routes",
       R"([{"dst":"192.168.1.0/24","dev":"enp3s0"},)"
       R"({"dst":"192.168.1.1","dev":"enp3s0"},)"
       R"({"dst":"10.8.0.0/16","dev":"zelmar0"},)"
       R"({"dst":"172.16.0.0/12","gateway":"192.168.1.1","dev":"enp3s0"},)"
       R"({"dst":"172.17.0.0/16","gateway":"","dev":"docker0"},)"
       R"({"dst":"","dev":"enp3s0"},)"
       R"({"dev":"enp3s0"},)"
       R"({"dst":"192.168.1.0/24","dev":"wlan0"}])",
       {"192.168.1.0/24", "172.17.0.0/16", "192.168.1.0/24"}},
      {"empty output", "", {}},
      {"empty array", "[]", {}},
      {"no JSON", "Error: ipv4: FIB table does not exist.", {}},
      {"object instead of array", R"({"dst":"10.0.0.0/8"})", {}},
      {"wrong member type", R"([{"dst":"10.0.0.0/8","dev":"eth0"},{"dst":5}])", {}},
      {"null entry", R"([null,{"dst":"10.0.0.0/8","dev":"eth0"}])", {"10.0.0.0/8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectPrefixesFromRouteJSON(c.json), c.want) << c.name;
}

TEST(LocalNetworkPrefixes, ListerFailuresGiveNothing) {
  const RouteLister failing = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail(base::Error::New("ip route: exit 1"));
  };
  EXPECT_EQ(LocalNetworkPrefixes(base::Background(), failing), Prefixes{});
  // A default-constructed RouteLister holds no function, and calling it would throw
  // std::bad_function_call, so it has to be caught beforehand or handled.
  EXPECT_EQ(LocalNetworkPrefixes(base::Background(), RouteLister()), Prefixes{});

  const RouteLister canned = [](const base::Context& ctx) -> base::Result<std::string> {
    // The background context has no deadline of its own, so this one was added by
    // LocalNetworkPrefixes.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return std::string(R"([{"dst":"192.168.1.0/24","dev":"eth0"}])");
  };
  EXPECT_EQ(LocalNetworkPrefixes(base::Background(), canned), Prefixes{"192.168.1.0/24"});
}

TEST(LocalNetworkPrefixes, HangingListingIsGivenUp) {
  const RouteLister hanging = [](const base::Context& ctx) -> base::Result<std::string> {
    ctx.Wait();
    // A valid listing that arrives after the context has ended must still be discarded.
    return std::string(R"([{"dst":"192.168.1.0/24","dev":"eth0"}])");
  };
  EXPECT_EQ(LocalNetworkPrefixes(base::Background(), hanging, std::chrono::milliseconds(10)), Prefixes{});
}

TEST(LocalNetworkPrefixes, CallerCancellationEndsTheListing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init capture is needed because C++17 does not let a lambda capture a structured binding
  // directly.
  const RouteLister hanging = [&cancel = cancel](const base::Context& c) -> base::Result<std::string> {
    cancel();  // the caller gives up while the listing runs
    c.Wait();
    return std::string(R"([{"dst":"192.168.1.0/24","dev":"eth0"}])");
  };
  EXPECT_EQ(LocalNetworkPrefixes(ctx, hanging, std::chrono::hours(1)), Prefixes{});
}

TEST(LocalNetworkPrefixes, SystemListingRuns) {
  // The content depends on the machine; every prefix has the shape kept.
  for (const auto& p : LocalNetworkPrefixes(base::Background())) {
    EXPECT_NE(p.find('/'), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace tavro::service::network
