/*
 * Decides whether a request may leave and what a failed one means to the user. CheckNetwork judges
 * by the device's state before sending; ClassifyFailure runs it again after a failure, then goes
 * from the error's own shape to clock, probes, timeout and server status, where the first code
 * found wins. Both draw on the same neutral prober, own-domain prober and clock state, so what one
 * call learns can shape the next. An active VPN or a tunnel change mostly holds back probing and
 * offline verdicts, and suppressed conditions go to the event observer instead.
 */
#include "netintel/network_classify.h"

#include <cerrno>

#include "netintel/conn_tracker.h"
#include "apirecords/errors.h"
#include "httptransport/transport_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "httptransport/network_errors.h"

namespace tavro::netintel {

namespace ns = networkstatus;
using base::Error;

namespace {
const base::ContextKey<std::string> kTriggerKey("api.network_trigger");
constexpr base::Duration kRecoveryNegativeAge = std::chrono::seconds(5);
// Added on top of the ping time for all base addresses when ClassifyFailure builds a fresh probe
// context.
constexpr base::Duration kProbeContextExtra = std::chrono::seconds(5);

// A null record matches nothing, so callers can pass the result of base::As directly.
bool hasKind(const httptransport::TransportFailure* t, std::initializer_list<httptransport::TransportFailureKind> kinds) {
  if (!t) return false;
  for (auto k : kinds) {
    if (t->kind == k) return true;
  }
  return false;
}
}  // namespace

json::Value EvidenceJSON(const NetworkEvidence& e) {
  json::Value v = json::Value::object();
  v["neutral_probe"] = e.NeutralProbe;
  v["api_probe"] = e.APIProbe;
  if (!e.At.IsZero()) v["at"] = base::FormatRFC3339Nano(e.At);
  return v;
}

// Keeps the text of err and wraps it, so tests for the original cause still work on the result.
Error MakeSuppressedNetworkError(api::SuppressionReason reason, const Error& err) {
  SuppressedNetworkError s{ns::Code::kNoInternet, reason, err};
  return base::MakeError(err.Text(), {err}, std::move(s));
}

const SuppressedNetworkError* AsSuppressedNetwork(const Error& err) {
  return base::As<SuppressedNetworkError>(err);
}
bool IsSuppressedNetwork(const Error& err) {
  return AsSuppressedNetwork(err) != nullptr;
}

base::Context WithNetworkTrigger(const base::Context& ctx, std::string trigger) {
  return base::WithValue(ctx, kTriggerKey, std::move(trigger));
}

// Gives an empty string when no trigger was set, which looks the same as an empty trigger.
std::string NetworkTriggerFrom(const base::Context& ctx) {
  const std::string* t = ctx.Value(kTriggerKey);
  return t ? *t : std::string();
}

bool IsCertificateTimeError(const Error& err) {
  return hasKind(base::As<httptransport::TransportFailure>(err), {httptransport::TransportFailureKind::kCertExpired});
}

bool isTLSFailure(const Error& err) {
  if (!err) return false;
  using K = httptransport::TransportFailureKind;
  if (hasKind(base::As<httptransport::TransportFailure>(err), {K::kTLSRecordHeader, K::kTLSAlert, K::kTLSHandshake, K::kCertExpired,
                                                K::kCertUnknownAuthority, K::kCertHostname, K::kCertOther})) {
    return true;
  }
  // Catches TLS errors known only by their text, without a transport record of a listed kind.
  return base::Contains(err.Text(), "tls: ") || base::Contains(err.Text(), "x509: ");
}

// Cancellation and deadline do not count here, so in ClassifyFailure a deadline is left to the
// timeout rule rather than suppressed when the own domains answer.
bool isTransportFailure(const Error& err) {
  if (!apirecords::IsNetworkError(err)) return false;
  // Every failure of the HTTP transport carries its record (a request error
  // of the HTTP client, whatever the socket operation was).
  if (const httptransport::TransportFailure* t = base::As<httptransport::TransportFailure>(err)) {
    return t->kind != httptransport::TransportFailureKind::kCanceled && t->kind != httptransport::TransportFailureKind::kDeadline;
  }
  return false;
}

// Selects the errors worth probing for. A business code proves that the API itself answered; of
// the plain statuses only 502, 503 and 504 qualify, so a bare 500 skips the probes and ends as
// kServerError.
bool isClassifiableFailure(const Error& err) {
  if (auto api = apirecords::AsAPIError(err)) {
    if (api->HasBusinessCode()) return false;
    return api->StatusCode == 502 || api->StatusCode == 503 || api->StatusCode == 504;
  }
  return apirecords::IsNetworkError(err);
}

// Members are built in the order of their declaration: opts_ must come before the others, which
// read it. The own-domain hook captures this, so the object must stay at its address.
NetworkIntel::NetworkIntel(NetworkIntelOptions opts)
    : opts_(std::move(opts)),
      clock_(*opts_.clock),
      clock_state_(clock_),
      neutral_(clock_, opts_.neutralProbe ? opts_.neutralProbe : opts_.defaultNeutralProbe),
      own_(
          [this] {
            OwnDomainEnv env = opts_.ownDomains;
            env.logger = opts_.probeLogger;
            env.recordAPISuccess = [this] { neutral_.RecordAPISuccess(); };
            return env;
          }(),
          clock_) {}

void NetworkIntel::emitSuppressed(const base::Context* ctx, ns::Code code, api::SuppressionReason reason) {
  if (!opts_.eventObserver) return;
  api::NetworkEvent ev{code, reason, ctx ? NetworkTriggerFrom(*ctx) : std::string(),
                  EvidenceJSON(neutral_.LastNetworkEvidence())};
  opts_.eventObserver(ev);
}

// An empty error means the request may go. An unknown state lets it pass; a refusal is a network
// Failure, or the context's own error if that has already ended.
Error NetworkIntel::CheckNetwork(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  const ns::State st = networkState();
  if (!st.Known) return {};
  ns::Code code = ns::Code::kNone;
  if (st.Available) {
    if (st.Internet || inTunnelTransition() || neutral_.RecentNeutralValidation()) return {};
    if (connectedVPN()) {
      emitSuppressed(&ctx, ns::Code::kNoInternet, api::SuppressionReason::kTunnelPresent);
      return {};
    }
    if (neutral_.RecentSuccess()) {
      emitSuppressed(&ctx, ns::Code::kNoInternet, api::SuppressionReason::kRecentAPIOK);
      return {};
    }
    code = ns::Code::kNoInternet;
  } else {
    code = connectedVPN() ? ns::Code::kNetworkLostVPN : ns::Code::kNoNetwork;
  }
  // A successful own-domain check overrules the state's bad news. A network lost under a VPN is
  // refused without asking, and so is a missing network during a tunnel change.
  if (code != ns::Code::kNetworkLostVPN && !inTunnelTransition() && own_.VerifyOwnDomains(ctx)) return {};
  return ns::FailureError(ns::NewFailure(code, st, entry()));
}

// Marks the clock failure before building the error, so that classifyClockSkew can also blame the
// clock for later errors that are not TLS failures.
Error NetworkIntel::clockFailure(std::string evidence, const Error& cause) {
  clock_state_.MarkClockFailure(evidence);
  ns::FailurePtr f = ns::NewFailure(ns::Code::kClockWrong, networkState(), entry(), cause);
  f->Evidence = std::move(evidence);
  return ns::FailureError(f);
}

Error NetworkIntel::ClockFailureFromProbe(std::string_view message) {
  return clockFailure(std::string(kEvidenceProbeCertDate), Error::New(std::string(message)));
}

Error NetworkIntel::classifyCertificateTime(const Error& err) {
  if (!IsCertificateTimeError(err)) return {};
  return clockFailure(std::string(kEvidenceCertDate), err);
}

// For a TLS failure the measured skew decides; for other errors a recently marked clock failure
// does, unless the request was cancelled. An empty result means that the clock is not to blame.
Error NetworkIntel::classifyClockSkew(const base::Context& ctx, const Error& err) {
  if (!isTLSFailure(err)) {
    auto recent = clock_state_.RecentClockFailure();
    if (!recent) return {};
    if (base::Is(err, base::ErrCanceled)) return {};
    return clockFailure(ServerClock::CachedEvidence(*recent), err);
  }
  ServerSkew skew = clock_state_.Skew();
  if (!skew.ok && !connectedVPN() && !inTunnelTransition()) {
    // The probe's answer is ignored; what matters is whether a skew is known afterwards. Under a
    // VPN or a tunnel change no probe is sent for it.
    neutral_.NeutralInternet(ctx);
    skew = clock_state_.Skew();
  }
  if (!ServerClock::SkewIsFailure(skew)) return {};
  return clockFailure(ServerClock::SkewEvidence(skew), err);
}

// The steps go from strongest to weakest evidence: neutral internet works, so the API is
// unreachable; a recent API success suppresses the verdict; a confirmed neutral failure means
// offline.
NetworkIntel::OwnDomainsDown NetworkIntel::classifyOwnDomainsDown(const base::Context& ctx) {
  if (neutral_.NeutralInternet(ctx)) return {ns::Code::kAPIUnreachable, api::SuppressionReason::kNone};
  if (neutral_.RecentSuccess()) {
    emitSuppressed(&ctx, ns::Code::kNoInternet, api::SuppressionReason::kRecentAPIOK);
    return {ns::Code::kNone, api::SuppressionReason::kRecentAPIOK};
  }
  if (neutral_.ConfirmNeutralFailure(ctx)) {
    const ns::State st = networkState();
    return {st.Known && !st.Available ? ns::Code::kNoNetwork : ns::Code::kNoInternet, api::SuppressionReason::kNone};
  }
  emitSuppressed(&ctx, ns::Code::kNoInternet, api::SuppressionReason::kSingleProbe);
  // A single failed probe proves little. If the context has ended the condition is suppressed,
  // otherwise the API is reported as unreachable.
  if (ctx.Done()) return {ns::Code::kNone, api::SuppressionReason::kSingleProbe};
  return {ns::Code::kAPIUnreachable, api::SuppressionReason::kNone};
}

Error NetworkIntel::ClassifyFailure(const base::Context& ctx, const Error& err) {
  if (!err) return {};
  // An already classified error passes through, so classifying twice does no harm.
  if (ns::AsFailure(err)) return err;
  if (base::Is(err, apirecords::ErrNoLocalToken) || base::Is(err, apirecords::ErrStaleResponse)) return err;
  if (base::Is(err, apirecords::ErrUnauthorized)) return err;
  if (auto api = apirecords::AsAPIError(err); api && api->HasBusinessCode()) return err;
  if (base::Is(err, base::ErrCanceled)) return err;
  if (base::Is(err, api::ErrControlPlaneConnectionClosed))
    return MakeSuppressedNetworkError(api::SuppressionReason::kTunnelClosed, err);
  if (Error f = classifyCertificateTime(err)) return f;
  // The request's context may have run out, and CheckNetwork would then return that error instead
  // of judging the network.
  if (Error refused = CheckNetwork(base::WithoutCancel(ctx))) {
    if (ns::FailurePtr f = ns::AsFailure(refused)) {
      // The refusal was built without a cause; the request's own error is put in.
      f->Cause = err;
      return ns::FailureError(f);
    }
  }
  if (Error f = classifyClockSkew(ctx, err)) return f;
  const ns::State st = networkState();

  base::Context pctx = ctx;
  base::CancelFunc release;
  // After a deadline the probes need time of their own: three base addresses at 5 s each plus 5 s
  // extra give 20 s. A cancelled context is kept as it is, so no new time is granted.
  if (ctx.Done() && base::Is(ctx.Err(), base::ErrDeadlineExceeded)) {
    const size_t n = opts_.baseCount ? opts_.baseCount() : 1;
    auto [c, cancel] =
        base::WithTimeout(base::WithoutCancel(ctx), opts_.pingTimeout * static_cast<int64_t>(n) + kProbeContextExtra);
    pctx = c;
    release = cancel;
  }
  base::ScopedCancel releaseProbe(release);

  ns::Code code = ns::Code::kNone;
  api::SuppressionReason reason = api::SuppressionReason::kNone;
  const httptransport::TransportFailure* tf = base::As<httptransport::TransportFailure>(err);
  // The system's own "network unreachable" settles the code without any probe.
  if (tf && tf->os_errno == ENETUNREACH) code = connectedVPN() ? ns::Code::kNetworkLostVPN : ns::Code::kNoNetwork;

  // A replacement neutral probe allows probing even when the state is unknown; the default probe
  // does not.
  const bool stateUsable = st.Known || static_cast<bool>(opts_.neutralProbe);
  if (code == ns::Code::kNone && stateUsable && isClassifiableFailure(err)) {
    if (!connectedVPN()) {
      if (!inTunnelTransition()) {
        const OwnProbeOutcome out = own_.ProbeOwnDomains(pctx);
        own_.RecordOwnValidation(out.ok);
        neutral_.SetEvidenceAPI(out.ok);
        if (out.ok) {
          // The own domains answer, so the device is online and a transport failure must not look
          // like being offline. The code stays kNone, which leaves the timeout and server rules
          // below free to act.
          if (isTransportFailure(err)) {
            emitSuppressed(&ctx, ns::Code::kNoInternet, api::SuppressionReason::kRecentAPIOK);
            reason = api::SuppressionReason::kRecentAPIOK;
          }
        } else {
          const OwnDomainsDown down = classifyOwnDomainsDown(pctx);
          code = down.code;
          reason = down.reason;
        }
      }
    } else {
      emitSuppressed(&ctx, ns::Code::kNoInternet, api::SuppressionReason::kTunnelPresent);
    }
  }
  // Also reached after probing: a timeout without a VPN becomes kTimeout even if a suppression
  // reason was set above.
  if (code == ns::Code::kNone && httptransport::IsTimeoutError(err)) {
    if (connectedVPN()) {
      emitSuppressed(&ctx, ns::Code::kTimeout, api::SuppressionReason::kTunnelPresent);
    } else {
      code = ns::Code::kTimeout;
    }
  }
  if (code == ns::Code::kNone) {
    if (auto api = apirecords::AsAPIError(err); api && api->StatusCode >= 500) code = ns::Code::kServerError;
  }
  // A code outranks a suppression reason; with neither, the error goes back unchanged.
  if (code != ns::Code::kNone) return ns::FailureError(ns::NewFailure(code, st, entry(), err));
  if (reason != api::SuppressionReason::kNone) return MakeSuppressedNetworkError(reason, err);
  return err;
}

// Tells whether the network can be taken as working again. With an unknown or available state a
// VPN is enough; with an unavailable one a VPN or tunnel change gives false, and only the own
// domains can prove recovery.
bool NetworkIntel::ValidateNetworkRecovery(const base::Context& ctx) {
  if (ctx.Done()) return false;
  const ns::State st = networkState();
  if (!st.Known || st.Available) {
    if (connectedVPN()) return true;
    if (inTunnelTransition()) return false;
    // The state now reports internet, so an older negative probe result should not hold up
    // recovery for longer than this age.
    if (st.Known && st.Internet) neutral_.ExpireNegativeProbe(kRecoveryNegativeAge);
    if (own_.VerifyOwnDomains(ctx)) return true;
    return neutral_.NeutralInternet(ctx);
  }
  if (connectedVPN() || inTunnelTransition()) return false;
  return own_.VerifyOwnDomains(ctx);
}

void NetworkIntel::InvalidateNetworkProbe() {
  neutral_.Invalidate();
  own_.Invalidate();
}

// The clock failure must go first of all: while it is remembered, classifyClockSkew would keep
// blaming the clock for unrelated errors.
void NetworkIntel::NotifyClockChanged() {
  clock_state_.ClearClockFailure();
  InvalidateNetworkProbe();
  DropIdleConnections();
}

void NetworkIntel::DropIdleConnections() {
  if (opts_.dropIdleConnections) opts_.dropIdleConnections();
}

}  // namespace tavro::netintel
