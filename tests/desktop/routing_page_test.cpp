// The routing component's page side alone: the preferences' load and save,
// the live update of a connected tunnel and the routing report, through its
// hooks on a fake clock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "desktop/app_error.h"
#include "desktop/routing_updates.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// Stands in for the App and the daemon: each hook reads or records a field under mu_, and a test
// arranges those fields before it calls the component.
class RoutingPageTest : public ::testing::Test {
 protected:
  RoutingPageTest() {
    // Starts out connected with an attempt id, since live updates are expected for a connected
    // tunnel. The id comes back as the update's session id.
    status_.status = ipc::Status::kConnected;
    status_.attempt_id = "att-1";
  }
  RoutingUpdatesOptions Options() {
    return RoutingUpdatesOptions{
        .clock = &clock_,
        .loadPreferences = [this](const base::Context&) -> base::Result<routing::RoutingPreferences> {
          // The mutex guards the fields in case the component calls a hook from another thread.
          std::lock_guard lock(mu_);
          return stored_;
        },
        .savePreferences =
            [this](const base::Context&, const routing::RoutingPreferences& p) {
              std::lock_guard lock(mu_);
              stored_ = p;
              // Counts writes, so a test can tell a refused save from one that stored the same
              // value again.
              ++saves_;
              return base::Error();
            },
        .routingEnabled = [this] { return enabled_; },
        .candidate = [this](const base::Context&) -> base::Result<config::RoutingChoice> {
          std::lock_guard lock(mu_);
          // The candidate follows the effective preferences, which depend on enabled_ as well as
          // on what is stored.
          return config::RoutingChoice{{}, effectiveRoutingPreferences(stored_, enabled_)};
        },
        .status = [this](const base::Context&) -> base::Result<ipc::StatusResult> {
          std::lock_guard lock(mu_);
          // A set error hides status_, which is how a test plays a daemon that does not answer.
          if (statusErr_) return base::Fail(statusErr_);
          return status_;
        },
        .update = [this](const base::Context&, const ipc::UpdateRoutingParams& p) -> base::Result<ipc::RoutingUpdateResult> {
          std::lock_guard lock(mu_);
          // The request is recorded before the reply is returned, so refused updates count in
          // updates_ too.
          updates_.push_back(p);
          return reply_;
        },
        .trackEvent =
            [this](const std::string& event, const json::Value& props) {
              std::lock_guard lock(mu_);
              // Name and properties are joined into one string, so a test can compare the whole
              // event list at once.
              events_.push_back(event + " " + props.dump());
            },
        .recordDiagnostic =
            [this](const logging::Record& r) {
              std::lock_guard lock(mu_);
              journal_.push_back(r);
            },
    };
  }
  // The tunnel runs with the routing of prefs.
  void Running(const routing::RoutingPreferences& prefs) {
    ipc::RoutingSnapshot snap;
    snap.selection.preferences_digest = routingPreferencesDigest(effectiveRoutingPreferences(prefs, enabled_));
    // The session id must equal the attempt id set in the constructor for the report to belong to
    // this tunnel.
    snap.session_id = "att-1";
    status_.routing = snap;
  }

  base::FakeClock clock_;
  std::mutex mu_;
  routing::RoutingPreferences stored_;
  int saves_ = 0;
  bool enabled_ = true;
  ipc::StatusResult status_;
  base::Error statusErr_;
  ipc::RoutingUpdateResult reply_;
  std::vector<ipc::UpdateRoutingParams> updates_;
  std::vector<std::string> events_;
  std::vector<logging::Record> journal_;
};

