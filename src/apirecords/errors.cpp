#include "apirecords/errors.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavro::apirecords {

const Error ErrUnauthorized = Error::New("unauthorized");
const Error ErrNoLocalToken = Error::New("no local token");
const Error ErrStaleResponse = Error::New("response belongs to a previous session");
const Error staleCompletedError = Error::New("response belongs to a previous session").Tagged(ErrStaleResponse);

namespace {

// Go's strconv.ParseInt(s, 10, 64): optional sign, decimal digits, whole text.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class FloatParse { kNotANumber, kOutOfRange, kOk };

// A finite 64-bit float that truncates into int64 without overflow.
FloatParse parseFloatToInt(std::string_view s, int64_t& out) {
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return FloatParse::kNotANumber;
  double f = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), f, std::chars_format::general);
  if (ptr != body.data() + body.size()) return FloatParse::kNotANumber;
  if (ec == std::errc::result_out_of_range) return FloatParse::kOutOfRange;
  if (ec != std::errc()) return FloatParse::kNotANumber;
  // 2^63 is exact as a double; every finite double in [-2^63, 2^63) truncates
  // into int64 without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(f) || f >= kLimit || f < -kLimit) return FloatParse::kOutOfRange;
  out = static_cast<int64_t>(std::trunc(f));
  return FloatParse::kOk;
}

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// The error body's members. Each is read on its own: a member of the wrong
// type stays empty and does not spoil the others.
struct ErrorBody {
  std::string error, code, message, offlineReason, nextEligibleAt, reason;
  std::string retryAfterRaw, deviceLimitRaw, activeCountRaw;
};

ErrorBody readErrorBody(std::string_view body) {
  ErrorBody out;
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return out;
  const json::Value& v = *parsed;
  auto text = [&](std::string_view key, std::string& dst) {
    const json::Value* m = json::FindMember(v, key);
    if (m && m->is_string()) dst = m->get<std::string>();
  };
  auto raw = [&](std::string_view key, std::string& dst) {
    const json::Value* m = json::FindMember(v, key);
    if (m) dst = json::Dump(*m);
  };
  text("error", out.error);
  text("code", out.code);
  text("message", out.message);
  text("offline_reason", out.offlineReason);
  text("next_eligible_at", out.nextEligibleAt);
  text("reason", out.reason);
  raw("retry_after", out.retryAfterRaw);
  raw("device_limit", out.deviceLimitRaw);
  raw("active_count", out.activeCountRaw);
  return out;
}

bool foldEq(std::string_view value, std::string_view word) {
  return base::EqualFold(base::TrimSpace(value), word);
}


}  // namespace

int64_t rawInt(std::string_view raw) {
  const std::string_view s = base::TrimSpace(raw);
  if (s.empty() || s == "null") return 0;
  if (auto v = parseDecimal(s)) return *v;
  int64_t f = 0;
  switch (parseFloatToInt(s, f)) {
    case FloatParse::kOk:
      return f;
    case FloatParse::kOutOfRange:
      return 0;
    case FloatParse::kNotANumber:
      break;
  }
  std::string_view unquoted = s;
  while (!unquoted.empty() && unquoted.front() == '"') unquoted.remove_prefix(1);
  while (!unquoted.empty() && unquoted.back() == '"') unquoted.remove_suffix(1);
  if (auto v = parseDecimal(unquoted)) return *v;
  return 0;
}

std::string APIError::Error() const {
  const std::string& detail = !Code.empty() ? Code : !ErrorText.empty() ? ErrorText : Message;
  if (detail.empty()) return "api error: status " + std::to_string(StatusCode);
  return "api error: status " + std::to_string(StatusCode) + ": " + detail;
}

bool APIError::errorIs(std::string_view word) const {
  return foldEq(ErrorText, word);
}
bool APIError::codeIs(std::string_view word) const {
  return foldEq(Code, word);
}
bool APIError::HasBusinessCode() const {
  return !Code.empty() || !ErrorText.empty();
}

