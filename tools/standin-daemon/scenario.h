// What the stand-in daemon does, read from a JSON scenario file:
//
//   {
//     "connectDelayMs": 1000,            // "connecting" lasts this long
//     "xrayVersion": "25.1.30",
//     "stall": false,                    // once connected, report a confirmed stall
//     "stallAfterMs": 0,                 // with "stall": the stall opens this long after the connect
//     "failStatus": {"error": "engine exited", "coreFailure": "tcp_timeout",
//                    "status": "failed", "failureReason": "startup_failed"},
//                                        // the start ends "failed" (or "disconnected") with
//                                        // this error instead of "connected"; failureReason
//                                        // "cleanup_failed" stands for a clean-up that failed
//     "startReplyDelayMs": 0,            // the tunnel starts at once, its "StartTunnel"
//                                        // reply comes this late (a slow start)
//     "stayConnecting": false,           // the tunnel never leaves "connecting"
//     "mute": false,                     // every call is read and never answered
//     "coreFailure": {"stage": "tcp_timeout", "afterMs": 0},
//                                        // once connected the tunnel carries nothing (no
//                                        // payload or probe times, counters at zero) and
//                                        // after afterMs the status names this core failure
//     "claimedReplacement": {"afterMs": 0, "settleMs": 0},
//                                        // afterMs into the start the daemon reports its own
//                                        // replacement tunnel for the node: "connecting",
//                                        // recovering, attempt state "connected"; settleMs
//                                        // later (0: never) it reads "connected"
//     "replacement": {"afterMs": 0, "attemptId": "foreign-1", "nodeId": "other-node"},
//                                        // afterMs after the start another client's tunnel
//                                        // replaces ours: a new attempt id and node, connected
//     "recovery": {"trigger": "stall", "result": "same_node", "afterMs": 200},
//                                        // once connected with keep-connected on, the
//                                        // daemon re-establishes the tunnel on its own
//     "systemTeardown": false,           // once connected, the system takes the tunnel down
//     "statusReplies": [{"recovering": true, "recoveryGeneration": 7}, {...}],
//                                        // members laid over the "GetStatus" replies, one
//                                        // entry per reply in order, the last one repeating
//                                        // (recovery generation, result, trigger, switch-ready,
//                                        // diagnostics, stall confirmation and its time, attempt id)
//     "switchClaim": "claim",            // "BeginRecoverySwitch": "claim" or "refuse" every
//                                        // switch; empty: claim a switch of the open stall
//     "faults": [                        // first matching fault wins
//       {"method": "StartTunnel", "code": "busy", "message": "tunnel busy"},
//       {"method": "GetStatus", "skip": 2, "times": 1, "delayMs": 500},
//       {"method": "ProbeTunnel", "raw": "not json"},
//       {"method": "GetXrayVersion", "fail": true},
//       {"method": "*", "noReply": true},
//       {"method": "StopTunnel", "params": {"reason": "connect-failed"}, "delayMs": 2000}
//     ]
//   }
//
// Fault members: "method" ("*" for any), "params" (only calls whose
// parameters hold each of these members with the same value), "skip" (matching calls that pass
// first), "times" (calls it applies to, 0 for all), "delayMs" (wait before
// answering), "noReply" (hold the connection, never answer), "close" (close
// without a reply), "code"/"message" ("ok" false with an error), "fail" ("ok"
// false without one), "result" (this JSON as the result), "raw" (these bytes
// instead of a reply), "noNewline" (no newline after the reply, and the
// connection stays open), "id" (echo this id instead).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tavro::standin {

struct Fault {
  std::string method;
  json::Value params;  // members the call's parameters must hold; null: any call
  int64_t skip = 0;
  int64_t times = 0;
  int64_t delay_ms = 0;
  bool no_reply = false;
  bool close = false;
  std::string code;
  std::string message;
  bool fail = false;
  bool has_result = false;
  json::Value result;
  std::string raw;
  bool no_newline = false;
  std::string id;

