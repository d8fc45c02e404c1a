// Wire forms of the daemon protocol's records: exact bytes the client sends,
// and how replies decode.
#include "ipc/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ipc/client.h"
#include "ipc/protocol.h"
#include "linuxpaths/linuxpaths.h"
#include "version/version.h"

namespace tavro::ipc {
namespace {

// Pins the JSON forms of the daemon protocol in both directions. The encode tables compare whole
// strings, so key order, left-out keys and escaping all count. The decode tests turn reply text
// into an envelope with reply() and pass it to DecodeResult, which fills a typed record or returns
// an error, or they decode a record straight from its text. Later tests cover the verdict on a
// routing update, time parsing, and the socket path each channel leads to. selection() supplies
// the same routing choice wherever one is needed.
struct GoldenCase {
  const char* name;
  // Called when the loop reaches the row, so a row can fill its record with several statements
  // before encoding it.
  std::function<std::string()> encode;
  const char* want;
};

// Sets all five fields, so each routing key appears in the encoded text. Tests that need a missing
// or different value change their own copy.
RoutingSelection selection() {
  RoutingSelection s;
  s.preferences_digest = "d1";
  s.mode = "rules";
  s.template_id = "t-cn";
  s.version = 7;
  s.request_id = "routing-7";
  return s;
}

TEST(ParamRecords, GoldenBytes) {
  // Being empty does not decide by itself whether a key is left out. A zero StartTunnelParams
  // still writes configJson and nodeId as empty strings, yet has no protocol, connectionId or
  // routing key.
  const GoldenCase cases[] = {
      {"StartTunnel zero", [] { return json::EncodeText(StartTunnelParams{}); }, R"({"configJson":"","nodeId":""})"},
      {"StartTunnel full",
       [] {
         StartTunnelParams p;
         p.auto_select = true;
         p.bypass_hosts = {"api.example.com"};
         p.probe_targets = {"https://probe.example/x"};
         p.keep_connected = true;
         // An explicit false is written as "allowLAN":false, while the zero record above has no
         // allowLAN key. Unset and false are therefore two different messages on the wire.
         p.allow_lan = false;
         p.kill_switch = true;
         // The configuration travels as a string, not as a nested object, so its quotes are
         // escaped once more: {"outbounds":[]} becomes "{\"outbounds\":[]}".
         p.config_json = R"({"outbounds":[]})";
         p.protocol = "wireguard";
         p.node_id = "n1";
         p.connection_id = "c1";
         p.routing = selection();
         return json::EncodeText(p);
       },
       R"({"autoSelect":true,"bypassHosts":["api.example.com"],"probeTargets":["https://probe.example/x"],)"
       R"("keepConnected":true,"allowLAN":false,"killSwitch":true,"configJson":"{\"outbounds\":[]}",)"
       R"("protocol":"wireguard","nodeId":"n1","connectionId":"c1","routing":{"preferencesDigest":"d1",)"
       R"("mode":"rules","templateId":"t-cn","version":7,"requestId":"routing-7"}})"},
      {"StartTunnel allowLAN true, engine node",
       [] {
         StartTunnelParams p;
         p.allow_lan = true;
         p.config_json = "{}";
         p.node_id = "n2";
         return json::EncodeText(p);
       },
       R"({"allowLAN":true,"configJson":"{}","nodeId":"n2"})"},
      {"StopTunnel empty", [] { return json::EncodeText(StopTunnelParams{}); }, "{}"},
      {"StopTunnel",
       [] {
         return json::EncodeText(StopTunnelParams{"a-1", "tray-quit"});
       },
       R"({"attempt_id":"a-1","reason":"tray-quit"})"},
      {"StopTunnel policy",
       [] {
         // An empty attempt id drops its key instead of sending "attempt_id":"", which leaves a
         // stop that names no attempt.
         return json::EncodeText(StopTunnelParams{"", "policy"});
       },
       R"({"reason":"policy"})"},
      {"UpdateGeoAssets empty", [] { return json::EncodeText(UpdateGeoAssetsParams{}); }, "{}"},
      {"UpdateGeoAssets",
       [] {
         UpdateGeoAssetsParams p;
         p.base_urls = {"https://a/api/v1/"};
         // Listed with geosite.dat first but expected with geoip.dat first: the keys come out
         // sorted, not in the order they were given.
         p.explicit_urls = {{"geosite.dat", "https://g/s"}, {"geoip.dat", "https://g/i"}};
         return json::EncodeText(p);
       },
       R"({"baseUrls":["https://a/api/v1/"],"explicitUrls":{"geoip.dat":"https://g/i","geosite.dat":"https://g/s"}})"},
      {"ApplyKillSwitch release", [] { return json::EncodeText(ApplyKillSwitchParams::ReleaseAfterStop()); },
       R"({"enabled":false,"mode":"disconnected","userRelease":true})"},
      {"ApplyKillSwitch full",
       [] {
         ApplyKillSwitchParams p;
         p.bypass_hosts = {"h"};
         p.allow_lan = true;
         p.enabled = true;
         p.mode = "always";
         return json::EncodeText(p);
       },
       R"({"bypassHosts":["h"],"allowLAN":true,"enabled":true,"mode":"always"})"},
      {"SetKeepConnected off",
       [] {
         // Both flags are written here, false included; the next row shows that it is the missing
         // optional, not a false value, that removes wake_refresh_enabled.
         return json::EncodeText(SetKeepConnectedParams{false, true});
       },
       R"({"enabled":false,"wake_refresh_enabled":true})"},
      {"SetKeepConnected absent flag",
       [] {
         return json::EncodeText(SetKeepConnectedParams{true, std::nullopt});
       },
       R"({"enabled":true})"},
      {"UpdateTunnelPolicy",
       [] {
         return json::EncodeText(UpdateTunnelPolicyParams{false, false});
       },
       R"({"allowLAN":false,"killSwitch":false})"},
      {"NotifyTunnelRecovery", [] { return json::EncodeText(NotifyTunnelRecoveryParams{"network_back"}); },
       R"({"trigger":"network_back"})"},
      {"BeginRecoverySwitch",
       [] {
         // This is the largest 64-bit unsigned value, 2^64 - 1. It must be written as an integer,
         // because a double cannot hold it and would round it to 2^64.
         return json::EncodeText(BeginRecoverySwitchParams{18446744073709551615ull, "n1"});
       },
       R"({"recoveryGeneration":18446744073709551615,"nodeId":"n1"})"},
      {"EndRecoverySwitch failed",
       [] {
         // success is written even when false, but the empty connection id takes its key with it.
         return json::EncodeText(EndRecoverySwitchParams{3, "n1", "", false});
       },
       R"({"recoveryGeneration":3,"nodeId":"n1","success":false})"},
      {"EndRecoverySwitch",
       [] {
         return json::EncodeText(EndRecoverySwitchParams{3, "n1", "c9", true});
       },
       R"({"recoveryGeneration":3,"nodeId":"n1","connectionId":"c9","success":true})"},
      {"UpdateRouting",
       [] {
         UpdateRoutingParams p;
         p.session_id = "a-1";
         p.selection = selection();
         // Emptying these two fields removes preferencesDigest and templateId from the nested
         // selection, while mode, version and requestId stay. The zero row below shows those three
         // written even when empty.
         p.selection.preferences_digest = "";
         p.selection.template_id = "";
         p.config_json = R"({"routing":{}})";
         p.deadline = "2026-12-31T01:00:03.5Z";
         return json::EncodeText(p);
       },
       R"({"sessionId":"a-1","selection":{"mode":"rules","version":7,"requestId":"routing-7"},)"
       R"("configJson":"{\"routing\":{}}","deadline":"2026-12-31T01:00:03.5Z"})"},
      {"UpdateRouting zero", [] { return json::EncodeText(UpdateRoutingParams{}); },
       R"({"sessionId":"","selection":{"mode":"","version":0,"requestId":""},"configJson":""})"},
  };
  // A non-fatal check, so one wrong row does not hide the rows after it; the name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

TEST(Envelope, RequestBytes) {
  // With no parameter argument the request has no params key at all, unlike the empty record
  // further down, which sends "params":{}.
  auto bare = NewRequest(RequestID(1), "GetStatus");
  ASSERT_TRUE(bare);
  EXPECT_EQ(json::EncodeText(*bare), R"({"id":"req-1","method":"GetStatus"})");

  auto with = NewRequest(RequestID(42), "ApplyKillSwitch", ApplyKillSwitchParams::ReleaseAfterStop());
  ASSERT_TRUE(with);
  EXPECT_EQ(
      json::EncodeText(*with),
      R"({"id":"req-42","method":"ApplyKillSwitch","params":{"enabled":false,"mode":"disconnected","userRelease":true}})");

  // A record that encodes to an empty object is still sent as parameters.
  auto empty = NewRequest(RequestID(3), "StopTunnel", StopTunnelParams{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::EncodeText(*empty), R"({"id":"req-3","method":"StopTunnel","params":{}})");
}

// Decodes the envelope and leaves its result for DecodeResult. Text that does not decode is
// recorded as a failure and an empty Response is returned, so the calling test goes on without
// reading a missing value.
Response reply(const char* text) {
  auto r = json::DecodeText<Response>(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Response{};
}

TEST(DecodeResult, Envelopes) {
  struct Case {
    const char* reply;
    const char* want_error;  // nullptr: success
    const char* want_version;
  };
  // A success needs no result: a missing or null one gives an empty record. Key case does not
  // matter, and an id of "other" passes, since DecodeResult is handed no request id to compare
  // with. With "ok":false a result is ignored, and the error text is "code: message" or, with no
  // error object, a general one.
  const Case cases[] = {
      {R"({"id":"req-1","ok":true,"result":{"version":"25.1"}})", nullptr, "25.1"},
      {R"({"id":"other","ok":true,"result":{"version":"25.1"}})", nullptr, "25.1"},
      {R"({"id":"req-1","ok":true})", nullptr, ""},
      {R"({"id":"req-1","ok":true,"result":null})", nullptr, ""},
      {R"({"ID":"req-1","OK":true,"Result":{"Version":"9"}})", nullptr, "9"},
      {R"({"id":"req-1","ok":false,"error":{"code":"busy","message":"tunnel busy"}})", "busy: tunnel busy", ""},
      {R"({"id":"req-1","ok":false,"result":{"version":"x"},"error":{"code":"e","message":"m"}})", "e: m", ""},
      {R"({"id":"req-1","ok":false,"result":{"version":"x"}})", "ipc request failed", ""},
      {R"({"id":"req-1","ok":false,"error":null})", "ipc request failed", ""},
      {R"({"id":"req-1","ok":true,"result":{"version":7}})",
       "json: cannot unmarshal number 7 into field version of type string", ""},
  };
  for (const Case& c : cases) {
    XrayVersionResult out;
    // A leftover value shows whether the output is reset. Rows without a usable version expect "",
    // so DecodeResult has to clear the record even when it returns an error.
    out.version = "stale";
    base::Error err = DecodeResult(reply(c.reply), out);
    if (c.want_error) {
      ASSERT_TRUE(err) << c.reply;
      EXPECT_EQ(err.Text(), c.want_error) << c.reply;
      // A refusal or a result of the wrong type still came from a daemon that answered, so it must
      // not match the error for an unavailable service.
      EXPECT_FALSE(Is(err, ErrServiceUnavailable)) << c.reply;
    } else {
      EXPECT_FALSE(err) << c.reply << ": " << err.Text();
    }
    EXPECT_EQ(out.version, c.want_version) << c.reply;
  }
}

TEST(DecodeResult, MisfitResultKeepsWhatWasDecoded) {
  // recoveryAttempt arrives as the string "3", which does not fit an integer. The stall flag ahead
  // of it is still set in the output, while the status after it stays empty. A caller that gets
  // this error therefore holds a partly filled record.
  StatusResult out;
  base::Error err = DecodeResult(
      reply(R"({"ok":true,"result":{"stallSuspected":true,"recoveryAttempt":"3","status":"connected"}})"), out);
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrServiceUnavailable));
  EXPECT_TRUE(out.stall_suspected);
  EXPECT_EQ(out.status.Text(), "");
}

TEST(DecodeResult, RefusalCarriesTheDaemonsCode) {
  XrayVersionResult out;
  base::Error err = DecodeResult(reply(R"({"ok":false,"error":{"code":"tunnel_active","message":"m"}})"), out);
  // The daemon's payload can be taken back out of the error, which lets a caller branch on code
  // without parsing the error text.
  const Error* payload = base::As<Error>(err);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->code, "tunnel_active");
  // With no error object there is no code to carry, so the error matches the general
  // ErrRequestFailed instead.
  EXPECT_TRUE(Is(DecodeResult(reply(R"({"ok":false})"), out), ErrRequestFailed));
}

TEST(DecodeResult, MethodWithoutResultTakesObjectOrNullOnly) {
  struct Case {
    const char* result;
    bool ok;
  };
  // NoResult ignores the keys of an object, so {"detached":true} passes, but a value of another
  // kind is refused even though the caller wants nothing from it.
  for (const Case& c : {Case{"{}", true}, Case{"null", true}, Case{R"({"detached":true})", true}, Case{"true", false},
                        Case{R"("x")", false}, Case{"[]", false}, Case{"1", false}}) {
    NoResult none;
    // The joined text is a temporary that lives to the end of this full expression, so the pointer
    // from c_str() stays valid while reply() reads it.
    base::Error err = DecodeResult(reply((std::string(R"({"ok":true,"result":)") + c.result + "}").c_str()), none);
    EXPECT_EQ(!err, c.ok) << c.result;
  }
}

TEST(ResultRecords, StatusDecodesEveryField) {
  // Sets nearly each member to a value that differs from its default, so a misspelt or missing key
  // in the decode table shows up as a wrong field. unknownKey must be passed over without an
  // error.
  const char* text = R"({
    "stallSuspected": true, "stallConfirmed": true, "stallConfirmedAt": "2026-01-02T03:04:05.123456789Z",
    "lastPayloadAt": "2026-01-02T03:04:00Z", "recoveryActionReady": true, "recoveryActionClaimed": true,
    "downlinkIdleSeconds": 12.5, "attempt_id": "a-7",
    "attempt": {"state": "connected", "started_at": "s", "startup_deadline": "d", "terminal_at": "t",
                "cleanup_trigger": "c", "failure_reason": "cleanup_failed", "phase_ms": {"dial": 12, "engine": 40}},
    "recoveryDiagnostics": [{"at": "x", "nodeId": "n1", "trigger": "stall", "step": "system", "attempt": 2,
                             "result": "cancelled"}],
    "recovering": true, "recoveryAttempt": 3, "recoveryGeneration": 18446744073709551615,
    "recoveryTrigger": "stall", "recoveryResult": "switched", "recoverySwitchReady": true, "recoveryNodeId": "n1",
    "routing": {"preferencesDigest": "p", "mode": "rules", "templateId": "t", "version": 4, "requestId": "routing-4",
                "sessionId": "a-7", "configDigest": "cd", "ruleCount": 9, "defaultOutbound": "proxy",
                "sniffing": true, "geoVersion": "g1", "geoReady": true, "geoUpdatedAt": "u"},
    "core_failure": "reality_handshake_failed", "lastProbeOkAt": "2026-01-02T03:04:05+08:00",
    "status": "connecting", "error": "e", "unknownKey": [1, 2]
  })";
  auto s = json::DecodeText<StatusResult>(text);
  // Fatal, because the checks below read through s and must not run without a record.
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->stall_suspected && s->stall_confirmed && s->recovery_action_ready && s->recovery_action_claimed);
  EXPECT_EQ(s->stall_confirmed_at, "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(s->last_payload_at, "2026-01-02T03:04:00Z");
  EXPECT_DOUBLE_EQ(s->downlink_idle_seconds, 12.5);
  EXPECT_EQ(s->attempt_id, "a-7");
  ASSERT_TRUE(s->attempt);
  EXPECT_EQ(s->attempt->failure_reason, "cleanup_failed");
  EXPECT_EQ(s->attempt->terminal_at, "t");
  EXPECT_EQ(s->attempt->cleanup_trigger, "c");
  // at() throws when the key is absent, so a lost phase entry cannot pass as a zero.
  EXPECT_EQ(s->attempt->phase_ms.at("engine"), 40);
  ASSERT_EQ(s->recovery_diagnostics.size(), 1u);
  EXPECT_EQ(s->recovery_diagnostics[0].step, "system");
  EXPECT_EQ(s->recovery_diagnostics[0].attempt, 2);
  EXPECT_TRUE(s->recovering);
  EXPECT_EQ(s->recovery_attempt, 3);
  // Reading this number by way of a double would change it, so an exact match proves that all 64
  // bits survive.
  EXPECT_EQ(s->recovery_generation, 18446744073709551615ull);
  EXPECT_EQ(s->recovery_result, "switched");
  EXPECT_TRUE(s->recovery_switch_ready);
  EXPECT_EQ(s->recovery_node_id, "n1");
  ASSERT_TRUE(s->routing);
  // On the wire the selection's keys lie flat beside sessionId and ruleCount, but they decode into
  // the nested selection member.
  EXPECT_EQ(s->routing->selection.preferences_digest, "p");
  EXPECT_EQ(s->routing->selection.version, 4u);
  EXPECT_EQ(s->routing->session_id, "a-7");
  EXPECT_EQ(s->routing->rule_count, 9);
  EXPECT_EQ(s->routing->geo_updated_at, "u");
  EXPECT_EQ(s->core_failure, "reality_handshake_failed");
  EXPECT_EQ(s->status.Text(), "connecting");
  EXPECT_EQ(s->error, "e");
}

TEST(ResultRecords, WrongTypeFailsTheRecord) {
  // One misfit fails the whole record, at any depth: a number for a string, -1 for an unsigned
  // counter, 1.5 for an integer, a string inside a map of numbers, and an array where an object
  // belongs.
  for (const char* text :
       {R"({"status":1})", R"({"recoveryGeneration":-1,"status":"x"})", R"({"recoveryAttempt":1.5,"status":"x"})",
        R"({"attempt":{"phase_ms":{"a":"1"}}})", R"({"routing":{"version":"4"}})", R"({"routing":[]})"}) {
    EXPECT_FALSE(json::DecodeText<StatusResult>(text)) << text;
  }
  // The unsigned range is taken up to its top value, while -1 is refused below instead of wrapping
  // round to that same number.
  auto big = json::DecodeText<TrafficStats>(R"({"bytesSent":18446744073709551615,"bytesRecv":0})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->bytes_sent, 18446744073709551615ull);
  EXPECT_FALSE(json::DecodeText<TrafficStats>(R"({"bytesSent":-1})"));
}

TEST(ResultRecords, EncodedFormsKeepOrderAndOmitEmpty) {
  // The stand-in daemon writes replies through these tables; the real daemon
  // leaves out the same keys.
  EXPECT_EQ(json::EncodeText(StatusResult{}), R"({"status":""})");
  // The last three fields of the selection's neighbours differ in treatment: an empty configDigest
  // and defaultOutbound are written, but an empty geoVersion and geoUpdatedAt are left out.
  RoutingSnapshot snap;
  snap.selection = selection();
  snap.session_id = "a";
  EXPECT_EQ(
      json::EncodeText(snap),
      R"({"preferencesDigest":"d1","mode":"rules","templateId":"t-cn","version":7,"requestId":"routing-7",)"
      R"("sessionId":"a","configDigest":"","ruleCount":0,"defaultOutbound":"","sniffing":false,"geoReady":false})");
  // An empty list is written as [], not as null and not left out.
  EXPECT_EQ(json::EncodeText(GeoAssetStatusResult{}), R"({"directory":"","ready":false,"files":[]})");
  EXPECT_EQ(json::EncodeText(StopTunnelResult{}), R"({"status":"","stats":{"bytesSent":0,"bytesRecv":0}})");
  EXPECT_EQ(json::EncodeText(RoutingUpdateResult{}), R"({"applied":false})");
}

TEST(RoutingUpdate, FailureReasons) {
  UpdateRoutingParams sent;
  sent.session_id = "a-1";
  sent.selection = selection();
  RoutingSnapshot match;
  match.selection = selection();
  match.session_id = "a-1";
  // Each variant is a copy of match with a single field changed, so a row that fails points at the
  // comparison responsible.
  RoutingSnapshot other_session = match;
  other_session.session_id = "a-2";
  RoutingSnapshot other_digest = match;
  other_digest.selection.preferences_digest = "d2";
  struct Case {
    RoutingUpdateResult got;
    const char* want;
  };
  // An update counts as a success when applied is true, the reason is empty and the snapshot
  // matches what was sent in session and selection. Without a reason, a shortfall gives
  // update_failed. A recognised reason is passed on and beats the other fields, as in the last
  // row, where applied is true but timeout is returned; an unrecognised one such as disk_full
  // becomes update_failed.
  const Case cases[] = {
      {{true, "", match}, ""},
      {{true, "", std::nullopt}, "update_failed"},
      {{true, "", other_session}, "update_failed"},
      {{true, "", other_digest}, "update_failed"},
      {{false, "", match}, "update_failed"},
      {{false, "stale_session", match}, "stale_session"},
      {{false, "non_destructive_update_unavailable", std::nullopt}, "non_destructive_update_unavailable"},
      {{false, "candidate_scope_mismatch", std::nullopt}, "candidate_scope_mismatch"},
      {{false, "disk_full", std::nullopt}, "update_failed"},
      {{true, "timeout", other_session}, "timeout"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoutingUpdateFailure(sent, c.got), c.want) << c.got.reason;
}

TEST(ParseTime, DaemonTimes) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix_nanos;
  };
  // Offsets are applied: 11:04:05 at +08:00 is 03:04:05Z, so that row differs from the first by
  // just its one nanosecond. Nine fraction digits are the limit and a tenth is refused, not cut
  // off. Empty text is a valid time that reads as 0, while a missing zone or a space in place of
  // the T is refused.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", true, 1767323045000000000},
      {"2026-01-02T03:04:05.5Z", true, 1767323045500000000},
      {"2026-01-02T03:04:05.123456789Z", true, 1767323045123456789},
      {"2026-01-02T11:04:05.000000001+08:00", true, 1767323045000000001},
      {"", true, 0},
      {"2026-01-02T03:04:05.1234567891Z", false, 0},
      {"2026-01-02 03:04:05Z", false, 0},
      {"2026-01-02T03:04:05", false, 0},
      {"yesterday", false, 0},
  };
  for (const Case& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    // A refused text has no value behind t, so the nanoseconds are compared for accepted rows
    // alone.
    if (c.ok) {
      EXPECT_EQ(t->UnixNanos(), c.unix_nanos) << c.text;
    }
  }
}

