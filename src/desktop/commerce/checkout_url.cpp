/*
 * Decides which payment and portal addresses may be opened, using libcurl's URL parser instead of
 * string matching. Text is first reduced to a normalized https address; the allow-list step then
 * parses that result again and judges its host. Both steps return the parser's own spelling, and
 * every refusal is an error naming the rule that failed. No state is kept between calls.
 */
#include "desktop/commerce/checkout_url.h"

#include <curl/curl.h>

#include <memory>

#include "base/error.h"
#include "base/strings.h"

#ifndef TAVRO_PAYMENT_PROVIDER_DOMAIN
#define TAVRO_PAYMENT_PROVIDER_DOMAIN "stripe.com"
#endif

namespace tavro::desktop {

std::string paymentProviderDomain() { return TAVRO_PAYMENT_PROVIDER_DOMAIN; }

namespace {

// Owns one parser handle for a scope. The handle is null if allocation failed, so callers test u
// before using it.
struct URLHandle {
  CURLU* u = curl_url();
  ~URLHandle() {
    if (u) curl_url_cleanup(u);
  }
  // Gives "" both for a missing part and for a failed read. The text is copied because libcurl's
  // buffer must be freed here.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* s = nullptr;
    if (curl_url_get(u, part, &s, flags) != CURLUE_OK || !s) return "";
    std::string out(s);
    curl_free(s);
    return out;
  }
  // Unlike get, counts a part that is present but empty as present.
  bool has(CURLUPart part) const {
    char* s = nullptr;
    const bool ok = curl_url_get(u, part, &s, 0) == CURLUE_OK && s;
    if (s) curl_free(s);
    return ok;
  }
};

// Expects host in lower case. The added dot keeps the match on a label boundary: for "stripe.com",
// "pay.stripe.com" passes and "notstripe.com" does not.
bool hostBelow(const std::string& host, std::string_view domain) {
  const std::string d = base::ToLower(base::TrimSpace(domain));
  if (d.empty()) return false;
  return host == d || base::HasSuffix(host, "." + d);
}

}  // namespace

base::Result<std::string> normalizedCheckoutURL(std::string_view text) {
  const std::string t(base::TrimSpace(text));
  if (t.empty()) return base::Fail(base::Error::New("checkout url is empty"));
  // Unsigned, so that bytes from 0x80 up don't turn negative and count as control characters.
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7f) return base::Fail(base::Error::New("checkout url has white space or control characters"));
  }
  // The scheme is compared in any case; the parser wants it lower case.
  if (!base::HasPrefixFold(t, "https://")) return base::Fail(base::Error::New("checkout url is not https"));
  const std::string lowered = "https://" + t.substr(8);
  URLHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, lowered.c_str(), 0) != CURLUE_OK) {
    return base::Fail(base::Error::New("checkout url does not parse"));
  }
  if (base::ToLower(h.get(CURLUPART_SCHEME)) != "https") return base::Fail(base::Error::New("checkout url is not https"));
  if (h.get(CURLUPART_HOST).empty()) return base::Fail(base::Error::New("checkout url has no host"));
  if (h.has(CURLUPART_USER) || h.has(CURLUPART_PASSWORD)) {
    return base::Fail(base::Error::New("checkout url carries user information"));
  }
  std::string out = h.get(CURLUPART_URL);
  if (out.empty()) return base::Fail(base::Error::New("checkout url does not parse"));
  return out;
}

bool validCheckoutURL(std::string_view text) { return normalizedCheckoutURL(text).has_value(); }

base::Result<std::string> allowedCheckoutURL(std::string_view text, const std::vector<std::string>& providerDomains,
                                             const std::vector<std::string>& apiHosts) {
  auto url = normalizedCheckoutURL(text);
  if (!url) return url;
  URLHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, url->c_str(), 0) != CURLUE_OK) {
    return base::Fail(base::Error::New("checkout url does not parse"));
  }
  std::string host = base::ToLower(h.get(CURLUPART_HOST));
  // An IPv6 host comes bracketed; "[::1]" becomes "::1", so API hosts match written either way.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (const auto& d : providerDomains) {
    if (hostBelow(host, d)) return url;
  }
  // API hosts must match exactly; their sub-domains are refused.
  for (const auto& a : apiHosts) {
    std::string api = base::ToLower(base::TrimSpace(a));
    if (api.size() > 2 && api.front() == '[' && api.back() == ']') api = api.substr(1, api.size() - 2);
    if (!api.empty() && host == api) return url;
  }
  return base::Fail(base::Error::New("checkout url host " + host + " is neither the payment provider nor the service"));
}

}  // namespace tavro::desktop
