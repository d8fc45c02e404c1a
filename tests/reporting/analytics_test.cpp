/*
 * Checks what the analytics side lets out: which properties survive sanitize, which relay address
 * analyticsEndpoint derives from an API base, and which tracked events end up in the manager's
 * queue. The first two are plain functions run over tables of cases. The queue tests share a
 * fixture that opens a Manager on a temporary directory, switches analytics on in config and
 * preferences, and acknowledges consent. From there a test calls Track and reads Queue, steering
 * sampling and time through a settable draw and a fake clock.
 */
#include "reporting/analytics.h"

#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reporting/manager.h"
#include "test_support/temp_dir.h"

namespace tavro::reporting {
namespace {

TEST(Analytics, PropertiesFollowTheirRules) {
  // A property may be kept, rewritten or dropped without the event being refused. The rules depend
  // on the event: err "timeout" becomes "other" in connect_failed but survives in login_result,
  // and rid passes when stage is "report" but not when it is "tunnel". Type counts as well:
  // attempt 4 as a number goes, "2" as a string stays.
  struct Case {
    std::string event;
    json::Value in;
    json::Value out;
  };
  // As conn_id this comes back in lowercase, but inside the value of a setting_change it makes the
  // whole value disappear.
  const std::string upperUUID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const std::vector<Case> cases = {
      {"feature_use", {{"key", "boost"}}, {{"key", "boost"}}},
      {"feature_use", {{"key", "routing_mode"}}, json::Value::object()},
      {"setting_change", {{"key", "routing_mode"}, {"value", "rules"}}, {{"key", "routing_mode"}, {"value", "rules"}}},
      {"connect_failed", {{"err", "timeout"}}, {{"err", "other"}}},
      {"login_result", {{"err", "timeout"}, {"method", "email"}}, {{"method", "email"}, {"err", "timeout"}}},
      {"connect_failed", {{"rid", "abc123-XYZ99"}, {"stage", "tunnel"}}, {{"stage", "tunnel"}}},
      {"connect_failed", {{"rid", "abc123-XYZ99"}, {"stage", "report"}}, {{"stage", "report"}, {"rid", "abc123-XYZ99"}}},
      {"connect_success", {{"node_cc", "de"}, {"attempt", 4}}, json::Value::object()},
      {"connect_success", {{"node_cc", "DE"}, {"attempt", "2"}}, {{"attempt", "2"}, {"node_cc", "DE"}}},
      {"setting_change", {{"key", "kill_switch"}, {"value", std::string(201, 'a')}}, {{"key", "kill_switch"}}},
      {"setting_change", {{"key", "kill_switch"}, {"value", "a@b"}}, {{"key", "kill_switch"}}},
      {"setting_change", {{"key", "kill_switch"}, {"value", "see www.example"}}, {{"key", "kill_switch"}}},
      {"setting_change", {{"key", "kill_switch"}, {"value", "id " + upperUUID}}, {{"key", "kill_switch"}}},
      {"setting_change", {{"key", "kill_switch"}, {"value", "10.1.2.3"}}, {{"key", "kill_switch"}}},
      {"setting_change", {{"key", "kill_switch"}, {"value", true}}, {{"key", "kill_switch"}, {"value", true}}},
      {"connection_stall_detected", {{"conn_id", upperUUID}, {"since_connect_s", 12.0}, {"mode", "auto"}},
       {{"conn_id", base::ToLower(upperUUID)}, {"mode", "auto"}, {"since_connect_s", 12.0}}},
      {"connection_stall_detected", {{"since_connect_s", 1.5}, {"mode", "quick"}}, json::Value::object()},
      {"network_changed", {{"from", "lte"}, {"to", "wifi"}, {"connected", true}},
       {{"from", "unknown"}, {"to", "wifi"}, {"connected", true}}},
      {"connection_recovery_failed", {{"disconnect_reason", "weird"}}, {{"disconnect_reason", "other"}}},
      {"api_domain_switch", {{"from_idx", 0}, {"to_idx", 1}, {"reason", "crash"}}, {{"from_idx", 0}, {"to_idx", 1}}},
      {"tunnel_abnormal_exit", {{"proc", "service"}, {"reason", "crash"}}, {{"proc", "service"}, {"reason", "crash"}}},
      {"no_such_event", {{"key", "boost"}}, json::Value::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.in.dump());
    EXPECT_EQ(sanitize(c.event, c.in), c.out);
  }
}

TEST(Analytics, RelayAddressRules) {
  struct Case {
    std::string base;
    std::string want;  // or the error text
    bool ok;
  };
  // Path and query of the base give way to the batch path, so "/api/v1?x=1" leaves just scheme,
  // host and port behind. Plain HTTP passes for the loopback hosts and has its own error
  // elsewhere, while a wrong scheme, user information and unparsable text share one message.
  const std::vector<Case> cases = {
      {"https://api.example.com/api/v1/", "https://api.example.com/api/r/a/batch/", true},
      {"http://localhost:8080/api/v1?x=1", "http://localhost:8080/api/r/a/batch/", true},
      {"http://[::1]:9000/", "http://[::1]:9000/api/r/a/batch/", true},
      {"http://127.0.0.1/", "http://127.0.0.1/api/r/a/batch/", true},
      {"http://api.example.com/", "analytics API requires HTTPS", false},
      {"ftp://api.example.com/", "invalid analytics API URL", false},
      {"https://user:pw@api.example.com/", "invalid analytics API URL", false},
      {"not a url", "invalid analytics API URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = analyticsEndpoint(c.base);
    ASSERT_EQ(bool(r), c.ok);
    // Compares the address or the error text; the assertion above has already settled which of the
    // two it is.
    EXPECT_EQ(r ? *r : r.error().Text(), c.want);
  }
}

// Opens a manager with analytics active and crash reports off. The queue is not empty when a test
// starts: app_install is already in it, and the expected names, sizes and indexes below count on
// that.
class TrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Directory = dir_.File("reporting");
    o.Version = "2.0.0";
    o.Build = "200";
    o.Channel = "dev";
    o.clock = &clock_;
    // Reads u_ at the time of the draw, so a test can change the sampling result between two Track
    // calls.
    o.uniform = [this] { return std::optional<double>(u_); };
    o.startLoop = false;
    mgr_ = *Manager::New(o);
    Config c;
    c.Known = true;
    c.AnalyticsEnabled = true;
    mgr_->ApplyConfig(c);
    // What comes back is an error, so false means success. The first argument is analytics, the
    // second crash reports.
    ASSERT_FALSE(mgr_->SetPreferences(true, false));
    ASSERT_FALSE(mgr_->AcknowledgeConsent());
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : mgr_->Queue()) out.push_back(e.event);
    return out;
  }
  size_t count(const std::string& event) {
    size_t n = 0;
    for (const auto& e : mgr_->Queue()) n += e.event == event;
    return n;
  }
  tavro::test::TempDir dir_;
  base::FakeClock clock_;
  double u_ = 0.5;
  std::shared_ptr<Manager> mgr_;
};

