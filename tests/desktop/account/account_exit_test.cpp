// The account exit alone: the session, the daemon and the stop are hooks, on
// a fake clock.
#include "desktop/account/account_exit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apirecords/errors.h"
#include "base/context.h"
#include "desktop/app_error.h"

namespace tavro::desktop {
namespace {

// Drives log-out and account deletion with hooks in place of the session, daemon and service. Most
// hooks append a word to one shared list, so a test proves the order of the work by comparing that
// list. Other fixture fields script the answers: the session, the run lock, the daemon's status
// and the errors. A test sets those fields, builds an AccountExit from Options(), makes one call
// and reads the lists, clearing them before the next call.
auth::Session Signed(const std::string& user, bool guest = false) {
  auth::Session s;
  s.IsLoggedIn = true;
  s.IsGuest = guest;
  s.UserID = user;
  return s;
}

class AccountExitTest : public ::testing::Test {
 protected:
  // The hooks capture the fixture and read its fields when called, so a field changed after
  // Options() still takes effect. The fixture must outlive the AccountExit built from it.
  AccountExitOptions Options() {
    AccountExitOptions o;
    o.clock = &clock_;
    o.currentSession = [this] { return session_; };
    o.logoutAfterTunnelStopped = [this](const base::Context&) -> base::Result<auth::Session> {
      steps_.push_back("logout-after-stop");
      return auth::Session{};
    };
    o.logout = [this](const base::Context&) -> base::Result<auth::Session> {
      steps_.push_back("logout");
      return auth::Session{};
    };
    o.continueAsGuest = [this](const base::Context&) -> base::Result<auth::Session> {
      steps_.push_back("guest");
      return Signed("guest-1", true);
    };
    o.cancelRuns = [this] { steps_.push_back("cancel"); };
    // Returning false plays a connect that does not give up the run lock.
    o.holdRunLock = [this](const base::Context&) {
      steps_.push_back("hold");
      return lockFree_;
    };
    o.releaseRunLock = [this] { steps_.push_back("release-lock"); };
    o.keepConnectedOff = [this](const base::Context&) { steps_.push_back("keep-off"); };
    o.stopTunnel = [this](const base::Context&) {
      steps_.push_back("stop");
      return stopErr_;
    };
    o.releaseNetworkBlock = [](const base::Context&) { return base::Error(); };
    o.cleanupSettled = [](const base::Context&, base::Duration) { return true; };
    // Each status check uses up one scripted answer; once the list is empty the daemon reports
    // disconnected. A test that scripts nothing therefore sees the tunnel down at the first check.
    o.daemonStatus = [this](const base::Context&) -> base::Result<ipc::StatusResult> {
      ipc::StatusResult s;
      s.status = statuses_.empty() ? ipc::Status::kDisconnected : statuses_.front();
      if (!statuses_.empty()) statuses_.erase(statuses_.begin());
      return s;
    };
    o.stopBeforeSessionReset = [this](const base::Context&) {
      steps_.push_back("stop-before-reset");
      return base::Error();
    };
    o.deleteAccount = [this](const base::Context&) {
      steps_.push_back("delete");
      return deleteErr_;
    };
    o.fetchProfile = [this](const base::Context&) { return profileErr_; };
    o.clearLastEmail = [this] {
      steps_.push_back("clear-email");
      return base::Error();
    };
    // Only the stage records of a deletion are kept; other journal events are ignored.
    o.journal = [this](const logging::Record& r) {
      if (r.Event == "delete_stage") stages_.push_back((*r.Fields)["stage"].get<std::string>());
    };
    return o;
  }

