// Payment and portal addresses from the service: what may be opened in the
// user's browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavro::desktop {

// The payment provider's domain of this build (its sub-domains included):
// the build setting TAVRO_PAYMENT_PROVIDER_DOMAIN.
std::string paymentProviderDomain();

// The HTTPS rule: the trimmed text is an https address (scheme in any case)
// with a host, without user information, control characters or white space.
// The result is the address as the parser writes it back: exactly what is
// opened, so that what was checked is what the browser gets.
base::Result<std::string> normalizedCheckoutURL(std::string_view text);
bool validCheckoutURL(std::string_view text);

// The HTTPS rule, and a host that is the provider's domain (or below it) or
// one of the API hosts. The error says which rule failed.
base::Result<std::string> allowedCheckoutURL(std::string_view text, const std::vector<std::string>& providerDomains,
                                             const std::vector<std::string>& apiHosts);

}  // namespace tavro::desktop
