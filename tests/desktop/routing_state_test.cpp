// Routing state of a whole App: selections handed to the daemon, saved
// preferences, the report the interface reads and live updates of a running
// tunnel against the stand-in daemon.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "desktop/app_error.h"
#include "desktop/app_fixture.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/routing_updates.h"

namespace tavro::desktop {
namespace {

using daemon_fixture::AppWithDaemon;

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns an empty string both for unreadable JSON and for a missing template id.
std::string templateOf(const std::string& file) {
  auto v = json::Parse(readFile(file));
  return v && v->contains("selectedTemplateId") ? (*v)["selectedTemplateId"].get<std::string>() : "";
}

// Starts a tunnel whose routing selection is the one the App makes for prefs.
ipc::RoutingSelection startWithRouting(AppWithDaemon& env, const routing::RoutingPreferences& prefs) {
  ipc::StartTunnelParams p;
  p.config_json = "{}";
  p.node_id = "node-1";
  p.allow_lan = false;
  // Making a selection uses up a version number, so tests compare later versions with the one
  // returned here.
  p.routing = AppTestPeer::routing(env.app()).Selection(prefs);
  auto r = AppTestPeer::attempt(env.app()).Start(base::Background(), 0, p);
  // A failed start is recorded but does not stop the helper, which still returns the selection it
  // sent.
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return *p.routing;
}

// Builds preferences from plain text. The rule list is empty but present, which digests
// differently from an absent one.
routing::RoutingPreferences prefs(std::string mode, std::string tmpl, std::string fallback = "") {
  routing::RoutingPreferences p;
  p.Mode = routing::ModeValue::FromText(mode);
  p.SelectedTemplateID = std::move(tmpl);
  p.TemplateFallbackReason = std::move(fallback);
  return p;
}

TEST(RoutingDigest, DefaultsFillAndTheFallbackReasonIsNotPartOfIt) {
  const auto global = routingPreferencesDigest(prefs("global", "bypass-cn"));
  // A SHA-256 digest has 32 bytes, which makes 64 lower-case hex characters.
  EXPECT_EQ(global.size(), 64u);
  EXPECT_EQ(global.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(routingPreferencesDigest(prefs("", "")), global) << "an empty mode digests like global";
  // The fallback reason describes how the choice was reached. If it were part of the digest, the
  // same routing would look like a changed one.
  EXPECT_EQ(routingPreferencesDigest(prefs("global", "bypass-cn", "template_unavailable")), global);
  EXPECT_NE(routingPreferencesDigest(prefs("rules", "bypass-cn")), global);
  auto withRule = prefs("rules", "bypass-cn");
  // One added rule must change the digest, or a running tunnel would not be seen as outdated after
  // a rule edit.
  withRule.UserRules.push_back(routing::Rule{"field", {"example.com"}, {}, "", "", "direct"});
  EXPECT_NE(routingPreferencesDigest(withRule), routingPreferencesDigest(prefs("rules", "bypass-cn")));
}

// Pins the exact text that is hashed: the key order, no spaces, and null or [] for the rule list.
// A change there alters the digest of unchanged preferences.
TEST(RoutingDigest, AnAbsentRuleListIsNullAndAnEmptyOneAList) {
  // Computes the digest independently of the tested code, so both sides cannot be wrong in the
  // same way.
  const auto sha = [](const std::string& text) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits per byte keep leading zeros: the byte 10 becomes "0a" and not "a".
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
  };
  auto absent = prefs("global", "bypass-cn");
  absent.UserRulesAbsent = true;
  EXPECT_EQ(routingPreferencesDigest(absent), sha(R"({"mode":"global","selectedTemplateId":"bypass-cn","userRules":null})"));
  // The built-in defaults have an absent rule list, so they match the null form and not the empty
  // list.
  EXPECT_EQ(routingPreferencesDigest(routing::DefaultPreferences()), routingPreferencesDigest(absent));
  EXPECT_EQ(routingPreferencesDigest(prefs("global", "bypass-cn")),
            sha(R"({"mode":"global","selectedTemplateId":"bypass-cn","userRules":[]})"));
}

// Known template ids are shown as they are, while a custom one is replaced so that its name stays
// out of the journal.
TEST(RoutingDigest, TemplateIdentifiersAndReasonsAsTheJournalShowsThem) {
  EXPECT_EQ(diagnosticTemplateID("bypass-cn"), "bypass-cn");
  EXPECT_EQ(diagnosticTemplateID("builtin.smart-routing"), "builtin.smart-routing");
  EXPECT_EQ(diagnosticTemplateID(""), "");
  const auto mine = diagnosticTemplateID("my own rules");
  // The replacement is the prefix of 9 characters and 16 more, 25 in all, whatever the length of
  // the original id.
  ASSERT_EQ(mine.size(), std::string("template-").size() + 16);
  EXPECT_EQ(mine.rfind("template-", 0), 0u);
  EXPECT_EQ(mine.find("my own"), std::string::npos);
  EXPECT_EQ(routingReasonForDisplay("timeout"), "timeout");
  EXPECT_EQ(routingReasonForDisplay("candidate_scope_mismatch"), "candidate_scope_mismatch");
  // An unknown reason is replaced by a general one, while an empty reason stays empty because
  // nothing failed.
  EXPECT_EQ(routingReasonForDisplay("weird"), "update_failed");
  EXPECT_EQ(routingReasonForDisplay(""), "");
}

TEST(RoutingSelection, TwoStartsCarryConsecutiveVersionsAndTheirRequestIds) {
  AppWithDaemon env({.fakeClock = false, .scenario = R"({"connectDelayMs": 0})"});
  const auto first = AppTestPeer::routing(env.app()).Selection(prefs("global", "bypass-cn"));
  const auto second = AppTestPeer::routing(env.app()).Selection(prefs("global", "bypass-cn", "template_unavailable"));
  // Each selection takes the next version, even though both describe the same routing.
  EXPECT_EQ(second.version, first.version + 1);
  // The request id is built from the version: version 7 would give "routing-7".
  EXPECT_EQ(first.request_id, "routing-" + std::to_string(first.version));
  EXPECT_EQ(second.request_id, "routing-" + std::to_string(second.version));
  // The second selection has a fallback reason, and the digest still does not change.
  EXPECT_EQ(first.preferences_digest, second.preferences_digest);
  // The fallback reason of the second selection is shown once.
  auto out = env.app().GetRoutingPreferences(base::Background());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->TemplateFallbackReason, "template_unavailable");
  out = env.app().GetRoutingPreferences(base::Background());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->TemplateFallbackReason, "");
}

