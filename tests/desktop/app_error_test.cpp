/*
 * Checks how failures of very different origin end up as one AppError record. Service replies go
 * through fromAPIError, bare network codes through networkAppError, and errors of other layers
 * through wrapError, which takes the first rule that matches. Many table rows therefore fix the
 * precedence between rules as well as a result, and a reordered rule shows up as a wrong kind. The
 * record's text is JSON that Parse reads back, so text and fields are both part of what is tested.
 * Inputs are built in memory, with no App, service or daemon running.
 */
#include <cerrno>
// The error model the page branches on: the record's JSON text, its kind
// equality, and the mappings of service replies, network codes and internal
// errors.
#include <gtest/gtest.h>

#include "netintel/network_classify.h"
#include "httptransport/transport_error.h"
#include "auth/session_coordinator.h"
#include "base/context.h"
#include "desktop/app_error.h"
#include "ipc/protocol.h"
#include "ipc/transport.h"
#include "networkstatus/network_status.h"
#include "sandbox/sandbox.h"
#include "traffic/merger.h"

namespace tavro::desktop {
namespace {

// The order is status, error text, code, message. What a row leaves out stays empty, so only the
// given values can decide the kind.
apirecords::APIError reply(int64_t status, std::string error, std::string code = "", std::string message = "") {
  apirecords::APIError e;
  e.StatusCode = status;
  e.ErrorText = std::move(error);
  e.Code = std::move(code);
  e.Message = std::move(message);
  return e;
}

// Known texts and codes are tried before the plain status, ignoring letter case and outer spaces.
// Status 418 shows it: with "device_limit_exceeded" it gets that kind, with "teapot" it falls
// through to "internal".
TEST(FromAPIError, KindsByStatusCodeAndText) {
  // The three 401 rows differ on purpose: the token text means an invalid session, the message
  // about the login code means a wrong code, and anything else is merely forbidden. The Stripe
  // rows are recognised by the start of the code, even at 502.
  struct Case {
    apirecords::APIError in;
    std::string kind;
    std::string reason;
    bool retryable;
  } cases[] = {
      {reply(401, "  Invalid Or Expired TOKEN "), "session_invalid", "", false},
      {reply(401, "bad", "", "验证码错误"), "otp_invalid", "", false},
      {reply(401, "nope"), "forbidden", "", false},
      {reply(400, "x", "purchase_channel_not_allowed"), "not_implemented", "", false},
      {reply(402, "traffic_exceeded"), "traffic_exceeded", "", false},
      {reply(403, "", "FAIR_USE_THROTTLED"), "access_denied", "fair_use", false},
      {reply(403, "Upgrade Required"), "upgrade_required", "", false},
      {reply(418, "device_limit_exceeded"), "device_limit_exceeded", "", false},
      {reply(409, "", "CONNECTION_OWNERSHIP_MISMATCH"), "connection_ownership", "", false},
      {reply(402, "", "stripe_card_declined"), "stripe", "", false},
      {reply(502, "", "Stripe_upstream"), "stripe", "", false},
      {reply(429, "slow down"), "rate_limited", "", true},
      {reply(400, "bad"), "validation", "", false},
      {reply(422, "bad"), "validation", "", false},
      {reply(403, "no"), "forbidden", "", false},
      {reply(404, "gone"), "not_found", "", false},
      {reply(409, "dup"), "conflict", "", false},
      {reply(418, "teapot"), "internal", "", false},
  };
  for (const auto& c : cases) {
    const AppError e = fromAPIError(c.in);
    EXPECT_EQ(e.Kind, c.kind) << c.in.StatusCode << " " << c.in.ErrorText << " " << c.in.Code;
    EXPECT_EQ(e.Reason, c.reason) << c.kind;
    EXPECT_EQ(e.Retryable, c.retryable) << c.kind;
    // The service's status is kept even where the kind was decided by text or code.
    EXPECT_EQ(e.Status, c.in.StatusCode);
  }
}

// At 500 the order turns round: a code that decides the kind at lower statuses is ignored. The
// whole record is compared, so the service's code and its message "full" must not show through.
TEST(FromAPIError, ServerFailuresBecomeS2UnlessOfflineStripeOrNotImplemented) {
  const AppError traffic = fromAPIError(reply(500, "", "traffic_exceeded", "full"));
  EXPECT_EQ(traffic, (AppError{.Kind = "server_error",
                               .NetworkCode = "S2",
                               .Status = 500,
                               .Message = "服务暂时繁忙",
                               .Retryable = true}));

  apirecords::APIError offline = reply(503, "down", "external_node_offline", "node is offline");
  // The offline reason is trimmed and ends up in Reason, while the service's own message is kept,
  // unlike in the general 5xx case.
  offline.OfflineReason = " maintenance ";
  const AppError node = fromAPIError(offline);
  EXPECT_EQ(node.Kind, "node_offline");
  EXPECT_EQ(node.Reason, "maintenance");
  EXPECT_EQ(node.Message, "node is offline");

  // A 501 hands code, error text and message through unchanged, since it is not treated as a
  // passing failure of the service.
  const AppError ni = fromAPIError(reply(501, "unsupported", "NI", "not here"));
  EXPECT_EQ(ni.Kind, "not_implemented");
  EXPECT_EQ(ni.Status, 501);
  EXPECT_EQ(ni.Code, "NI");
  EXPECT_EQ(ni.ErrorText, "unsupported");
  EXPECT_EQ(ni.Message, "not here");
}

// The message consists of spaces only, so it counts as missing and the error text takes its place:
// "  gone  " becomes "gone". The reason is trimmed in the same way.
TEST(FromAPIError, MessageAndReasonTakeTheFirstNonBlank) {
  apirecords::APIError e = reply(404, "  gone  ", "CODE");
  e.Message = "   ";
  e.Reason = " why ";
  e.RetryAfter = 7;
  e.DeviceLimit = 3;
  e.ActiveCount = 4;
  e.NextEligibleAt = "2026-01-01T00:00:00Z";
  const AppError a = fromAPIError(e);
  EXPECT_EQ(a.Message, "gone");
  EXPECT_EQ(a.Reason, "why");
  EXPECT_EQ(a.RetryAfter, 7);
  EXPECT_EQ(a.DeviceLimit, 3);
  EXPECT_EQ(a.ActiveCount, 4);
}

// An unknown code falls back to the A1 record, and its own code is replaced as well. N12 shows
// that codes are compared whole: a match on the first characters would take it for N1.
TEST(NetworkAppError, Table) {
  struct Case {
    std::string code, kind, networkCode, message;
    // Zero means that there is no help topic.
    int64_t helpID;
    bool authRequired;
  } cases[] = {
      {"N1", "network", "N1", "网络未连接", 43, false},
      {"N2", "network", "N2", "当前网络无法上网", 43, true},
      {"N3", "network", "N3", "暂时连不上服务", 43, false},
      {"N4", "network", "N4", "网络较慢", 43, false},
      {"T1", "network", "T1", "请检查系统时间", 0, false},
      {"V1", "probe_failed", "V1", "节点暂时无法连接", 47, false},
      {"V2", "network", "V2", "网络已断开", 44, false},
      {"S1", "maintenance", "S1", "服务维护中", 110, false},
      {"S2", "server_error", "S2", "服务暂时繁忙", 0, false},
      {"A1", "internal", "A1", "出了点问题", 59, false},
      {"ZZ", "internal", "A1", "出了点问题", 59, false},
      {"N12", "internal", "A1", "出了点问题", 59, false},
  };
  for (const auto& c : cases) {
    const AppError e = networkAppError(c.code);
    EXPECT_EQ(e.Kind, c.kind) << c.code;
    EXPECT_EQ(e.NetworkCode, c.networkCode) << c.code;
    EXPECT_EQ(e.Message, c.message) << c.code;
    EXPECT_EQ(e.HelpID, c.helpID) << c.code;
    EXPECT_EQ(e.AuthRequired, c.authRequired) << c.code;
    // Each code in the table may be retried, the fallback included.
    EXPECT_TRUE(e.Retryable) << c.code;
  }
}

// Attaches the transport details to the error itself, so they can still be found after Wrap has
// put a prefix in front.
base::Error transportFailure(httptransport::TransportFailureKind kind, long verify = 0, int osErrno = 0) {
  httptransport::TransportFailure f;
  f.kind = kind;
  f.verify_result = verify;
  f.os_errno = osErrno;
  return base::MakeError("transport failed", {}, f);
}

// Many inputs are wrapped with a prefix, because errors arrive that way and the rules must look
// through the chain of causes. An empty network code in a row means that the record must carry
// none.
TEST(WrapError, FirstMatchingRuleWins) {
  const AppError validation{.Kind = "validation", .Message = "bad input"};
  // An expired certificate becomes T1, whose text asks the user to check the system time, since a
  // wrong clock makes valid certificates look expired. The last transport row has no timeout kind,
  // only ETIMEDOUT as its system error, and must still give N4.
  struct Case {
    std::string name;
    base::Error in;
    std::string kind;
    std::string networkCode;
  } cases[] = {
      {"wrapped app error", base::Wrap(validation.AsError(), "save: "), "validation", ""},
      {"sandbox permission", base::Wrap(sandbox::NewPermissionError("CAP_NET_ADMIN", "no capability"), "start: "),
       "sandbox_permission", ""},
      {"cancelled", base::Wrap(base::ErrCanceled, "status: "), "cancelled", ""},
      {"daemon unavailable", ipc::ServiceTransportError(base::Error::New("dial unix: no such file")),
       "service_unavailable", ""},
      {"stale", base::Wrap(apirecords::ErrStaleResponse, "servers: "), "stale_response", ""},
      {"no token", base::Wrap(apirecords::ErrNoLocalToken, "profile: "), "no_token", ""},
      {"login required", auth::ErrLoginRequired, "login_required", ""},
      {"expired certificate", base::Wrap(transportFailure(httptransport::TransportFailureKind::kCertExpired), "get: "), "network",
       "T1"},
      {"network failure", networkstatus::FailureError(networkstatus::NewFailure(networkstatus::Code::kAPIUnreachable)),
       "network", "N3"},
      {"suppressed", netintel::MakeSuppressedNetworkError(api::SuppressionReason::kSingleProbe, base::Error::New("x")),
       "network", ""},
      {"repair backing off", base::Wrap(auth::ErrRebuildBackingOff, "restore: "), "session_repair_failed", ""},
      {"traffic exhausted", base::Wrap(traffic::ErrTrafficExhausted, "connect: "), "traffic_exceeded", ""},
      {"api error", base::Wrap(reply(404, "gone").AsError(), "node: "), "not_found", ""},
      {"timeout", base::Wrap(transportFailure(httptransport::TransportFailureKind::kTimeout), "get: "), "network", "N4"},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded, "get: "), "network", "N4"},
      {"socket timed out", base::Wrap(transportFailure(httptransport::TransportFailureKind::kOther, 0, ETIMEDOUT), "read: "),
       "network", "N4"},
      {"anything else", base::Error::New("boom"), "internal", "A1"},
  };
  for (const auto& c : cases) {
    const base::Error out = wrapError(c.in);
    const AppError* e = AsAppError(out);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Kind, c.kind) << c.name;
    EXPECT_EQ(e->NetworkCode, c.networkCode) << c.name;
    // The text is the record itself, never the cause.
    EXPECT_EQ(out.Text(), e->Error()) << c.name;
  }
  // An empty error means success and has to stay empty; otherwise each successful call would turn
  // into "internal".
  EXPECT_FALSE(wrapError(base::Error()));
}

