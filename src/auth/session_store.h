// The account's local state between runs: "session.json" (who is signed in),
// "last-login-email.txt", with the bearer token kept by the token vault.
#pragma once

#include <memory>
#include <string>

#include "auth/auth_api.h"
#include "auth/token_vault.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tavro::auth {

// The domain part, with its separator, of the pseudo address that the
// service gives device (guest) accounts.
inline constexpr const char* kGuestEmailSuffix = "@guest.zelmar.local";

struct Session {
  bool IsLoggedIn = false;
  bool IsGuest = false;
  std::string UserID;
  std::string UserEmail;
  std::string DeviceID;
  std::string ServerDeviceID;
  std::string MergeStatus;
  bool PaymentBoundEmail = false;
  bool Dirty = false;  // never stored

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::make_tuple(
        F("is_logged_in", &Session::IsLoggedIn), F("is_guest", &Session::IsGuest),
        F("user_id", &Session::UserID, Omit::kEmpty), F("user_email", &Session::UserEmail, Omit::kEmpty),
        F("device_id", &Session::DeviceID, Omit::kEmpty), F("server_device_id", &Session::ServerDeviceID, Omit::kEmpty),
        F("merge_status", &Session::MergeStatus, Omit::kEmpty),
        F("payment_bound_email", &Session::PaymentBoundEmail, Omit::kEmpty));
  }

  // The e-mail is a real address, not the guest placeholder.
  bool HasVerifiedEmail() const;
  bool CanRepairAsGuest() const { return !HasVerifiedEmail(); }
  bool operator==(const Session&) const = default;
};

extern const base::Error ErrLoginMissingToken;

class SessionStore {
 public:
  // tokens may be null: then no token is saved, cleared or found.
  SessionStore(std::string path, std::shared_ptr<TokenStore> tokens);

  bool Exists() const;
  base::Result<Session> Load(const base::Context& ctx) const;
  // Saves the answer's token, then the record in "session.json"; the record
  // comes back once both are written.
  base::Result<Session> SaveLogin(const base::Context& ctx, const LoginResponse& answer, const std::string& deviceID,
                                  bool guest) const;
  base::Result<std::string> GuestToken(const base::Context& ctx) const;
  std::string LastEmail() const;
  base::Error ClearLastEmail() const;
  base::Result<Session> MarkPaymentBound(const base::Context& ctx, const std::string& email) const;
  base::Error Clear(const base::Context& ctx) const;
  base::Error ClearToken(const base::Context& ctx) const;

  const std::string& Path() const { return path_; }
  std::string LastEmailPath() const;

 private:
  // Removes what crashed saves of the session and the last e-mail left behind.
  void removeStaleTempFiles() const;
  base::Error writeSession(const Session& s) const;
  void writeLastEmail(const std::string& email) const;

  std::string path_;
  std::shared_ptr<TokenStore> tokens_;
};

}  // namespace tavro::auth