// Saves the build values before each test and puts them back afterwards. The test changes the
// channel through a reference that the path functions also read, so without this the change would
// leak into later tests in the same process.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = version::detail::Values(); }
  void TearDown() override { version::detail::Values() = saved_; }
  version::detail::BuildValues saved_;
};

TEST_F(PathsTest, DaemonFoldersFollowTheChannel) {
  EXPECT_EQ(linuxpaths::RunDir(false), "/run/zelmar");
  EXPECT_EQ(linuxpaths::StateDir(false), "/var/lib/zelmar");
  EXPECT_EQ(linuxpaths::LogDir(false), "/var/log/zelmar");
  EXPECT_EQ(linuxpaths::SocketPath(false), "/run/zelmar/rodudu.sock");
  EXPECT_EQ(linuxpaths::RunDir(true), "/run/zelmar-test");
  EXPECT_EQ(linuxpaths::StateDir(true), "/var/lib/zelmar-test");
  EXPECT_EQ(linuxpaths::LogDir(true), "/var/log/zelmar-test");
  EXPECT_EQ(linuxpaths::SocketPath(true), "/run/zelmar-test/rodudu.sock");

  struct Case {
    const char* channel;
    const char* socket;
  };
  // release and dev share one socket path; test gets a folder of its own, which keeps its socket
  // apart from theirs.
  for (const Case& c : {Case{"release", "/run/zelmar/rodudu.sock"}, Case{"dev", "/run/zelmar/rodudu.sock"},
                        Case{"test", "/run/zelmar-test/rodudu.sock"}}) {
    // Set before both lookups, which must work the path out on each call: a path remembered from
    // the first row would fail the test row.
    version::detail::Values().channel = c.channel;
    EXPECT_EQ(DefaultSocketPath(), c.socket) << c.channel;
    // A transport built with no arguments has to end up at the same socket as DefaultSocketPath.
    EXPECT_EQ(NamedPipeTransport().ResolveSocketPath().path, c.socket) << c.channel;
  }
}

}  // namespace
}  // namespace tavro::ipc
