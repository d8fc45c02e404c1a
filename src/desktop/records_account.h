// Output records of the account methods.
#pragma once

#include <cstdint>
#include <string>

#include "apirecords/records_account.h"
#include "auth/session_coordinator.h"
#include "base/json.h"
#include "desktop/app_error.h"

namespace tavro::desktop {

// Shapes the login session, the state around it and the one-time-code answer into JSON for the
// page. The session record is nested whole inside the state record, and the functions declared at
// the end build these records from the auth and API types. Values marked Omit::kEmpty lose their
// key when empty, so a reader has to take a missing key as "", 0 or false.
struct SessionOutput {
  bool DisconnectWarning = false;
  bool IsLoggedIn = false;
  bool IsGuest = false;
  std::string UserID;
  std::string UserEmail;
  std::string DeviceID;
  std::string ServerDeviceID;
  std::string MergeStatus;
  bool HasEmail = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = SessionOutput;
    // disconnectWarning appears only when true, while isLoggedIn, isGuest and hasEmail are written
    // in both states.
    return std::make_tuple(F("disconnectWarning", &S::DisconnectWarning, Omit::kEmpty),
                           F("isLoggedIn", &S::IsLoggedIn), F("isGuest", &S::IsGuest),
                           F("userId", &S::UserID, Omit::kEmpty), F("userEmail", &S::UserEmail, Omit::kEmpty),
                           F("deviceId", &S::DeviceID, Omit::kEmpty),
                           F("serverDeviceId", &S::ServerDeviceID, Omit::kEmpty),
                           F("mergeStatus", &S::MergeStatus, Omit::kEmpty), F("hasEmail", &S::HasEmail));
  }
};

// The session stays under its own key even when nobody is logged in. Generation and failures are
// written at 0 too; the retry time, the error, the login reason and the last email are dropped
// when empty.
struct SessionStateOutput {
  std::string Phase;
  SessionOutput Session;
  uint64_t Generation = 0;
  int64_t Failures = 0;
  std::string NextRetryAt;
  std::string LastError;
  std::string LoginReason;
  std::string LastEmail;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = SessionStateOutput;
    return std::make_tuple(F("phase", &S::Phase), F("session", &S::Session), F("generation", &S::Generation),
                           F("failures", &S::Failures), F("nextRetryAt", &S::NextRetryAt, Omit::kEmpty),
                           F("lastError", &S::LastError, Omit::kEmpty), F("loginReason", &S::LoginReason, Omit::kEmpty),
                           F("lastEmail", &S::LastEmail, Omit::kEmpty));
  }
};

// The one-time-code answer with the keys the page reads.
struct OTPCodeOutput {
  std::string Message;
  int64_t ResendAfter = 0;
  int64_t ExpiresAt = 0;
  std::string DeliveryTarget;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = OTPCodeOutput;
    // No field is certain to appear: a ResendAfter of 0 leaves "resendAfter" out instead of
    // sending 0, and an answer with nothing set has no keys.
    return std::make_tuple(F("message", &S::Message, Omit::kEmpty), F("resendAfter", &S::ResendAfter, Omit::kEmpty),
                           F("expiresAt", &S::ExpiresAt, Omit::kEmpty),
                           F("deliveryTarget", &S::DeliveryTarget, Omit::kEmpty));
  }
};

SessionOutput sessionOutput(const auth::Session& s);
SessionStateOutput sessionStateOutput(const auth::SessionState& s);
OTPCodeOutput otpCodeOutput(const apirecords::OTPCodeResponse& r);

// A logout that could not bring the tunnel down.
AppError logoutDisconnectFailedError();

}  // namespace tavro::desktop
