/*
 * Decides whether traffic gets through by counting HTTP answers over several rounds. Prober::Run
 * starts one thread per target in a round, and each thread calls ProbeOne, which checks the URL,
 * builds its own transport with TransportConfigFor and fills one TargetResult. The threads share
 * the options and context without a lock, so the Dial function must bear concurrent calls.
 * Failures become text in RequestErrorText, and Result::CertificateTimeFailure later searches that
 * text, so the wording matters beyond display.
 */
#include "reachability/prober.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "httptransport/transport.h"
#include "httptransport/url.h"
#include "base/strings.h"

namespace tavro::reachability {

namespace {

constexpr auto kProxyConnectLimit = std::chrono::seconds(5);
// RequestErrorText writes this phrase and CertificateTimeFailure searches for it, so both must
// keep using the same constant.
constexpr std::string_view kCertTimeText = "certificate has expired or is not yet valid";

int64_t nanos(Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

struct ParsedTarget {
  std::string scheme;
  std::string host;
  int port = 0;
};

// The target's scheme, host and port, or the reason it is refused.
base::Result<ParsedTarget> parseTarget(const std::string& target) {
  auto url = httptransport::ParseURL(target);
  if (!url) return base::Fail(url.error());
  ParsedTarget t{url->scheme, url->host, url->portNumber};
  // Refused here, before a transport exists, so a non-https target causes no network traffic.
  if (t.scheme != "https") {
    return base::Fail(base::Errorf("Get {}: unsupported protocol scheme {}", base::Quote(target), base::Quote(t.scheme)));
  }
  if (t.host.empty()) return base::Fail(base::Errorf("Get {}: http: no Host in request URL", base::Quote(target)));
  return t;
}

// libcurl's wording of a failed SOCKS5 exchange, in this package's texts.
std::optional<Error> socksFailure(const std::string& detail) {
  if (base::ContainsFold(detail, "no authentication method") ||
      base::ContainsFold(detail, "invalid version in initial socks5 response") ||
      base::ContainsFold(detail, "unable to receive initial socks5 response")) {
    // The last one also covers a proxy that closed before choosing a method.
    if (base::ContainsFold(detail, "unable to receive")) return base::Error::New("EOF");
    return ErrSOCKS5NoAuthRejected;
  }
  if (base::ContainsFold(detail, "wrong address type")) return ErrSOCKS5BadAddressType;
  if (base::ContainsFold(detail, "reply has wrong version")) return ErrSOCKS5BadReplyVersion;
  if (base::ContainsFold(detail, "hostname is too long") || base::ContainsFold(detail, "hostname too long")) {
    return ErrSOCKS5HostnameTooLong;
  }
  if (base::ContainsFold(detail, "can't complete socks5 connection")) {
    // "... to HOST. (N)"
    size_t open = detail.rfind('(');
    size_t close = detail.rfind(')');
    // Takes the digits between the last pair of brackets: "(5)" gives code 5. The test on close
    // also rejects an empty "()", which falls through to nullopt.
    if (open != std::string::npos && close != std::string::npos && close > open + 1) {
      return SOCKS5ConnectFailed(std::atoi(detail.substr(open + 1, close - open - 1).c_str()));
    }
  }
  // The caller then falls back to the transport's own text.
  return std::nullopt;
}

// The probe's failure text: the transport's, with the words the connect road
// and the diagnostics look for.
}  // namespace

std::string RequestErrorText(const std::string& target, const Error& err, const Dialer& dial) {
  const std::string& proxy = dial.SOCKS5Proxy();
  const auto* f = base::As<httptransport::TransportFailure>(err);
  // An error that is not a TransportFailure keeps its text unchanged, without the "Get" prefix.
  if (!f) return err.Text();
  const std::string prefix = "Get " + base::Quote(target) + ": ";
  using K = httptransport::TransportFailureKind;
  switch (f->kind) {
    case K::kCertExpired:
      return prefix + "tls: failed to verify certificate: x509: " + std::string(kCertTimeText) + ": " + f->detail;
    case K::kProxy:
      if (auto s = socksFailure(f->detail)) return prefix + s->Text();
      break;
    case K::kEOF:
      return prefix + "EOF";
    case K::kUnexpectedEOF:
      return prefix + "unexpected EOF";
    case K::kTLSHandshake:
      // The peer closed the connection in the handshake without a word.
      if (f->os_errno == 0 && base::ContainsFold(f->detail, "SSL_ERROR_SYSCALL")) return prefix + "EOF";
      return prefix + "tls: " + f->detail;
    case K::kTLSRecordHeader:
    case K::kTLSAlert:
    case K::kCertUnknownAuthority:
    case K::kCertHostname:
    case K::kCertOther:
      return prefix + "tls: " + f->detail;
    case K::kConnect:
      // A dialer's own failure, or the context's, is the text to keep.
      if (!err.Wrapped().empty()) return prefix + err.Wrapped().front().Text();
      if (f->os_errno != 0) {
        // Through a proxy the socket was being opened to the proxy, not to the target, so the
        // proxy's address is the one named.
        std::string where = !proxy.empty() ? proxy : f->host;
        return prefix + "dial tcp " + where + ": connect: " + base::ToLower(std::strerror(f->os_errno));
      }
      break;
    default:
      if (!err.Wrapped().empty()) return prefix + err.Wrapped().front().Text();
      break;
  }
  return err.Text();
}


// Picks one of three routes: a SOCKS5 dialer becomes a proxy URL, another dialer becomes the dial
// hook, and an empty dialer leaves the transport to connect directly. The SOCKS5 case returns
// early, so no hook is installed alongside the proxy.
httptransport::TransportConfig TransportConfigFor(const Dialer& dial, Duration timeout) {
  httptransport::TransportConfig cfg;
  cfg.default_timeout = timeout;
  cfg.connect_timeout = timeout;
  if (dial && !dial.SOCKS5Proxy().empty()) {
    // The connect phase gets the smaller limit: a 6 s timeout allows 5 s for connecting, a 3 s
    // timeout allows 3 s.
    cfg.connect_timeout = std::min<Duration>(timeout, kProxyConnectLimit);
    const std::string proxyURL = "socks5h://" + dial.SOCKS5Proxy();
    cfg.proxy = [proxyURL](const std::string&) { return proxyURL; };
    return cfg;
  }
  cfg.proxy = [](const std::string&) { return std::string(); };  // never the environment's
  if (dial) {
    // The dialer is captured by value, so the configuration can outlive the argument it was built
    // from.
    cfg.hooks.dial = [dial](const httptransport::DialRequest& d) -> base::Result<httptransport::DialResult> {
      // An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" with port
      // 443 becomes "[::1]:443".
      std::string host = d.host.find(':') != std::string::npos ? "[" + d.host + "]" : d.host;
      auto c = dial(d.ctx ? *d.ctx : Context(), "tcp", host + ":" + std::to_string(d.port));
      if (!c) return base::Fail(c.error());
      // Release is needed because the Conn is destroyed on return and would otherwise close the
      // descriptor just handed to the transport.
      return httptransport::DialResult{c->Release(), true};
    };
  }
  return cfg;
}

json::Value TargetResult::ToJson() const {
  json::Value v = json::Value::object();
  v["target"] = target;
  v["round"] = round;
  v["ok"] = ok;
  // The key is absent, not zero, when no response came; error is likewise left out when empty.
  // Durations are written as integer nanoseconds.
  if (status != 0) v["status"] = status;
  v["duration"] = nanos(duration);
  if (!error.empty()) v["error"] = error;
  return v;
}

json::Value RoundResult::ToJson() const {
  json::Value v = json::Value::object();
  v["round"] = round;
  v["successes"] = successes;
  json::Value list = json::Value::array();
  for (const auto& r : results) list.push_back(r.ToJson());
  v["results"] = std::move(list);
  return v;
}

json::Value Result::ToJson() const {
  json::Value v = json::Value::object();
  v["passed"] = passed;
  json::Value list = json::Value::array();
  for (const auto& r : rounds) list.push_back(r.ToJson());
  v["rounds"] = std::move(list);
  v["distinctSuccess"] = distinct_success;
  v["maxRoundSuccess"] = max_round_success;
  v["totalDuration"] = nanos(total_duration);
  v["successCountLast"] = success_count_last;
  return v;
}

int Result::SuccessCount() const {
  return std::min(distinct_success, 3);
}

std::optional<std::string> Result::CertificateTimeFailure() const {
  // A single answer in an earlier round is enough to rule out this diagnosis, even if other
  // targets failed on their certificates.
  if (passed || distinct_success > 0) return std::nullopt;
  for (const auto& round : rounds) {
    for (const auto& r : round.results) {
      if (!r.ok && base::Contains(r.error, kCertTimeText)) return r.error;
    }
  }
  return std::nullopt;
}

TargetResult ProbeOne(const Context& ctx, const ProberOptions& opts, int round, const std::string& target,
                      Duration timeout) {
  base::Clock& clock = *opts.clock;
  TargetResult res;
  res.target = target;
  res.round = round;
  const base::SteadyTime start = clock.Steady();
  struct Stamp {
    TargetResult& r;
    base::Clock& c;
    base::SteadyTime s;
    ~Stamp() { r.duration = c.Since(s); }
  } stamp{res, clock, start};

  // A refused target still yields a full result, with ok false, status 0 and the reason in error,
  // so Run needs no separate path for it.
  auto parsed = parseTarget(target);
  if (!parsed) {
    res.error = parsed.error().Text();
    return res;
  }
  auto [pctx, cancel] = base::WithTimeout(ctx, timeout);
  // Cancels the probe's context on each way out, so its timer does not outlast the probe.
  base::ScopedCancel endProbe(cancel);

  // One transport per probe: no connection, TLS session or DNS answer is
  // carried from one probe to the next.
  httptransport::TransportConfig cfg = TransportConfigFor(opts.Dial, timeout);
  cfg.ca_pem = opts.caPEM;
  httptransport::Transport transport(std::move(cfg));

  httptransport::HTTPRequest req;
  req.method = "GET";
  req.url = target;
  req.headers.Set("User-Agent", "Tavro-Windows-Probe/1.0");
  req.headers.Set("Cache-Control", "no-cache");
  req.follow_redirects = false;  // a 3xx is the final answer
  req.timeout = timeout;
  req.max_body = kProbeBodyLimit;  // read and discarded; never examined

  auto resp = transport.Do(pctx, req);
  if (!resp) {
    res.error = RequestErrorText(target, resp.error(), opts.Dial);
    return res;
  }
  res.status = resp->status;
  // A 403 or 404 counts as success, since an answer of that kind still shows that traffic came
  // back. A 503 does not, and it leaves ok false with the status set and error empty.
  res.ok = resp->status >= 1 && resp->status <= 499;
  return res;
}

Prober::Prober(ProberOptions opts) : opts_(std::move(opts)) {
  if (opts_.TargetTimeout <= Duration::zero()) opts_.TargetTimeout = kDefaultTargetTimeout;
  if (opts_.RoundGap <= Duration::zero()) opts_.RoundGap = kDefaultRoundGap;
  if (opts_.Rounds <= 0) opts_.Rounds = kDefaultRounds;
  if (opts_.Required <= 0) opts_.Required = kDefaultRequired;
  if (!opts_.Sleep) {
    // Captures the clock pointer itself rather than a reference to opts_, so the function stays
    // valid when the Prober is copied or moved.
    opts_.Sleep = [clock = opts_.clock](const Context& c, Duration d) { return clock->Sleep(c, d); };
  }
}

reachability::Result Prober::Run(const Context& ctx) const {
  base::Clock& clock = *opts_.clock;
  const std::vector<std::string>& targets = opts_.Targets;
  const Duration timeout = opts_.TargetTimeout;

  const base::SteadyTime start = clock.Steady();
  reachability::Result out;
  // Collects the targets that answered in earlier rounds too. With two required, target A alone in
  // round 1 and target B alone in round 2 pass together, though neither round reached two.
  std::set<std::string> answered;
  // With the default settings the longest run is about 16 s: two rounds of up to 6 s and one gap
  // of 4 s.
  for (int round = 1; round <= opts_.Rounds; ++round) {
    // The first round starts without a pause. An error from Sleep ends the run with the earlier
    // rounds kept and passed still false.
    if (round > 1 && opts_.Sleep(ctx, opts_.RoundGap)) break;

    RoundResult rr;
    rr.round = round;
    // Sized before the threads start, so the vector never reallocates while they write, and
    // separate elements need no lock.
    rr.results.resize(targets.size());
    {
      std::vector<std::jthread> probes;
      probes.reserve(targets.size());
      for (size_t i = 0; i < targets.size(); ++i) {
        // The index is captured by value because the loop changes it while earlier threads are
        // still running.
        probes.emplace_back([&, i] { rr.results[i] = ProbeOne(ctx, opts_, round, targets[i], timeout); });
      }
    }  // joined: each slot was written by its own probe only
    for (const auto& r : rr.results) {
      if (!r.ok) continue;
      ++rr.successes;
      // A target listed twice adds two to the round's successes but only one to the distinct
      // count.
      answered.insert(r.target);
    }
    out.distinct_success = static_cast<int>(answered.size());
    out.max_round_success = std::max(out.max_round_success, rr.successes);
    out.success_count_last = rr.successes;
    out.rounds.push_back(rr);
    // Called on the thread that runs Run, after the round is stored and before the verdict; a slow
    // callback delays the next round.
    if (opts_.OnRound) opts_.OnRound(out.rounds.back());
    // Required is at least 1 after construction, so an empty target list, with no successes,
    // cannot pass.
    if (rr.successes >= opts_.Required || out.distinct_success >= opts_.Required) {
      out.passed = true;
      break;
    }
    // The finished round is already recorded, so a cancelled run still returns what it measured.
    if (ctx.Done()) break;
  }
  out.total_duration = clock.Since(start);
  return out;
}

}  // namespace tavro::reachability
