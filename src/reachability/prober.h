// The reachability prober: does traffic really flow through a tunnel that the
// daemon reports as connected? Rounds of concurrent HTTPS GETs to a short list
// of targets, decided by counting answers.
//
// Safe forms: a target is fetched only as an https address (the list comes
// from the remote configuration), a redirect is the final answer and never
// followed, at most 16 KiB of a body is read, no proxy is taken from the
// environment, and certificates are verified against the system's store.
//
// Through a SOCKS5 dialer, each HTTPS exchange hands the proxy exchange to
// libcurl's own SOCKS5 client ("socks5h", the name resolved by the proxy),
// because the libcurl of this platform cannot take over a socket that was
// connected outside it; curl's SOCKS5 failures are reported with this
// package's own texts ("socks5: connect failed (code 5)", ...). Any other
// dialer is plugged in as the transport's dial hook.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "httptransport/transport.h"
#include "base/json.h"
#include "reachability/socks5.h"

namespace tavro::reachability {

using base::Duration;

struct TargetResult {
  std::string target;
  int round = 0;
  bool ok = false;     // an HTTP status from 1 to 499 came back
  int status = 0;      // 0 when no response came
  Duration duration{0};
  std::string error;   // empty when a response came

  json::Value ToJson() const;
};

struct RoundResult {
  int round = 0;  // 1-based
  int successes = 0;
  std::vector<TargetResult> results;  // in the order of the targets

  json::Value ToJson() const;
};

struct Result {
  bool passed = false;
  std::vector<RoundResult> rounds;
  int distinct_success = 0;  // different targets that answered OK in any round
  int max_round_success = 0;
  Duration total_duration{0};
  int success_count_last = 0;

  // distinct_success capped at 3.
  int SuccessCount() const;
  // The whole error text of the first target result whose certificate was not
  // valid at this device's time, when the run failed and no target ever
  // answered; nullopt otherwise.
  std::optional<std::string> CertificateTimeFailure() const;

  json::Value ToJson() const;
};

using SleepFunc = std::function<Error(const Context&, Duration)>;

inline constexpr Duration kDefaultTargetTimeout = std::chrono::seconds(6);
inline constexpr Duration kDefaultRoundGap = std::chrono::seconds(4);
inline constexpr int kDefaultRounds = 2;
inline constexpr int kDefaultRequired = 2;
inline constexpr size_t kProbeBodyLimit = 16384;

// What a prober is built with. A zero or negative duration or count, and an
// absent function, take the default.
struct ProberOptions {
  std::vector<std::string> Targets;  // absolute https URLs, in order; an empty list never passes
  Dialer Dial;                       // absent: a direct connection
  Duration TargetTimeout = kDefaultTargetTimeout;  // one target's whole exchange
  Duration RoundGap = kDefaultRoundGap;            // pause before each later round
  int Rounds = kDefaultRounds;                      // most rounds to run
  int Required = kDefaultRequired;                  // successes needed to pass
  SleepFunc Sleep;                   // absent: the clock's context-aware sleep
  std::function<void(const RoundResult&)> OnRound;  // told of each round as it ends
  base::Clock* clock = &base::SystemClock();  // never null
  std::string caPEM;                // tests only: trust this CA instead of the system store
};

// Built per use; holds no shared state, so several runs may proceed at once.
class Prober {
 public:
  explicit Prober(ProberOptions opts = {});

  // Never fails: every failure is recorded per target.
  reachability::Result Run(const Context& ctx) const;

 private:
  ProberOptions opts_;  // defaults resolved
};

// The HTTP transport settings that send requests over `dial` (direct when it
// is empty): no proxy from the environment, the SOCKS5 proxy handed to
// libcurl as "socks5h", any other dialer as the dial hook; `timeout` limits
// the whole exchange. Also for other requests through the engine's entries.
httptransport::TransportConfig TransportConfigFor(const Dialer& dial, Duration timeout);
// The error text of a failed request to url through that transport, in the
// words the connect road looks for: "Get \"url\": socks5: connect failed
// (code 5)", "...: x509: certificate has expired or is not yet valid: ...",
// "...: dial tcp 127.0.0.1:10808: connect: connection refused", or the
// dialer's own failure.
std::string RequestErrorText(const std::string& url, const Error& err, const Dialer& dial);

// One target's probe (exposed for the debug tools and tests).
TargetResult ProbeOne(const Context& ctx, const ProberOptions& opts, int round, const std::string& target,
                      Duration timeout);

}  // namespace tavro::reachability
