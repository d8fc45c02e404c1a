#include "auth/auth_api.h"

namespace tavro::auth {

bool IsSessionRenewUnavailable(const base::Error& err) {
  auto [e, ok] = api::AsAPIError(err);
  return ok && api::IsSessionRenewUnavailable(err) && e.HasBusinessCode();
}

}  // namespace tavro::auth
