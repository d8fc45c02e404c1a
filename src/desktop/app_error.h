// The one error record the user interface sees. Every failure an App method
// returns is an AppError; its error text is its JSON form, which the page
// parses back to branch on the kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apirecords/errors.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tavro::desktop {

struct AppError {
  std::string Kind;
  std::string NetworkCode;
  int64_t HelpID = 0;
  bool AuthRequired = false;
  int64_t Status = 0;
  std::string Code;
  std::string ErrorText;
  std::string Message;
  int64_t RetryAfter = 0;
  int64_t DeviceLimit = 0;
  int64_t ActiveCount = 0;
  std::string Reason;
  bool UpgradePrompt = false;
  std::string NodeID;
  int64_t TriedNodes = 0;
  bool Retryable = false;
  std::string Detail;
  bool OtherVPN = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using A = AppError;
    return std::make_tuple(
        F("kind", &A::Kind), F("networkCode", &A::NetworkCode, Omit::kEmpty), F("helpId", &A::HelpID, Omit::kEmpty),
        F("authRequired", &A::AuthRequired, Omit::kEmpty), F("status", &A::Status, Omit::kEmpty),
        F("code", &A::Code, Omit::kEmpty), F("error", &A::ErrorText, Omit::kEmpty),
        F("message", &A::Message, Omit::kEmpty), F("retryAfter", &A::RetryAfter, Omit::kEmpty),
        F("deviceLimit", &A::DeviceLimit, Omit::kEmpty), F("activeCount", &A::ActiveCount, Omit::kEmpty),
        F("reason", &A::Reason, Omit::kEmpty), F("upgradePrompt", &A::UpgradePrompt, Omit::kEmpty),
        F("nodeId", &A::NodeID, Omit::kEmpty), F("triedNodes", &A::TriedNodes, Omit::kEmpty),
        F("retryable", &A::Retryable, Omit::kEmpty), F("detail", &A::Detail, Omit::kEmpty),
        F("otherVpn", &A::OtherVPN, Omit::kEmpty));
  }

  // The record as JSON text, keys in declaration order; "kind: message" if
  // encoding fails.
  std::string Error() const;
  // True exactly when target itself is an AppError of the same kind (byte for
  // byte); an error that only wraps an AppError is another type.
  bool Is(const base::Error& target) const;
  // The record as an error value: text = Error(), payload = the record. It
  // wraps nothing, so no cause text travels with it.
  base::Error AsError() const;
  // Reads a record back from its error text.
  static base::Result<AppError> Parse(std::string_view text);

  bool operator==(const AppError&) const = default;
};

// The first AppError in err's chain; nullptr when there is none.
const AppError* AsAppError(const base::Error& err);
// err holds an AppError of this kind anywhere in its chain.
bool HasAppErrorKind(const base::Error& err, std::string_view kind);

// Fixed records.
AppError cancelledAppError();
AppError daemonUnavailableAppError();
AppError staleResponseAppError();
AppError noTokenAppError();
AppError loginRequiredAppError();
AppError unstableNetworkAppError();

// Maps any internal error to the record the interface receives; no error
// stays no error. The result is an AppError error value (AsError).
base::Error wrapError(const base::Error& err);
// The record wrapError gives (Kind empty only for no error).
AppError mapError(const base::Error& err);
AppError fromAPIError(const apirecords::APIError& e);
AppError networkAppError(std::string_view code);
bool hasNetworkFailure(const base::Error& err);
bool looksLikeOTPError(const apirecords::APIError& e);

}  // namespace tavro::desktop
