// The bindings over App agree with the bound-method list the page's
// identifiers come from, and the tunnel start stays out of the page's reach.
#include <gtest/gtest.h>

#include "app_backend.h"
#include "method_table.h"

namespace tavro::shell {
namespace {

TEST(AppBackend, EveryBindingIsABoundMethodWithItsArgumentCount) {
  auto bound = AppBackend::BoundByApp();
  ASSERT_FALSE(bound.empty());
  for (const auto& [name, args] : bound) {
    const BoundMethod* m = FindMethodByName(name);
    ASSERT_NE(m, nullptr) << name << " is bound over App but not in the bound-method list";
    EXPECT_EQ(m->args, args) << name;
  }
  for (const char* never : {"StartTunnel", "ServiceShutdown"}) {
    EXPECT_EQ(bound.count(never), 0u) << never;
    EXPECT_EQ(FindMethodByName(never), nullptr) << never;
  }
}

}  // namespace
}  // namespace tavro::shell
