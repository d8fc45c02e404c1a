#include "auth/auth_api.h"

#include "base/context.h"
#include "base/strings.h"

namespace tavro::auth {

using base::Error;

const Error ErrStaleResponse = Error::New("response belongs to a previous session");
const Error ErrNoLocalToken = Error::New("no local token");
const Error ErrUnauthorized = Error::New("unauthorized");

Error ServiceError(int status, std::string errorText, std::string code) {
  std::string text = base::Errorf("api error: status {}", status).Text();
  if (!errorText.empty()) text += ": " + errorText;
  ServiceFailure f{status, std::move(errorText), std::move(code)};
  Error e = base::MakeError(std::move(text), {}, f);
  if (status == 401) e = base::WrapAll({ErrUnauthorized, e}, ErrUnauthorized.Text() + ": " + e.Text());
  return e;
}

namespace {

const ServiceFailure* failure(const Error& err) { return base::As<ServiceFailure>(err); }

bool hasWord(const ServiceFailure* f, int status, std::string_view word) {
  return f && f->Status == status && base::EqualFold(base::TrimSpace(f->ErrorText), word);
}

}  // namespace

bool IsSessionInvalid(const Error& err) { return hasWord(failure(err), 401, "invalid or expired token"); }
bool IsEmailLoginRequired(const Error& err) { return hasWord(failure(err), 409, "email_login_required"); }
bool IsSessionRenewNotAllowed(const Error& err) { return hasWord(failure(err), 403, "session_renew_not_allowed"); }

bool IsSessionRenewUnavailable(const Error& err) {
  const ServiceFailure* f = failure(err);
  return f && f->Status == 404 && f->HasBusinessCode();
}

bool IsAuthHeaderRequired(const Error& err) {
  const ServiceFailure* f = failure(err);
  return hasWord(f, 401, "authorization header required") || hasWord(f, 401, "invalid authorization header format");
}

bool IsNetworkError(const Error& err) {
  if (!err) return false;
  if (failure(err)) return false;
  if (base::Is(err, ErrNoLocalToken) || base::Is(err, ErrStaleResponse) || base::Is(err, ErrUnauthorized)) return false;
  if (base::Is(err, json::ErrSyntax) || base::Is(err, json::ErrType)) return false;
  return true;
}

}  // namespace tavro::auth