// Follows one preferences file through several saves and checks both what is written and what the
// page is told, which differ while routing is off.
TEST(RoutingSave, ModesTemplatesAndTheFileLeftAloneOnABadMode) {
  AppWithDaemon env({.fakeClock = false});
  const std::string file = env.app().paths().routingPath;

  SaveRoutingPreferencesInput in;
  in.Mode = " rules ";
  // The second rule names no domain or other condition, just an outcome, so one of the two rules
  // is expected in the file.
  in.UserRules = {RoutingRuleOutput{"field", {"example.com"}, {}, "", "", "direct"},
                  RoutingRuleOutput{"field", {}, {}, "", "", "proxy"}};
  auto out = env.app().SaveRoutingPreferences(base::Background(), in);
  ASSERT_TRUE(out) << out.error().Text();
  auto saved = json::Parse(readFile(file));
  ASSERT_TRUE(saved);
  // The file keeps the user's own mode even though the page is shown "global", so the choice is
  // not lost while routing is off.
  EXPECT_EQ((*saved)["mode"], "rules");
  EXPECT_EQ((*saved)["selectedTemplateId"], "bypass-cn") << "empty template keeps the stored one";
  EXPECT_EQ((*saved)["userRules"].size(), 1u) << "a rule with nothing to match is dropped";
  // Routing is off remotely: the stored rules mode shows as global.
  EXPECT_EQ(out->Mode, "global");
  EXPECT_FALSE(out->RoutingEnabled);
  EXPECT_EQ(out->TemplateFallbackReason, "routing_disabled");
  EXPECT_EQ(out->PendingReason, "") << "disconnected: nothing pending";

  in.Mode = "direct";
  // The surrounding blanks are trimmed before the id is stored, so the file holds "custom-1".
  in.SelectedTemplateID = " custom-1 ";
  ASSERT_TRUE(env.app().SaveRoutingPreferences(base::Background(), in));
  EXPECT_EQ(templateOf(file), "custom-1");
  // An empty id again means no change, this time with a custom template stored and not the
  // default.
  in.SelectedTemplateID = "";
  ASSERT_TRUE(env.app().SaveRoutingPreferences(base::Background(), in));
  EXPECT_EQ(templateOf(file), "custom-1");

  // The bytes are taken before the bad save and compared after it, which catches a partial write
  // or a mere reformatting.
  const std::string before = readFile(file);
  in.Mode = "auto";
  auto bad = env.app().SaveRoutingPreferences(base::Background(), in);
  ASSERT_FALSE(bad);
  const AppError* e = AsAppError(bad.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, "internal") << "an unclassified error";
  EXPECT_EQ(readFile(file), before);

  auto read = env.app().GetRoutingPreferences(base::Background());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Mode, "global");
  EXPECT_EQ(read->TemplateFallbackReason, "routing_disabled");
  // Three successful saves and one read give four events. The refused save ends before a report is
  // made.
  EXPECT_EQ(daemon_fixture::CountOf(readFile(env.dir().File("logs/diagnostics.jsonl")), "\"routing_state\""), 4u)
      << "one journal event per report";
}