// The cancellation is the second of two joined errors, so looking at the first one alone would
// give "internal". The result equals the fixed record exactly: neither "stop failed" nor the
// joined text gets into it.
TEST(WrapError, JoinedErrorsAreSearchedAndFixedRecordsCarryNoCause) {
  const base::Error joined =
      base::WrapAll({base::Error::New("stop failed"), base::Wrap(base::ErrCanceled, "start: ")}, "start: x\nstop");
  const base::Error mapped = wrapError(joined);
  const AppError* e = AsAppError(mapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, cancelledAppError());

  const base::Error repairErr = wrapError(base::Wrap(auth::ErrRebuildNeedsManualRetry, "restore: "));
  const AppError* repair = AsAppError(repairErr);
  ASSERT_NE(repair, nullptr);
  // A repair failure is the opposite case: its message keeps the whole text, with the "restore: "
  // prefix in front.
  EXPECT_EQ(repair->Message, "restore: " + auth::ErrRebuildNeedsManualRetry.Text());
  EXPECT_TRUE(repair->Retryable);
}

TEST(AppErrorText, RoundTripsThroughJSON) {
  // Fields left at their defaults are not written, so a record with a kind only has a single key.
  EXPECT_EQ(AppError{.Kind = "internal"}.Error(), "{\"kind\":\"internal\"}");
  // Each field listed has a value other than its default, so its key must appear in the text. A
  // field added to the record belongs here too, at its place in the declaration order, which
  // designated initializers require.
  const AppError full{.Kind = "device_limit_exceeded",
                      .NetworkCode = "N2",
                      .HelpID = 43,
                      .AuthRequired = true,
                      .Status = 403,
                      .Code = "C",
                      .ErrorText = "e",
                      .Message = "m",
                      .RetryAfter = 9,
                      .DeviceLimit = 3,
                      .ActiveCount = 5,
                      .Reason = "r",
                      .UpgradePrompt = true,
                      .NodeID = "n1",
                      .TriedNodes = 2,
                      .Retryable = true,
                      .Detail = "d",
                      .OtherVPN = true};
  // This pins the order and spelling of the keys the page reads, including those that differ from
  // the field names, such as "error" for ErrorText and "otherVpn" for OtherVPN.
  EXPECT_EQ(full.Error(),
            "{\"kind\":\"device_limit_exceeded\",\"networkCode\":\"N2\",\"helpId\":43,\"authRequired\":true,"
            "\"status\":403,\"code\":\"C\",\"error\":\"e\",\"message\":\"m\",\"retryAfter\":9,\"deviceLimit\":3,"
            "\"activeCount\":5,\"reason\":\"r\",\"upgradePrompt\":true,\"nodeId\":\"n1\",\"triedNodes\":2,"
            "\"retryable\":true,\"detail\":\"d\",\"otherVpn\":true}");
  // The N2 record has a Chinese message, so the round trip covers text outside ASCII as well.
  for (const AppError& e : {full, networkAppError("N2"), cancelledAppError(), daemonUnavailableAppError()}) {
    auto back = AppError::Parse(e.Error());
    ASSERT_TRUE(back) << e.Error();
    EXPECT_EQ(*back, e);
  }
  // A kind that is not text makes the parse fail as a whole and does not yield a record with an
  // empty kind.
  EXPECT_FALSE(AppError::Parse("{\"kind\":7}"));
}

// Only the kind counts: N1 and N4 are both "network" and match, whereas V1 is "probe_failed" and
// does not.
TEST(AppErrorIs, ComparesKindOfTheTargetItself) {
  const AppError network = networkAppError("N1");
  EXPECT_TRUE(network.Is(networkAppError("N4").AsError()));
  EXPECT_FALSE(network.Is(networkAppError("V1").AsError()));
  // The target is taken as it is, without searching its causes, so even the same record does not
  // match once it is wrapped. The next line shows that a plain error whose text happens to be
  // "network" is no match either.
  EXPECT_FALSE(network.Is(base::Wrap(networkAppError("N1").AsError(), "prefix: ")));
  EXPECT_FALSE(network.Is(base::Error::New("network")));
}

}  // namespace
}  // namespace tavro::desktop
