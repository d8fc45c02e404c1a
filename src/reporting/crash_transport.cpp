/*
 * Sends one envelope to the relay with a bounded number of attempts. Send calls RoundTrip, which
 * derives the address through crashEndpoint from the state current at that moment, builds a fresh
 * request and loops over the base transport. The caller gets the last reply, even a 5xx, or an
 * error.
 */
#include "reporting/crash_transport.h"

#include "base/strings.h"
#include "httptransport/url.h"

namespace tavro::reporting {

const base::Error ErrCrashDisabled = base::Error::New("crash reporting disabled");
const base::Error ErrEnvelopeTooLarge = base::Error::New("crash envelope too large");
const base::Error ErrInvalidCrashURL = base::Error::New("invalid crash relay base URL");
const base::Error ErrCrashHTTPS = base::Error::New("crash relay requires HTTPS");
const base::Error ErrNoCrashResponse = base::Error::New("crash relay returned no response");
const base::Error ErrRedirectsRejected = base::Error::New("crash relay redirects rejected");

namespace {
// Covers the attempts and the pauses between them together, not each attempt.
constexpr base::Duration kExchangeLimit = std::chrono::seconds(5);
}

base::Result<std::string> crashEndpoint(std::string_view baseURL) {
  auto u = httptransport::ParseURL(baseURL);
  if (!u || u->host.empty() || u->hasUser || u->hasPassword) return base::Fail(ErrInvalidCrashURL);
  if (u->scheme == "http") {
    // Crash envelopes carry what the analytics relay does not: they travel
    // in the clear only to this machine.
    std::string host = base::ToLower(u->host);
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") return base::Fail(ErrCrashHTTPS);
  } else if (u->scheme != "https") {
    return base::Fail(ErrInvalidCrashURL);
  }
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) host += ":" + u->port;
  return u->scheme + "://" + host + "/api/r/e/api/31/envelope/";
}

base::Result<httptransport::HTTPResponse> CrashRelayTransport::RoundTrip(const EnvelopeRequest& req) {
  if (!opts_.state || !opts_.state().CrashEnabled) return base::Fail(ErrCrashDisabled);
  if (req.body.size() > kMaxEnvelopeBytes) return base::Fail(ErrEnvelopeTooLarge);
  auto endpoint = crashEndpoint(opts_.state().BaseURL);
  if (!endpoint) return base::Fail(endpoint.error());
  auto [ctx, cancel] = base::WithTimeout(opts_.ctx, kExchangeLimit, *opts_.clock);
  base::ScopedCancel release(cancel);

  httptransport::HTTPRequest copy;
  copy.method = "POST";
  copy.url = *endpoint;
  copy.headers.Set("Content-Type", "application/x-sentry-envelope");
  copy.headers.Set("X-Sentry-Auth", req.headers.Get("X-Sentry-Auth"));
  copy.body = req.body;
  // The envelope must not follow a redirect to another host.
  copy.follow_redirects = false;
  copy.max_body = kMaxCrashReplyRead;
  copy.timeout = kExchangeLimit;

  std::optional<httptransport::HTTPResponse> reply;
  base::Error lastErr;
  for (int attempt = 1; attempt <= kCrashAttempts; ++attempt) {
    if (attempt > 1) {
      // A body that cannot be sent again gets one attempt, whose outcome stands.
      if (!req.replayable) break;
      const base::Duration pause = std::chrono::milliseconds(attempt == 2 ? 100 : 200);
      if (base::Error e = opts_.clock->Sleep(ctx, pause)) return base::Fail(e);
    }
    // Reporting may have been switched off during the pause.
    if (!opts_.state().CrashEnabled) return base::Fail(ErrCrashDisabled);
    if (auto left = ctx.Remaining()) {
      // With 3 seconds used, 2 remain for this attempt. The floor of 1 ms keeps the timeout
      // positive.
      copy.timeout = std::max<base::Duration>(std::min(kExchangeLimit, *left), std::chrono::milliseconds(1));
    }
    auto r = opts_.base->Do(ctx, copy);
    if (r) {
      reply = std::move(*r);
      lastErr = {};
      // A 4xx would not change on a retry, so only 5xx replies and transport errors go round
      // again.
      if (reply->status < 500) break;
    } else {
      // The last attempt decides: an error discards an earlier 5xx, as a reply clears an earlier
      // error.
      reply.reset();
      lastErr = r.error();
    }
  }
  if (reply) {
    if (reply->status == 200 && opts_.delivered) opts_.delivered(req);
    return std::move(*reply);
  }
  if (lastErr) return base::Fail(lastErr);
  return base::Fail(ErrNoCrashResponse);
}

base::Result<httptransport::HTTPResponse> CrashRelayTransport::Send(const EnvelopeRequest& req) {
  auto r = RoundTrip(req);
  if (r && r->status >= 300 && r->status < 400) return base::Fail(ErrRedirectsRejected);
  return r;
}

}  // namespace tavro::reporting
