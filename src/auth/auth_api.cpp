#include "auth/auth_api.h"

namespace tavro::auth {

bool IsSessionRenewUnavailable(const base::Error& err) {
  auto e = api::AsAPIError(err);
  return e && api::IsSessionRenewUnavailable(err) && e->HasBusinessCode();
}

}  // namespace tavro::auth
