// How App plugs the lifecycle checks into itself, on a whole App without a
// daemon: the sandbox and other-VPN checks, the preflight journal event and
// the support line of a failed repair.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/app_fixture.h"
#include "desktop/daemon_install.h"
#include "desktop/sandbox_preflight.h"
#include "desktop/support_log.h"
#include "sandbox/sandbox.h"

namespace tavro::desktop {
namespace {

using base::Error;

// How App wires the lifecycle checks, on a whole App without a daemon.
TEST(LifecycleWiring, AppChecksJournalAndRepairLines) {
  daemon_fixture::AppWithDaemon env({.fakeClock = false, .startDaemon = false});
  App& app = env.app();
  const auto ctx = base::Background();
  // Outside a sandbox the preflight passes and no other VPN is ever seen.
  SandboxPreflight& sandbox = AppTestPeer::sandbox(app);
  EXPECT_FALSE(sandbox.Check(ctx));
  EXPECT_FALSE(sandbox.ServiceDenied());
  EXPECT_FALSE(sandbox.DetectOtherVPN(ctx));
  EXPECT_FALSE(sandbox.CheckOtherVPNTakeover(ctx));
  EXPECT_FALSE(sandbox.OtherVPNTakeoverNoticeVisible());
  sandbox.SetOtherVPNTakeoverNotice(true);
  EXPECT_TRUE(sandbox.OtherVPNTakeoverNoticeVisible());
  sandbox.SetOtherVPNTakeoverNotice(false);
  EXPECT_EQ(DirectSendThroughAddress(ctx), "");
  // The interface's form of a permission error is still one.
  const Error denied = sandbox::NewPermissionError("network-control", "snap sandbox");
  EXPECT_TRUE(AppTestPeer::isSandboxPermission(denied));
  EXPECT_TRUE(AppTestPeer::isSandboxPermission(wrapError(denied)));
  EXPECT_FALSE(AppTestPeer::isSandboxPermission(wrapError(Error::New("other"))));
  // A preflight failure without a server snapshot names no snapshot.
  AppTestPeer::recordPreflightFailure(app, "servers", Error());
  AppTestPeer::recordPreflightFailure(app, "servers", base::Wrap(Error::New("dial tcp: refused"), "servers: "));
  auto journal = base::ReadFile(app.paths().journalPath);
  ASSERT_TRUE(journal) << journal.error().Text();
  size_t events = 0;
  for (const std::string& line : base::Split(*journal, "\n")) {
    if (line.find("connect_preflight_failed") == std::string::npos) continue;
    ++events;
    auto v = json::Value::parse(line);
    EXPECT_EQ(v["level"], "warn");
    EXPECT_EQ(v["cat"], "connect");
    const json::Value& f = v["fields"];
    EXPECT_EQ(f["stage"], "servers");
    EXPECT_EQ(f["err_type"], "base.wrapError");
    EXPECT_FALSE(f.contains("snapshot_age_ms"));
    EXPECT_FALSE(f.contains("snapshot_user_matches"));
  }
  EXPECT_EQ(events, 1u);
  // A failed repair reaches the support log, redacted.
  AppTestPeer::setRepairLauncher(app, [](const base::Context&) {
    return Error::New("install service: exit status 1: token=abcdefghijklmnopqrstuvwxyz0123456789");
  });
  Error err = app.RepairBackgroundService(ctx);
  EXPECT_EQ(AsAppError(err)->Code, "LOCAL_SERVICE_UNAVAILABLE");
  auto support = base::ReadFile(base::JoinPath(app.paths().logsDir, kSupportLogFile));
  ASSERT_TRUE(support) << support.error().Text();
  EXPECT_NE(support->find("background service repair failed: install service: exit status 1"), std::string::npos);
  EXPECT_EQ(support->find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << *support;
}

}  // namespace
}  // namespace tavro::desktop
