/*
 * Checks the default rule for LAN access in StartOptions and that a NoopAdapter, called through
 * the Adapter interface, reports success and zero traffic.
 */
#include "service/network/adapter.h"

#include <gtest/gtest.h>

namespace tavro::service::network {
namespace {

// An explicit AllowLAN wins over the kill switch. Left unset, it follows the opposite of the kill
// switch: off gives true, on gives false.
TEST(StartOptions, LANAllowed) {
  struct Case {
    std::optional<bool> allowLAN;
    bool killSwitch;
    bool want;
  } cases[] = {
      {std::nullopt, false, true}, {std::nullopt, true, false}, {true, true, true},
      {false, false, false},       {true, false, true},         {false, true, false},
  };
  for (const auto& c : cases) {
    StartOptions o;
    o.AllowLAN = c.allowLAN;
    o.KillSwitch = c.killSwitch;
    EXPECT_EQ(o.LANAllowed(), c.want) << c.allowLAN.value_or(false) << c.allowLAN.has_value() << c.killSwitch;
  }
}

TEST(NoopAdapter, NeverFails) {
  NoopAdapter a;
  Adapter& adapter = a;
  StartOptions o;
  o.Endpoint = {"127.0.0.1", 10808};
  EXPECT_FALSE(adapter.Start(base::Background(), o));
  EXPECT_FALSE(adapter.Health(base::Background()));
  TrafficStats s = adapter.Stats(base::Background());
  EXPECT_EQ(s.BytesSent, 0u);
  EXPECT_EQ(s.BytesRecv, 0u);
  EXPECT_FALSE(adapter.Stop(base::Background()));
}

}  // namespace
}  // namespace tavro::service::network
