// The crash relay transport: under the crash reporter's sender it decides
// where and whether each envelope goes. It re-reads the reporting state for
// every envelope, sends only while crash reporting is active, always targets
// the crash relay path on the host of the active API address, strips the
// request to its two headers, bounds size and time, retries server failures
// twice and reports which envelopes the relay accepted.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "httptransport/transport.h"
#include "reporting/manager.h"

namespace tavro::reporting {

extern const base::Error ErrCrashDisabled;        // "crash reporting disabled"
extern const base::Error ErrEnvelopeTooLarge;     // "crash envelope too large"
extern const base::Error ErrInvalidCrashURL;      // "invalid crash relay base URL"
extern const base::Error ErrCrashHTTPS;           // "crash relay requires HTTPS"
extern const base::Error ErrNoCrashResponse;      // "crash relay returned no response"
extern const base::Error ErrRedirectsRejected;    // "crash relay redirects rejected"

inline constexpr size_t kMaxEnvelopeBytes = 524288;
inline constexpr size_t kMaxCrashReplyRead = 16384;
inline constexpr int kCrashAttempts = 3;

// One envelope as the reporter's client hands it over.
struct EnvelopeRequest {
  std::string url;  // from the DSN; replaced by the relay address
  httptransport::HTTPHeaders headers;
  std::string body;
  bool replayable = true;  // the body can be sent again
};

struct CrashTransportOptions {
  std::function<State()> state;  // the manager's CurrentState
  std::shared_ptr<httptransport::Transport> base;
  base::Context ctx;  // cancelled when crash reporting turns inactive
  std::function<void(const EnvelopeRequest&)> delivered;  // after a 200 reply
  base::Clock* clock = &base::SystemClock();
};

// The relay address for a base address (https, or http only to loopback).
base::Result<std::string> crashEndpoint(std::string_view baseURL);

class CrashRelayTransport {
 public:
  explicit CrashRelayTransport(CrashTransportOptions opts) : opts_(std::move(opts)) {}
  base::Result<httptransport::HTTPResponse> RoundTrip(const EnvelopeRequest& req);
  // The sender's client: RoundTrip within 5 seconds, a redirect refused.
  base::Result<httptransport::HTTPResponse> Send(const EnvelopeRequest& req);

 private:
  CrashTransportOptions opts_;
};

}  // namespace tavro::reporting