  static constexpr auto JsonFields() {
    using json::F;
    return std::make_tuple(F("method", &Fault::method), F("params", &Fault::params, json::Omit::kEmpty),
                           F("skip", &Fault::skip), F("times", &Fault::times),
                           F("delayMs", &Fault::delay_ms), F("noReply", &Fault::no_reply), F("close", &Fault::close),
                           F("code", &Fault::code), F("message", &Fault::message), F("fail", &Fault::fail),
                           F("result", &Fault::result), F("raw", &Fault::raw), F("noNewline", &Fault::no_newline),
                           F("id", &Fault::id));
  }
  static base::Error FromJson(const json::Value& v, Fault& out);
  json::Value ToJson() const;
  // The call's parameters hold every member of `params`.
  bool Matches(const json::Value& callParams) const;
};

struct FailStatus {
  std::string error;
  std::string core_failure;
  std::string status = "failed";  // "failed" or "disconnected"
  std::string failure_reason = "startup_failed";

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("error", &FailStatus::error),
                           json::F("coreFailure", &FailStatus::core_failure, json::Omit::kEmpty),
                           json::F("status", &FailStatus::status), json::F("failureReason", &FailStatus::failure_reason));
  }
  static base::Error FromJson(const json::Value& v, FailStatus& out);
  json::Value ToJson() const;
};

// The engine's core failure on a tunnel that never carried anything.
struct CoreFailure {
  std::string stage = "tcp_timeout";  // "tcp_timeout", "reality_handshake_failed", ...
  int64_t after_ms = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("stage", &CoreFailure::stage), json::F("afterMs", &CoreFailure::after_ms));
  }
};

// The daemon's own replacement tunnel for the requested node, reported while
// it still recovers.
struct ClaimedReplacement {
  int64_t after_ms = 0;
  int64_t settle_ms = 0;  // 0: stays "connecting"

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("afterMs", &ClaimedReplacement::after_ms),
                           json::F("settleMs", &ClaimedReplacement::settle_ms));
  }
};

// Another client's tunnel that takes the daemon over.
struct Replacement {
  int64_t after_ms = 0;
  std::string attempt_id = "foreign-1";
  std::string node_id = "other-node";

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("afterMs", &Replacement::after_ms), json::F("attemptId", &Replacement::attempt_id),
                           json::F("nodeId", &Replacement::node_id));
  }
};

// A keep-connected recovery the daemon runs by itself: "connecting" with
// "recovering" for afterMs, then back to "connected" ("same_node",
// "switched"), or "failed" / "cancelled".
struct Recovery {
  std::string trigger = "stall";
  std::string result = "same_node";
  int64_t after_ms = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("trigger", &Recovery::trigger), json::F("result", &Recovery::result),
                           json::F("afterMs", &Recovery::after_ms));
  }
};

struct Scenario {
  int64_t connect_delay_ms = 1000;
  std::string xray_version = "25.1.30";
  bool stall = false;
  int64_t stall_after_ms = 0;
  std::optional<FailStatus> fail_status;
  std::optional<Recovery> recovery;
  bool system_teardown = false;
  int64_t start_reply_delay_ms = 0;
  bool stay_connecting = false;
  bool mute = false;
  std::optional<CoreFailure> core_failure;
  std::optional<ClaimedReplacement> claimed_replacement;
  std::optional<Replacement> replacement;
  std::vector<Fault> faults;
  std::vector<json::Value> status_replies;
  std::string switch_claim;

  static constexpr auto JsonFields() {
    using json::F;
    return std::make_tuple(F("connectDelayMs", &Scenario::connect_delay_ms), F("xrayVersion", &Scenario::xray_version),
                           F("stall", &Scenario::stall), F("failStatus", &Scenario::fail_status),
                           F("recovery", &Scenario::recovery), F("systemTeardown", &Scenario::system_teardown),
                           F("stallAfterMs", &Scenario::stall_after_ms),
                           F("startReplyDelayMs", &Scenario::start_reply_delay_ms),
                           F("stayConnecting", &Scenario::stay_connecting), F("mute", &Scenario::mute),
                           F("coreFailure", &Scenario::core_failure),
                           F("claimedReplacement", &Scenario::claimed_replacement),
                           F("replacement", &Scenario::replacement), F("faults", &Scenario::faults),
                           F("statusReplies", &Scenario::status_replies), F("switchClaim", &Scenario::switch_claim));
  }
};

base::Result<Scenario> LoadScenario(const std::string& path);

}  // namespace tavro::standin
