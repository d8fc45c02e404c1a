// Failed replies of the control-plane API. Every reply whose status is not a
// success becomes one APIError (built only by decodeAPIError), and the rest of
// the client asks the predicates here instead of reading error bodies itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavro::apirecords {

using base::Error;

// Wrapped around every APIError with status 401.
extern const Error ErrUnauthorized;
// An endpoint needs the bearer token and there is none.
extern const Error ErrNoLocalToken;
// The reply belongs to an older session generation.
extern const Error ErrStaleResponse;
// The service carried the request out, but the session generation moved
// meanwhile. Its text is that of ErrStaleResponse and it also answers
// Is(err, ErrStaleResponse); ErrStaleResponse does not answer for it.
extern const Error staleCompletedError;

// One failed API reply. Carried as the payload of an Error.
struct APIError {
  int64_t StatusCode = 0;
  std::string ErrorText;   // "error", trimmed
  std::string Code;        // "code", trimmed (business code such as "FAIR_USE_THROTTLED")
  std::string Message;     // "message", trimmed
  int64_t RetryAfter = 0;  // seconds; "retry_after", else the Retry-After header
  int64_t DeviceLimit = 0;
  int64_t ActiveCount = 0;
  std::string OfflineReason;
  std::string Reason;
  std::string NextEligibleAt;
  std::string Raw;  // the whole reply body as received

  // "api error: status %d: %s" with Code, else ErrorText, else Message; or
  // "api error: status %d" without any of them.
  std::string Error() const;

  // ErrorText / Code, trimmed, equals word ignoring letter case.
  bool errorIs(std::string_view word) const;
  bool codeIs(std::string_view word) const;
  // Code or ErrorText is not empty.
  bool HasBusinessCode() const;

  bool IsSessionInvalid() const;
  bool IsAuthHeaderRequired() const;
  bool IsTrafficExceeded() const;
  bool IsFairUseThrottled() const;
  bool IsUpgradeRequired() const;
  bool IsEmailLoginRequired() const;
  bool IsSessionRenewNotAllowed() const;
  bool IsDeviceLimitExceeded() const;
  bool IsNodeOffline() const;
  bool IsNotFound() const;
  bool IsRateLimited() const;
  bool IsOwnershipMismatch() const;
  bool IsSettlementPersistenceFailed() const;
  bool IsPermanentClientError() const;

  // The error value carrying this record.
  base::Error AsError() const;
};

// Reply headers as (name, value) pairs; names compare ignoring letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The error for a failed reply. Never fails: whatever the body holds, the
// result carries at least the status and the raw body. A 401 gives an error
// wrapping both ErrUnauthorized and the APIError ("unauthorized: api error: ...").
base::Error decodeAPIError(int64_t status, const HeaderList* headers, std::string_view body);
// The same, with the Retry-After header's value (or none) given directly.
base::Error decodeAPIErrorWithRetryAfter(int64_t status, std::optional<std::string_view> retryAfter,
                                         std::string_view body);

// Lenient integer of a raw JSON value: an integer, a number with a fraction
// (truncated toward zero; only when finite and inside the 64-bit range), or a
// string holding an integer. Anything else, null and empty give 0.
int64_t rawInt(std::string_view raw);

// The APIError that err is or wraps, by value; nothing when there is none.
std::optional<APIError> AsAPIError(const base::Error& err);

// Tests on any error; each looks through the whole chain of wrapped errors.
bool IsSessionInvalid(const base::Error& err);
bool IsEmailLoginRequired(const base::Error& err);
bool IsSessionRenewNotAllowed(const base::Error& err);
bool IsSessionRenewUnavailable(const base::Error& err);
bool IsAuthHeaderRequired(const base::Error& err);
// A failure to reach the service, as opposed to an answer of the service or a
// local refusal (no token, stale session, unauthorized, undecodable reply).
bool IsNetworkError(const base::Error& err);

}  // namespace tavro::apirecords
