/*
 * Pins the diagnostic log path of each channel, the fixed errors that Windows service queries give
 * on Linux, and that registering the router works with no engine set up.
 */
#include "service/service.h"

#include <gtest/gtest.h>

#include "service/engine/router_registration.h"

namespace tavro::service {
namespace {

TEST(DiagnosticLogPath, ByChannel) {
  EXPECT_EQ(DiagnosticLogPath(false), "/var/log/zelmar/diagnostics.jsonl");
  EXPECT_EQ(DiagnosticLogPath(true), "/var/log/zelmar-test/diagnostics.jsonl");
}

TEST(WindowsServiceQueries, AlwaysUnavailableOnLinux) {
  auto state = WindowsServiceStatus();
  // A false result holds an error, which makes the error() call below valid.
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Text(), "Windows Service status is only available on Windows");
  auto text = WindowsServiceDiagnostics();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "Windows Service diagnostics are only available on Windows");
}

TEST(EngineRouterRegistration, SucceedsWithoutAnEngine) {
  // The returned value is an error, so false means success.
  EXPECT_FALSE(engine::RegisterSwappableRouter());
}

}  // namespace
}  // namespace tavro::service