TEST_F(RoutingPageTest, ASavedChoiceIsStoredAppliedToTheTunnelAndReported) {
  RoutingUpdates routing(Options());
  // The tunnel runs the default choice here, so saving "rules" later creates a difference that
  // calls for an update.
  Running(stored_);
  auto bad = routing.Save(base::Background(), SaveRoutingPreferencesInput{"sideways", "", {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(saves_, 0) << "an unknown mode writes nothing";

  // The daemon's answer has to be set before Save, because Save sends the update during the call.
  reply_.applied = false;
  reply_.reason = "timeout";
  // The mode is trimmed, so " rules " is stored and returned as "rules".
  auto saved = routing.Save(base::Background(), SaveRoutingPreferencesInput{" rules ", "  ", {}});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(stored_.SelectedTemplateID, "bypass-cn") << "a blank template keeps the stored (default) one";
  EXPECT_EQ(saved->Mode, "rules");
  ASSERT_EQ(updates_.size(), 1u) << "the connected tunnel gets the new choice";
  EXPECT_EQ(updates_[0].session_id, "att-1");
  EXPECT_EQ(updates_[0].selection.request_id, "routing-1");
  // The deadline is an absolute time three seconds ahead. The fake clock has not moved since the
  // save, so the value can be compared exactly.
  EXPECT_EQ(updates_[0].deadline, base::FormatRFC3339Nano(base::Time::FromSys(clock_.Now()).Add(3s)));
  EXPECT_EQ(saved->PendingReason, "timeout") << "the failed update's own reason";
  EXPECT_EQ(events_, std::vector<std::string>{R"(setting_change {"key":"routing_mode","value":"rules"})"});
  ASSERT_FALSE(journal_.empty());
  EXPECT_EQ(journal_.back().Event, "routing_state");
  EXPECT_EQ((*journal_.back().Fields)["trigger"], "selection_changed");
  EXPECT_EQ((*journal_.back().Fields)["last_update_result"], "failed");

  // A read retries the update that failed for a passing reason; applied now.
  reply_.applied = true;
  reply_.reason.clear();
  reply_.current = ipc::RoutingSnapshot{};
  // The confirmed snapshot carries the digest of the stored choice and the right session, so the
  // update counts as applied.
  reply_.current->selection.preferences_digest = routingPreferencesDigest(effectiveRoutingPreferences(stored_, true));
  reply_.current->session_id = "att-1";
  auto read = routing.Get(base::Background());
  ASSERT_TRUE(read);
  // One update from the save and one from this read. The "timeout" reason is what allowed the
  // retry.
  EXPECT_EQ(updates_.size(), 2u);
  EXPECT_EQ(routing.Last().result, "ok");
  EXPECT_EQ((*journal_.back().Fields)["trigger"], "read");
}

// Each row sets up one daemon state and asks for the pending reason of the same stored global
// choice.
TEST_F(RoutingPageTest, PendingReasonsFollowTheDaemonsState) {
  stored_.Mode = routing::Mode::kGlobal;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* pending;
  };
  const Case cases[] = {
      {"no daemon answer", [&] { statusErr_ = base::Error::New("no daemon"); }, "execution_state_unknown"},
      {"connecting", [&] { status_.status = ipc::Status::kConnecting; }, "waiting_for_connection"},
      {"connected without a routing report", [&] { status_.routing.reset(); }, "execution_state_unknown"},
      {"connected with the choice", [&] { Running(stored_); }, ""},
      {"connected with another choice",
       [&] {
         auto other = stored_;
         other.Mode = routing::Mode::kRules;
         Running(other);
       },
       "non_destructive_update_unavailable"},
  };
  for (const Case& c : cases) {
    // Resets what an earlier row arranged, or its error or routing report would decide this row
    // too.
    status_ = {};
    status_.status = ipc::Status::kConnected;
    statusErr_ = {};
    c.arrange();
    // A fresh component for each row, so no earlier update result can influence the reason.
    RoutingUpdates routing(Options());
    // Output only reports and does not try an update, so a differing choice shows as
    // "non_destructive_update_unavailable".
    EXPECT_EQ(routing.Output(base::Background(), "read", stored_).PendingReason, c.pending) << c.name;
  }
}

TEST_F(RoutingPageTest, RoutingOffReportsGlobalAndAFallbackOnce) {
  enabled_ = false;
  // The stored mode stays "rules"; only the reported mode changes while routing is off.
  stored_.Mode = routing::Mode::kRules;
  RoutingUpdates routing(Options());
  auto out = routing.Output(base::Background(), "foreground", stored_);
  EXPECT_FALSE(out.RoutingEnabled);
  EXPECT_EQ(out.Mode, "global");
  EXPECT_EQ(out.TemplateFallbackReason, "routing_disabled");

  // With routing on again, the fallback reason comes from the selection made next and not from the
  // disabled state.
  enabled_ = true;
  (void)routing.Selection(routing::RoutingPreferences{.TemplateFallbackReason = "template_unavailable"});
  EXPECT_EQ(routing.Output(base::Background(), "read", stored_).TemplateFallbackReason, "template_unavailable");
  EXPECT_EQ(routing.Output(base::Background(), "read", stored_).TemplateFallbackReason, "") << "shown once";
}

}  // namespace
}  // namespace tavro::desktop