// Moves the daemon from connecting to disconnected to connected, and checks the reason reported in
// each state.
TEST(RoutingReport, PendingReasonFollowsTheDaemon) {
  AppWithDaemon env({.fakeClock = false, .scenario = R"({"connectDelayMs": 0, "faults": [
      {"method": "GetStatus", "times": 2, "result": {"status": "connecting"}}]})"});
  auto out = env.app().GetRoutingPreferences(base::Background());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->PendingReason, "waiting_for_connection");
  out = env.app().GetRoutingPreferences(base::Background());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->PendingReason, "");
  // With no tunnel running there is no applied routing to show, and the choice does not count as
  // pending.
  EXPECT_FALSE(out->Applied);

  // The started tunnel gets the same routing as the stored default, so the digests agree and
  // nothing is pending.
  startWithRouting(env, prefs("global", "bypass-cn"));
  out = env.app().GetRoutingPreferences(base::Background());
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Applied);
  // The applied routing carries the daemon's id for this attempt, which ties the report to the
  // running tunnel.
  EXPECT_EQ(out->Applied->session_id, "attempt-1");
  EXPECT_EQ(out->PendingReason, "") << "the daemon runs the user's choice";
  const std::string journal = readFile(env.dir().File("logs/diagnostics.jsonl"));
  EXPECT_NE(journal.find("\"request_id\":\"routing-"), std::string::npos) << journal;
  // The start that reached "connected" reported the routing it runs with.
  EXPECT_EQ(daemon_fixture::CountOf(journal, "\"trigger\":\"connection_established\""), 1u) << journal;
}