bool APIError::IsSessionInvalid() const {
  return StatusCode == 401 && errorIs("invalid or expired token");
}
bool APIError::IsAuthHeaderRequired() const {
  return StatusCode == 401 &&
         (errorIs("authorization header required") || errorIs("invalid authorization header format"));
}
bool APIError::IsTrafficExceeded() const {
  return errorIs("traffic_exceeded") || codeIs("TRAFFIC_EXCEEDED");
}
bool APIError::IsFairUseThrottled() const {
  return StatusCode == 403 && codeIs("FAIR_USE_THROTTLED");
}
bool APIError::IsUpgradeRequired() const {
  return StatusCode == 403 && errorIs("upgrade required");
}
bool APIError::IsEmailLoginRequired() const {
  return StatusCode == 409 && errorIs("email_login_required");
}
bool APIError::IsSessionRenewNotAllowed() const {
  return StatusCode == 403 && errorIs("session_renew_not_allowed");
}
bool APIError::IsDeviceLimitExceeded() const {
  return errorIs("device_limit_exceeded");
}
bool APIError::IsNodeOffline() const {
  return StatusCode == 503 && codeIs("EXTERNAL_NODE_OFFLINE");
}
bool APIError::IsNotFound() const {
  return StatusCode == 404;
}
bool APIError::IsRateLimited() const {
  return StatusCode == 429;
}
bool APIError::IsOwnershipMismatch() const {
  return StatusCode == 409 && codeIs("CONNECTION_OWNERSHIP_MISMATCH");
}
bool APIError::IsSettlementPersistenceFailed() const {
  return StatusCode == 500 && codeIs("SETTLEMENT_PERSISTENCE_FAILED");
}
bool APIError::IsPermanentClientError() const {
  return StatusCode >= 400 && StatusCode <= 499 && StatusCode != 429;
}

base::Error APIError::AsError() const {
  return base::MakeError(Error(), {}, *this);
}

base::Error decodeAPIErrorWithRetryAfter(int64_t status, std::optional<std::string_view> retryAfter,
                                         std::string_view body) {
  const ErrorBody b = readErrorBody(body);
  APIError e;
  e.StatusCode = status;
  e.ErrorText = trimmed(b.error);
  e.Code = trimmed(b.code);
  e.Message = trimmed(b.message);
  e.OfflineReason = trimmed(b.offlineReason);
  e.NextEligibleAt = trimmed(b.nextEligibleAt);
  e.Reason = trimmed(b.reason);
  e.RetryAfter = rawInt(b.retryAfterRaw);
  e.DeviceLimit = rawInt(b.deviceLimitRaw);
  e.ActiveCount = rawInt(b.activeCountRaw);
  e.Raw = std::string(body);
  if (e.RetryAfter == 0 && retryAfter) {
    if (auto v = parseDecimal(base::TrimSpace(*retryAfter)); v && *v > 0) e.RetryAfter = *v;
  }
  base::Error err = e.AsError();
  if (status != 401) return err;
  return base::WrapAll({ErrUnauthorized, err}, ErrUnauthorized.Text() + ": " + err.Text());
}

base::Error decodeAPIError(int64_t status, const HeaderList* headers, std::string_view body) {
  std::optional<std::string_view> retryAfter;
  if (headers) {
    retryAfter = std::string_view();
    for (const auto& [name, value] : *headers) {
      if (base::EqualFold(name, "Retry-After")) {
        retryAfter = value;
        break;
      }
    }
  }
  return decodeAPIErrorWithRetryAfter(status, retryAfter, body);
}

std::optional<APIError> AsAPIError(const base::Error& err) {
  if (const APIError* e = base::As<APIError>(err)) return *e;
  return std::nullopt;
}

bool IsSessionInvalid(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e && e->IsSessionInvalid();
}
bool IsEmailLoginRequired(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e && e->IsEmailLoginRequired();
}
bool IsSessionRenewNotAllowed(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e && e->IsSessionRenewNotAllowed();
}
bool IsSessionRenewUnavailable(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e && e->StatusCode == 404;
}
bool IsAuthHeaderRequired(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e && e->IsAuthHeaderRequired();
}

bool IsNetworkError(const base::Error& err) {
  if (!err) return false;
  if (base::As<APIError>(err)) return false;
  if (base::Is(err, ErrNoLocalToken) || base::Is(err, ErrStaleResponse) || base::Is(err, ErrUnauthorized)) return false;
  if (base::Is(err, json::ErrSyntax) || base::Is(err, json::ErrType)) return false;
  return true;
}

}  // namespace tavro::apirecords