TEST_F(TrackTest, TheFirstSuccessIsAlwaysReportedAndLaterOnesAreSampled) {
  mgr_->Track("connect_success", json::Value{{"mode", "manual"}});  // 0.5 is above the 0.2 rate
  mgr_->Track("connect_success", json::Value{{"mode", "manual"}});
  // Now below the rate, so the third success is queued under its own name. The first went in as
  // first_connect_success instead, and the second left nothing.
  u_ = 0.1;
  mgr_->Track("connect_success", json::Value{{"mode", "manual"}});
  mgr_->Track("first_connect_success", json::Value{{"mode", "manual"}});
  EXPECT_EQ(names(), (std::vector<std::string>{"app_install", "first_connect_success", "connect_success"}));
  const auto q = mgr_->Queue();
  EXPECT_EQ(q[1].properties["product"], "tavro");
  EXPECT_EQ(q[1].properties["platform"], "linux");
  EXPECT_EQ(q[1].properties["env"], "dev");
  EXPECT_EQ(q[1].properties["member"], "free");
  EXPECT_EQ(q[1].properties["$process_person_profile"], false);
  // Sequence numbers go to queued events: the second success, dropped by sampling between these
  // two, used none up.
  EXPECT_EQ(q[2].properties["q"].get<uint64_t>(), q[1].properties["q"].get<uint64_t>() + 1);
}

TEST_F(TrackTest, DailyCapsRollOverAtUTCMidnight) {
  for (int i = 0; i < 11; ++i) mgr_->Track("connect_failed", json::Value{{"stage", "tunnel"}});
  EXPECT_EQ(count("connect_failed"), 10u);
  mgr_->Track("app_open", json::Value{{"cold", true}});
  clock_.Advance(std::chrono::minutes(10));
  mgr_->Track("app_open", json::Value{{"cold", false}});  // a warm open within 30 minutes
  mgr_->Track("app_open", json::Value{{"cold", true}});
  mgr_->Track("app_open", json::Value{{"cold", true}});
  mgr_->Track("app_open", json::Value{{"cold", true}});  // the fourth counted open of the day
  EXPECT_EQ(count("app_open"), 3u);
  // A full day crosses midnight whatever the starting hour, so both caps start afresh and
  // connect_failed goes from 10 to 11. The warm open counts this time, as far more than 30 minutes
  // have passed, and takes app_open from 3 to 4.
  clock_.Advance(std::chrono::hours(24));
  mgr_->Track("connect_failed", json::Value{{"stage", "tunnel"}});
  mgr_->Track("app_open", json::Value{{"cold", false}});
  EXPECT_EQ(count("connect_failed"), 11u);
  EXPECT_EQ(count("app_open"), 4u);
  EXPECT_EQ(mgr_->Queue().back().properties["d_inst"], "1");
}

TEST_F(TrackTest, AFullQueueDropsTheOldestOfTheHighestClass) {
  mgr_->Track("login_result", json::Value{{"method", "email"}});
  // app_install, login_result and these 498 make exactly 500, the size at which the next Track has
  // to make room.
  for (int i = 0; i < 498; ++i) mgr_->Track("feature_use", json::Value{{"key", "share"}});
  ASSERT_EQ(mgr_->Queue().size(), 500u);
  mgr_->Track("register_result", json::Value{{"method", "guest"}});
  EXPECT_EQ(mgr_->Queue().size(), 500u);
  // 498 less one: the newcomer is let in at the cost of a feature_use, though the two entries at
  // the head are older. Age alone therefore does not decide what goes.
  EXPECT_EQ(count("feature_use"), 497u);
  EXPECT_EQ(mgr_->Queue()[0].event, "app_install");
  EXPECT_EQ(mgr_->Queue()[1].event, "login_result");
}

}  // namespace
}  // namespace tavro::reporting
