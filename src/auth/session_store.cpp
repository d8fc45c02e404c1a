/*
 * Keeps the signed-in account on disk as a JSON record and a remembered address, and joins them
 * with the bearer token held by a TokenStore. The record says who the account is, while the token
 * decides whether anyone is signed in: Load sets IsLoggedIn from it and ignores the stored flag. A
 * sign-in writes the token, then the record, then the address; Clear drops the token before the
 * record and leaves the address alone. No lock is taken here, so callers have to order overlapping
 * changes themselves.
 */
#include "auth/session_store.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/strings.h"

namespace tavro::auth {

using base::Error;
using base::Result;

const Error ErrLoginMissingToken = Error::New("login response missing token");

// Only the suffix is tested, after trimming and lower-casing, so a difference in case does not
// turn a guest address into a real one. An empty address counts as not verified.
bool Session::HasVerifiedEmail() const {
  const std::string email = base::ToLower(base::TrimSpace(UserEmail));
  return !email.empty() && !base::HasSuffix(email, kGuestEmailSuffix);
}

SessionStore::SessionStore(std::string path, std::shared_ptr<TokenStore> tokens)
    : path_(std::move(path)), tokens_(std::move(tokens)) {
  removeStaleTempFiles();
}

void SessionStore::removeStaleTempFiles() const {
  // Leftovers of a save that a crash cut short; a live writer's file is kept.
  (void)base::RemoveStaleTempFiles(path_);
  (void)base::RemoveStaleTempFiles(LastEmailPath());
}

std::string SessionStore::LastEmailPath() const {
  return base::JoinPath(base::DirName(path_), "last-login-email.txt");
}

bool SessionStore::Exists() const {
  struct stat st;
  return ::stat(path_.c_str(), &st) == 0;
}

Result<Session> SessionStore::Load(const base::Context& ctx) const {
  bool hasToken = false;
  if (tokens_) {
    auto token = tokens_->LoadToken(ctx);
    // A token that cannot be read fails the whole load, so an unreachable key store is not
    // mistaken for a signed-out user.
    if (!token) return base::Fail(token.error());
    hasToken = !base::TrimSpace(*token).empty();
  }
  auto data = base::ReadFile(path_, 1 << 20);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) {
      Session s;
      // A token without a record: IsLoggedIn stays false, and Dirty tells the caller that the two
      // disagree.
      s.Dirty = hasToken;
      return s;
    }
    return base::Fail(data.error());
  }
  auto decoded = json::DecodeText<Session>(*data);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decode session: "));
  decoded->Dirty = false;
  decoded->IsLoggedIn = hasToken;
  return decoded;
}

Error SessionStore::writeSession(const Session& s) const {
  if (Error e = base::MakeDirs(base::DirName(path_), 0700)) return e;
  return base::WriteFileAtomic(path_, json::DumpIndented(json::EncodeValue(s), 2));
}

void SessionStore::writeLastEmail(const std::string& email) const {
  const std::string trimmed(base::TrimSpace(email));
  if (trimmed.empty()) return;
  if (base::MakeDirs(base::DirName(path_), 0700)) return;
  (void)base::WriteFileAtomic(LastEmailPath(), trimmed);
}

Result<Session> SessionStore::SaveLogin(const base::Context& ctx, const LoginResponse& answer,
                                        const std::string& deviceID, bool guest) const {
  const std::string token(base::TrimSpace(answer.Token));
  if (token.empty()) return base::Fail(ErrLoginMissingToken);
  // The token goes first: if it cannot be saved, the previous record is left as it was.
  if (tokens_) {
    if (Error e = tokens_->SaveToken(ctx, token)) return base::Fail(e);
  }
  Session s;
  s.IsLoggedIn = true;
  s.IsGuest = guest;
  s.DeviceID = deviceID;
  s.MergeStatus = std::string(base::TrimSpace(answer.MergeStatus));
  if (answer.User) {
    s.UserID = answer.User->ID;
    s.UserEmail = answer.User->Email;
    // The service's own answer, when it gives one, overrides the guest flag passed by the caller.
    if (answer.User->IsGuest) s.IsGuest = *answer.User->IsGuest;
  }
  if (answer.Device) {
    s.ServerDeviceID = answer.Device->ID;
    if (s.DeviceID.empty()) s.DeviceID = answer.Device->DeviceID;
  }
  if (Error e = writeSession(s)) return base::Fail(e);
  if (s.HasVerifiedEmail()) writeLastEmail(s.UserEmail);
  return s;
}

// Gives the token only for a guest account or one marked as payment bound. Being signed out, or
// signed in with an ordinary e-mail, yields an empty string and not an error.
Result<std::string> SessionStore::GuestToken(const base::Context& ctx) const {
  if (!tokens_) return std::string();
  auto s = Load(ctx);
  if (!s) return base::Fail(s.error());
  if (!s->IsLoggedIn) return std::string();
  if (s->PaymentBoundEmail || (s->IsGuest && !s->HasVerifiedEmail())) {
    auto token = tokens_->LoadToken(ctx);
    if (!token) return base::Fail(token.error());
    return std::string(base::TrimSpace(*token));
  }
  return std::string();
}

std::string SessionStore::LastEmail() const {
  auto data = base::ReadFile(LastEmailPath(), 1 << 16);
  if (!data) return "";
  return std::string(base::TrimSpace(*data));
}

Error SessionStore::ClearLastEmail() const {
  return base::RemoveFile(LastEmailPath());
}

Result<Session> SessionStore::MarkPaymentBound(const base::Context& ctx, const std::string& email) const {
  const std::string trimmed(base::TrimSpace(email));
  if (trimmed.empty() || base::HasSuffix(base::ToLower(trimmed), kGuestEmailSuffix))
    return base::Fail(Error::New("payment bound email is required"));
  auto s = Load(ctx);
  if (!s) return s;
  // Load leaves this false when either the token or the record is missing, so a token alone is not
  // enough here.
  if (!s->IsLoggedIn) return base::Fail(Error::New("no local session to update"));
  s->IsGuest = false;
  s->UserEmail = trimmed;
  s->PaymentBoundEmail = true;
  if (Error e = writeSession(*s)) return base::Fail(e);
  writeLastEmail(trimmed);
  return s;
}

Error SessionStore::Clear(const base::Context& ctx) const {
  // When the token cannot be cleared, the record stays too and the caller gets the error, so the
  // pair is still whole for another try.
  if (tokens_) {
    if (Error e = tokens_->ClearToken(ctx)) return e;
  }
  removeStaleTempFiles();
  return base::RemoveFile(path_);
}

Error SessionStore::ClearToken(const base::Context& ctx) const {
  if (!tokens_) return {};
  return tokens_->ClearToken(ctx);
}

}  // namespace tavro::auth