  base::FakeClock clock_;
  auth::Session session_ = Signed("user-1");
  std::vector<std::string> steps_;
  std::vector<std::string> stages_;
  std::vector<ipc::Status> statuses_;
  bool lockFree_ = true;
  base::Error stopErr_;
  base::Error deleteErr_;
  base::Error profileErr_;
};

// The lock is taken before the stop and given back last, so the session ends while no connect can
// hold the lock. Log-out uses the logout-after-stop hook; the plain logout hook belongs to
// deletion.
TEST_F(AccountExitTest, LogoutBringsTheTunnelDownUnderTheRunLockBeforeTheSessionEnds) {
  AccountExit exit(Options());
  auto out = exit.Logout(base::Background());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_FALSE(out->DisconnectWarning);
  EXPECT_EQ(steps_,
            (std::vector<std::string>{"cancel", "hold", "keep-off", "stop", "logout-after-stop", "release-lock"}));
}

// In the first row the first check finds the tunnel up, a second stop runs and the next check
// finds it down: the log-out succeeds with a warning. In the second row both checks find it up, so
// the session is kept and the call fails.
TEST_F(AccountExitTest, ATunnelThatStaysUpIsStoppedOnceMoreAndThenKeepsTheSession) {
  struct Case {
    const char* name;
    std::vector<ipc::Status> statuses;  // the daemon's answers to the checks, in order
    bool ok;
  };
  const Case cases[] = {
      {"down after the second stop", {ipc::Status::kConnected, ipc::Status::kDisconnected}, true},
      {"still up", {ipc::Status::kConnected, ipc::Status::kConnected}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps_.clear();
    statuses_ = c.statuses;
    AccountExit exit(Options());
    auto out = exit.Logout(base::Background());
    EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "stop"), 2);
    EXPECT_EQ(steps_.back(), "release-lock") << "the lock goes back whatever the outcome";
    if (c.ok) {
      ASSERT_TRUE(out);
      EXPECT_TRUE(out->DisconnectWarning);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_TRUE(HasAppErrorKind(out.error(), "logout_disconnect_failed"));
    EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "logout-after-stop"), 0);
  }
  // A connect that keeps the run lock fails the log-out before any stop.
  steps_.clear();
  // A lock that was never obtained is not released either, so the list ends at "hold".
  lockFree_ = false;
  AccountExit exit(Options());
  EXPECT_FALSE(exit.Logout(base::Background()));
  EXPECT_EQ(steps_, (std::vector<std::string>{"cancel", "hold"}));
}

// Deletion stops the tunnel before it asks the service, and registers the guest after the old
// session is logged out.
TEST_F(AccountExitTest, DeletionEndsInAGuestSessionAndALateAnswerCountsWhenTheAccountIsGone) {
  {
    AccountExit exit(Options());
    auto out = exit.DeleteAccount(base::Background());
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->IsGuest);
    EXPECT_EQ(steps_, (std::vector<std::string>{"stop-before-reset", "delete", "clear-email", "logout", "guest"}));
    EXPECT_EQ(stages_, (std::vector<std::string>{"stop_tunnel", "delete_request", "logout", "register_guest"}));
  }
  // A stale answer whose account the profile read no longer finds.
  steps_.clear();
  stages_.clear();
  // The stale answer alone does not tell whether the deletion went through. The profile read
  // decides: its 404 counts as success.
  deleteErr_ = apirecords::ErrStaleResponse;
  profileErr_ = apirecords::decodeAPIError(404, nullptr, R"({"error":"not found"})");
  {
    AccountExit exit(Options());
    ASSERT_TRUE(exit.DeleteAccount(base::Background()));
    // Index 2 is the stage right after stop_tunnel and delete_request.
    EXPECT_EQ(stages_.at(2), "delete_verified_gone");
  }
  // A stale answer of an account that still exists fails; nothing is reset.
  steps_.clear();
  // An empty error makes the profile read succeed, while deleteErr_ still holds the stale answer
  // from the step before.
  profileErr_ = {};
  {
    AccountExit exit(Options());
    EXPECT_FALSE(exit.DeleteAccount(base::Background()));
    EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "logout"), 0);
  }
  // A guest has nothing to delete.
  steps_.clear();
  session_ = Signed("guest-0", true);
  AccountExit exit(Options());
  auto out = exit.DeleteAccount(base::Background());
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->IsGuest);
  // No hook that records a step ran, not even the tunnel stop.
  EXPECT_TRUE(steps_.empty());
}

}  // namespace
}  // namespace tavro::desktop
