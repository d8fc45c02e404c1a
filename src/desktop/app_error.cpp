/*
 * Turns errors from the lower layers into one AppError record for the interface, and carries that
 * record back inside a base::Error. mapError is the centre: it tests an error against known
 * payloads and sentinels in a fixed order, sends API responses to fromAPIError and network codes
 * to networkAppError, and falls back to a generic record. wrapError applies it and packs the
 * result with AsError, whose text is the record's JSON, which Parse can decode. The functions keep
 * no state between calls; what must be preserved is the order of the tests, since one error can
 * satisfy several.
 */
#include "desktop/app_error.h"

#include "httptransport/network_errors.h"
#include "desktop/connect_failure.h"

#include <openssl/x509_vfy.h>

#include "netintel/network_classify.h"
#include "httptransport/transport_error.h"
#include "auth/session_coordinator.h"
#include "base/context.h"
#include "base/strings.h"
#include "ipc/protocol.h"
#include "networkstatus/network_status.h"
#include "sandbox/sandbox.h"
#include "traffic/merger.h"

namespace tavro::desktop {

// The text is the whole record as JSON. If encoding throws, the plain "Kind: Message" form is
// returned, so a caller always gets some text, though not JSON.
std::string AppError::Error() const {
  try {
    return json::Dump(json::EncodeValue(*this));
  } catch (...) {
    return Kind + ": " + Message;
  }
}

// Matches on Kind alone, and only against a bare target that wraps nothing. The records for N1 and
// N3 therefore match each other, both being "network", although their codes and messages differ.
bool AppError::Is(const base::Error& target) const {
  if (!target || !target.Wrapped().empty()) return false;
  const AppError* other = base::As<AppError>(target);
  return other && other->Kind == Kind;
}

// The result has no wrapped causes and holds a copy of the record as payload; wrapError relies on
// that shape to recognise an error that is already converted.
base::Error AppError::AsError() const { return base::MakeError(Error(), {}, *this); }

base::Result<AppError> AppError::Parse(std::string_view text) { return json::DecodeText<AppError>(text); }

const AppError* AsAppError(const base::Error& err) { return base::As<AppError>(err); }

bool HasAppErrorKind(const base::Error& err, std::string_view kind) {
  const AppError* e = AsAppError(err);
  return e && e->Kind == kind;
}

AppError cancelledAppError() {
  AppError e;
  e.Kind = "cancelled";
  e.Message = "cancelled";
  return e;
}

AppError daemonUnavailableAppError() {
  AppError e;
  e.Kind = "service_unavailable";
  e.Code = "LOCAL_SERVICE_UNAVAILABLE";
  e.HelpID = 59;
  e.Message = "background service is not running";
  e.Retryable = true;
  return e;
}

AppError staleResponseAppError() {
  AppError e;
  e.Kind = "stale_response";
  e.Message = "response belongs to a previous session";
  return e;
}

AppError noTokenAppError() {
  AppError e;
  e.Kind = "no_token";
  e.Message = "no local session";
  e.Retryable = true;
  return e;
}

AppError loginRequiredAppError() {
  AppError e;
  e.Kind = "login_required";
  e.Message = "login required";
  return e;
}

// Unlike the records from networkAppError, this one carries no NetworkCode and no HelpID.
AppError unstableNetworkAppError() {
  AppError e;
  e.Kind = "network";
  e.Message = "网络暂时不稳定";
  e.Retryable = true;
  return e;
}

namespace {

struct NetworkCodeRow {
  std::string_view code;
  std::string_view kind;
  std::string_view message;
  int64_t helpID;  // 0: none
  bool authRequired;
};

// Codes are unique, so row order does not matter. The kind is not always "network": V1, S1 and S2
// have their own. "A1" has no row on purpose of lookup: networkAppError produces it when the
// search finds nothing.
constexpr NetworkCodeRow kNetworkCodes[] = {
    {"N1", "network", "网络未连接", 43, false},       {"N2", "network", "当前网络无法上网", 43, true},
    {"N3", "network", "暂时连不上服务", 43, false},   {"N4", "network", "网络较慢", 43, false},
    {"T1", "network", "请检查系统时间", 0, false},     {"V1", "probe_failed", "节点暂时无法连接", 47, false},
    {"V2", "network", "网络已断开", 44, false},       {"S1", "maintenance", "服务维护中", 110, false},
    {"S2", "server_error", "服务暂时繁忙", 0, false},
};

// Any error in the chain, depth-first, for which pred holds.
template <class Pred>
bool anyInChain(const base::Error& err, const Pred& pred) {
  if (!err) return false;
  if (pred(err)) return true;
  for (const auto& w : err.Wrapped()) {
    if (anyInChain(w, pred)) return true;
  }
  return false;
}

// Expired and not-yet-valid certificates both count, since a wrong local clock can cause either.
// The failure kind and the OpenSSL verify result are checked separately, and one of them is
// enough.
bool certificateTimeInvalid(const base::Error& err) {
  return anyInChain(err, [](const base::Error& e) {
    // Only the node's own payload: a wrapper finds its causes' payloads
    // through the walk.
    if (!e.Wrapped().empty()) return false;
    const httptransport::TransportFailure* f = base::As<httptransport::TransportFailure>(e);
    if (!f) return false;
    return f->kind == httptransport::TransportFailureKind::kCertExpired ||
           f->verify_result == X509_V_ERR_CERT_HAS_EXPIRED || f->verify_result == X509_V_ERR_CERT_NOT_YET_VALID;
  });
}


// Ignores case and surrounding blanks in value, but otherwise needs the whole text to match: "
// Upgrade Required " equals "upgrade required", a longer sentence does not.
bool textIs(std::string_view value, std::string_view word) { return base::EqualFold(base::TrimSpace(value), word); }

}  // namespace

// Retryable stays true for every code, known or not. An unknown code is not passed on: "X9" comes
// back as kind "internal" with NetworkCode "A1" and help 59.
AppError networkAppError(std::string_view code) {
  AppError e;
  e.Kind = "network";
  e.NetworkCode = std::string(code);
  e.HelpID = 43;
  e.Retryable = true;
  for (const auto& row : kNetworkCodes) {
    if (row.code != code) continue;
    e.Kind = std::string(row.kind);
    e.Message = std::string(row.message);
    e.HelpID = row.helpID;
    e.AuthRequired = row.authRequired;
    return e;
  }
  e.Kind = "internal";
  e.NetworkCode = "A1";
  e.Message = "出了点问题";
  e.HelpID = 59;
  return e;
}

// A substring search over both texts in lower case. It is only meaningful for a 401, where
// fromAPIError uses it to tell a rejected one-time code from other refusals.
bool looksLikeOTPError(const apirecords::APIError& e) {
  const std::string text = base::ToLower(e.ErrorText + " " + e.Message);
  for (std::string_view word : {"code", "验证码", "otp", "expired"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

AppError fromAPIError(const apirecords::APIError& api) {
  AppError e;
  e.Status = api.StatusCode;
  e.Code = api.Code;
  e.ErrorText = api.ErrorText;
  // The first non-blank text wins, from the readable message down to the bare code, so Message
  // stays empty only when all three are blank.
  for (const std::string* t : {&api.Message, &api.ErrorText, &api.Code}) {
    const std::string_view v = base::TrimSpace(*t);
    if (!v.empty()) {
      e.Message = std::string(v);
      break;
    }
  }
  e.RetryAfter = api.RetryAfter;
  e.DeviceLimit = api.DeviceLimit;
  e.ActiveCount = api.ActiveCount;
  for (const std::string* t : {&api.OfflineReason, &api.Reason}) {
    const std::string_view v = base::TrimSpace(*t);
    if (!v.empty()) {
      e.Reason = std::string(v);
      break;
    }
  }

  // The chain below runs from specific to general: exact codes and texts must come before the
  // plain status tests, or a 403 or 409 with a known code would end as "forbidden" or "conflict".
  const int64_t status = api.StatusCode;
  const bool nodeOffline = status == 503 && textIs(api.Code, "EXTERNAL_NODE_OFFLINE");
  // Must precede the general 401 branch: this text contains "expired", so looksLikeOTPError would
  // report a dead session as a wrong one-time code.
  if (status == 401 && textIs(api.ErrorText, "invalid or expired token")) {
    e.Kind = "session_invalid";
  } else if (base::EqualFold(api.Code, "PURCHASE_CHANNEL_NOT_ALLOWED")) {
    e.Kind = "not_implemented";
  } else if (status == 401) {
    e.Kind = looksLikeOTPError(api) ? "otp_invalid" : "forbidden";
  } else if (textIs(api.ErrorText, "traffic_exceeded") || textIs(api.Code, "traffic_exceeded")) {
    e.Kind = "traffic_exceeded";
  } else if (status == 403 && textIs(api.Code, "FAIR_USE_THROTTLED")) {
    e.Kind = "access_denied";
    // Replaces whatever reason was copied from the response above.
    e.Reason = "fair_use";
  } else if (status == 403 && textIs(api.ErrorText, "upgrade required")) {
    e.Kind = "upgrade_required";
  } else if (textIs(api.ErrorText, "device_limit_exceeded")) {
    e.Kind = "device_limit_exceeded";
  } else if (nodeOffline) {
    e.Kind = "node_offline";
  } else if (status == 409 && textIs(api.Code, "CONNECTION_OWNERSHIP_MISMATCH")) {
    e.Kind = "connection_ownership";
  } else if (base::HasPrefix(base::ToUpper(api.Code), "STRIPE_")) {
    // Chosen by code prefix before the later status tests, so a 429 with such a code is "stripe"
    // and is not marked retryable.
    e.Kind = "stripe";
  } else if (status == 429) {
    e.Kind = "rate_limited";
    e.Retryable = true;
  } else if (status == 400 || status == 422) {
    e.Kind = "validation";
  } else if (status == 403) {
    e.Kind = "forbidden";
  } else if (status == 404) {
    e.Kind = "not_found";
  } else if (status == 409) {
    e.Kind = "conflict";
  } else if (status == 501) {
    e.Kind = "not_implemented";
  } else {
    e.Kind = "internal";
  }

  // Other 5xx answers are replaced by a fresh S2 record that keeps only the status; the server's
  // code, texts and reason are dropped. A 502 becomes "server_error" with Status 502, while a 503
  // with EXTERNAL_NODE_OFFLINE stays "node_offline" with its details.
  if (status >= 500 && !nodeOffline && e.Kind != "stripe" && e.Kind != "not_implemented") {
    AppError s = networkAppError("S2");
    s.Status = status;
    return s;
  }
  return e;
}

bool hasNetworkFailure(const base::Error& err) { return networkstatus::AsFailure(err) != nullptr; }

// The first match wins, so moving a test changes what the user sees. A null error gives a default
// record, and an error that already carries an AppError gives that record unchanged.
AppError mapError(const base::Error& err) {
  if (!err) return {};
  if (const AppError* e = AsAppError(err)) return *e;
  // The connect road's own records for the interface (connect_failure.h).
  if (const UserError* u = base::As<UserError>(err)) {
    AppError e;
    e.Kind = u->Kind;
    e.Code = u->Code;
    e.HelpID = u->HelpID;
    e.Message = u->Message;
    e.Retryable = u->Retryable;
    e.OtherVPN = u->OtherVPN;
    return e;
  }
  if (const auto* p = base::As<sandbox::PermissionError>(err)) {
    AppError e;
    e.Kind = "sandbox_permission";
    e.Code = "SANDBOX_PERMISSION_DENIED";
    e.Message = p->Permission;
    e.Detail = p->Detail;
    return e;
  }
  // Tested ahead of the network checks, so a cancelled request is not shown as a network failure.
  if (base::Is(err, base::ErrCanceled)) return cancelledAppError();
  if (base::Is(err, ipc::ErrServiceUnavailable)) return daemonUnavailableAppError();
  if (base::Is(err, apirecords::ErrStaleResponse)) return staleResponseAppError();
  if (base::Is(err, apirecords::ErrNoLocalToken)) return noTokenAppError();
  if (base::Is(err, auth::ErrLoginRequired)) return loginRequiredAppError();
  // Comes before the general failure lookup, so a certificate date problem yields the T1 advice to
  // check the system time whatever network code the error also carries.
  if (certificateTimeInvalid(err)) return networkAppError("T1");
  if (auto f = networkstatus::AsFailure(err)) return networkAppError(base::ToWire(f->Code));
  if (netintel::IsSuppressedNetwork(err)) return unstableNetworkAppError();
  if (base::Is(err, auth::ErrRebuildBackingOff) || base::Is(err, auth::ErrRebuildNeedsManualRetry)) {
    AppError e;
    e.Kind = "session_repair_failed";
    e.Message = err.Text();
    e.Retryable = true;
    return e;
  }
  if (base::Is(err, traffic::ErrTrafficExhausted)) {
    AppError e;
    e.Kind = "traffic_exceeded";
    e.Message = err.Text();
    return e;
  }
  // Reached only when no network failure was found in the error, so such a failure takes
  // precedence over an API response.
  if (const apirecords::APIError* a = base::As<apirecords::APIError>(err)) return fromAPIError(*a);
  if (httptransport::IsTimeoutError(err)) return networkAppError("N4");
  // "A1" misses the table and so selects the generic "internal" record.
  return networkAppError("A1");
}

base::Error wrapError(const base::Error& err) {
  if (!err) return {};
  // A converted error without causes is returned as it is, which makes repeated wrapping harmless.
  // One that still wraps causes is rebuilt, leaving only the record.
  if (const AppError* e = AsAppError(err); e && err.Wrapped().empty()) return err;
  return mapError(err).AsError();
}

}  // namespace tavro::desktop
