/*
 * Narrows the shared renewal check to API errors that also carry a business code.
 */
#include "auth/auth_api.h"

namespace tavro::auth {

bool IsSessionRenewUnavailable(const base::Error& err) {
  auto e = apirecords::AsAPIError(err);
  return e && apirecords::IsSessionRenewUnavailable(err) && e->HasBusinessCode();
}

}  // namespace tavro::auth