// Follows one choice through a lost answer, a retry that works, and a read with nothing left to
// do.
TEST(RoutingLiveUpdate, SucceedsFailsAndIsRetriedAfterATimeout) {
  // The first live update never gets an answer.
  AppWithDaemon env({.fakeClock = false, .scenario = R"({"connectDelayMs": 0, "faults": [
      {"method": "UpdateRouting", "times": 1, "noReply": true}]})"});
  // Keeps the starting selection, because the version check below counts on from it.
  const auto started = startWithRouting(env, prefs("global", "bypass-cn"));

  SaveRoutingPreferencesInput in;
  in.Mode = "global";
  // A different template changes the digest, so the save has to send a live update.
  in.SelectedTemplateID = "custom-1";
  auto out = env.app().SaveRoutingPreferences(base::Background(), in);
  ASSERT_TRUE(out) << out.error().Text();
  // The save sent one update and did not retry by itself; the next read does that.
  EXPECT_EQ(env.Count("UpdateRouting"), 1u);
  EXPECT_EQ(out->PendingReason, "execution_state_unknown") << "the update's outcome is unknown";

  // The next read retries and the daemon applies it.
  out = env.app().GetRoutingPreferences(base::Background());
  ASSERT_TRUE(out);
  EXPECT_EQ(env.Count("UpdateRouting"), 2u);
  const std::string sent = env.Last("UpdateRouting");
  // The update names the session it is meant for, so it can be tied to the tunnel that is running.
  EXPECT_NE(sent.find("\"sessionId\":\"attempt-1\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"deadline\":\""), std::string::npos) << sent;
  // The quotes around "routing" appear escaped because the config travels as a JSON text inside
  // the JSON request.
  EXPECT_NE(sent.find("\\\"routing\\\""), std::string::npos) << sent;
  ASSERT_TRUE(out->Applied);
  // If the start had version 1, the lost update took 2 and the retry must have at least 3. Reusing
  // a version would make the two attempts look alike.
  EXPECT_GT(out->Applied->selection.version, started.version + 1) << "every attempt takes a new version";
  EXPECT_EQ(out->Applied->selection.template_id, "custom-1");
  EXPECT_EQ(out->PendingReason, "");

  // Applied: another read sends nothing.
  ASSERT_TRUE(env.app().GetRoutingPreferences(base::Background()));
  // The count stays at two, because the applied digest now equals that of the saved choice.
  EXPECT_EQ(env.Count("UpdateRouting"), 2u);
}

// Covers two replies that arrive but do not apply the choice: one for the wrong session and one
// that refuses it.
TEST(RoutingLiveUpdate, AReplyForAnotherSessionFailsAndAScopeMismatchWaitsForAChange) {
  // The faults are used in order. The first answers a single update, and the second has no limit
  // and answers those that follow.
  AppWithDaemon env({.fakeClock = false, .scenario = R"({"connectDelayMs": 0, "faults": [
      {"method": "UpdateRouting", "times": 1, "result": {"applied": true, "current": {"mode": "global",
          "version": 9, "requestId": "routing-9", "sessionId": "someone-else"}}},
      {"method": "UpdateRouting", "result": {"applied": false, "reason": "candidate_scope_mismatch"}}]})"});
  startWithRouting(env, prefs("global", "bypass-cn"));

  SaveRoutingPreferencesInput in;
  in.Mode = "global";
  in.SelectedTemplateID = "custom-1";
  auto out = env.app().SaveRoutingPreferences(base::Background(), in);
  ASSERT_TRUE(out);
  // The daemon says "applied", but the session "someone-else" is not this tunnel's, so the reply
  // counts as a failure.
  EXPECT_EQ(out->PendingReason, "update_failed") << "applied, but to another session";

  // A changed choice is tried once; its scope mismatch is not retried.
  in.SelectedTemplateID = "custom-2";
  out = env.app().SaveRoutingPreferences(base::Background(), in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->PendingReason, "candidate_scope_mismatch");
  // One update for each of the two saved choices. The mismatch does not lead to a second try
  // within the save.
  EXPECT_EQ(env.Count("UpdateRouting"), 2u);
  out = env.app().GetRoutingPreferences(base::Background());
  ASSERT_TRUE(out);
  // The read sends nothing either. Unlike a timeout, this refusal would meet the same answer again
  // until the choice changes.
  EXPECT_EQ(env.Count("UpdateRouting"), 2u);
  // The reason is remembered from the last update, so the page still sees why its choice is not
  // running.
  EXPECT_EQ(out->PendingReason, "candidate_scope_mismatch");
}

}  // namespace
}  // namespace tavro::desktop
