// The request frame: generation guard, gate, token, failover over the base
// addresses, one exchange per address, error decoding and observations.
#include <chrono>

#include "api/client.h"
#include "apirecords/errors.h"
#include "httptransport/url.h"
#include "base/strings.h"

namespace tavro::api {

const base::Error ErrControlPlaneConnectionClosed =
    base::Error::New("control-plane connection closed after tunnel removal");
const base::Error errControlPlaneRouteChanged = base::Error::New("control-plane route changed during tunnel setup");

namespace {

const base::ContextKey<uint64_t> expectedGenerationContextKey("api.expectedGeneration");
const base::ContextKey<std::function<bool()>> readGuardKey("api.readGuard");

apirecords::HeaderList toHeaderList(const httptransport::HTTPHeaders& h) {
  apirecords::HeaderList out;
  for (const auto& x : h.All()) out.emplace_back(x.name, x.value);
  return out;
}

// Runs fn when it leaves scope.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

}  // namespace

Context WithExpectedGeneration(const Context& ctx, uint64_t generation) {
  return base::WithValue(ctx, expectedGenerationContextKey, generation);
}

std::optional<uint64_t> expectedGeneration(const Context& ctx) {
  if (const uint64_t* g = ctx.Value(expectedGenerationContextKey)) return *g;
  return std::nullopt;
}

Error checkExpectedGeneration(const Context& ctx, uint64_t generation) {
  auto g = expectedGeneration(ctx);
  if (g && *g != generation) return apirecords::ErrStaleResponse;
  return {};
}

Context WithReadGuard(const Context& ctx, std::function<bool()> guard) {
  return base::WithValue(ctx, readGuardKey, std::move(guard));
}

bool readCurrent(const Context& ctx) {
  const auto* g = ctx.Value(readGuardKey);
  if (!g || !*g) return true;
  return (*g)();
}

uint64_t Client::currentGeneration() const {
  return opts_.generation ? opts_.generation() : 0;
}

Result<std::string> Client::token(const Context& ctx) const {
  if (!opts_.tokenProvider) return std::string();
  auto t = opts_.tokenProvider(ctx);
  if (!t) return base::Fail(t.error());
  return std::string(base::TrimSpace(*t));
}

Error Client::Do(const Context& callerCtx, const Endpoint& ep, const Method& method, const RequestBody& body,
                 const ReplyDecoder& decode) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t gen = currentGeneration();
  if (Error e = checkExpectedGeneration(callerCtx, gen)) return e;
  const Context ctx = WithExpectedGeneration(callerCtx, gen);
  if (Error e = gate_->CheckNetwork(ctx)) return e;
  std::optional<std::string> encoded;
  if (body) encoded = json::Dump(*body);
  std::string tok;
  if (ep.RequiresAuth) {
    auto t = token(ctx);
    if (currentGeneration() != gen) return apirecords::ErrStaleResponse;
    if (!t) return t.error();
    if (t->empty()) return apirecords::ErrNoLocalToken;
    tok = std::move(*t);
  }
  if (currentGeneration() != gen) return apirecords::ErrStaleResponse;

  const std::vector<int> order = baseURLAttemptOrder();
  Error lastErr;
  for (size_t pos = 0; pos < order.size(); pos++) {
    const int index = order[pos];
    if (pos > 0) {
      if (!readCurrent(ctx)) return apirecords::ErrStaleResponse;
      if (!ping(ctx, index)) continue;
    }
    Error err = doOnce(ctx, index, method, tok, ep, encoded, nullptr, decode);
    if (method == kGET && err && base::Is(err, errControlPlaneRouteChanged) && !ctx.Done()) {
      err = doOnce(ctx, index, method, tok, ep, encoded, nullptr, decode);
    }
    if (currentGeneration() != gen) return err ? apirecords::ErrStaleResponse : apirecords::staleCompletedError;
    if (!err) {
      gate_->RecordAPISuccess();
      const bool persist = !lastErr || base::As<apirecords::APIError>(lastErr) != nullptr;
      markWorkingAfterRequest(index, persist);
      if (pos > 0 && opts_.domainSwitchObserver) opts_.domainSwitchObserver(order[0], index, reportingSwitchReason(lastErr));
      return {};
    }
    lastErr = err;
    // A request that must not be repeated is never sent to another address.
    if (ep.noReplay) break;
    if (!shouldFailover(ctx, index, method, err) || pos + 1 == order.size()) break;
  }
  Error classified = gate_->ClassifyFailure(ctx, lastErr);
  if (auto f = networkstatus::AsFailure(classified)) {
    f->Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  }
  return classified;
}

Error Client::doOnce(const Context& callerCtx, int index, const Method& method, const std::string& tok,
                     const Endpoint& ep, const std::optional<std::string>& body, const std::vector<httptransport::FormPart>* form,
                     const ReplyDecoder& decode) {
  auto url = httptransport::appendPath(baseURLAt(index), ep.Path);
  if (!url) return url.error();
  Context ctx = callerCtx;
  base::CancelFunc cancel;
  if (ep.Timeout > Duration::zero()) {
    auto bounded = base::WithTimeout(callerCtx, ep.Timeout);
    ctx = std::move(bounded.ctx);
    cancel = std::move(bounded.cancel);
  }
  base::ScopedCancel sc(cancel);

  httptransport::HTTPRequest req;
  req.method = std::string(base::ToWire(method));
  req.url = std::move(*url);
  if (body) req.body = *body;
  if (form) req.form = *form;
  req.timeout = httpTimeout_;
  req.headers.Reserve(kRequestHeaderRoom);
  req.headers.Set("Content-Type", "application/json");
  if (Error e = setContractHeaders(ctx, req.headers)) return e;
  for (const auto& [name, value] : ep.Headers) {
    if (base::TrimSpace(name).empty() || base::TrimSpace(value).empty()) continue;
    req.headers.Set(name, value);
  }
  if (ep.RequiresAuth) req.headers.Set("Authorization", "Bearer " + tok);
  if (auto g = expectedGeneration(ctx); g && *g != currentGeneration()) return apirecords::ErrStaleResponse;
  if (!readCurrent(ctx)) return apirecords::ErrStaleResponse;
  req.no_replay = ep.noReplay;

  const auto sent = std::chrono::steady_clock::now();
  auto finish = gate_->BeginExchange(ctx, req);
  auto resp = opts_.transport->Do(ctx, req);
  Error sendErr;
  if (!resp) {
    sendErr = finish ? finish(resp.error()) : resp.error();
  } else {
    gate_->ObserveReply(ctx, *resp);
  }

  RequestObservation obs;
  const bool observe = static_cast<bool>(opts_.contextRequestObserver);
  Finally deliver([&] {
    if (!observe) return;
    auto parts = httptransport::ParseURL(req.url, {.anyScheme = true, .pathAsIs = true});
    obs.Path = parts ? parts->path : std::string();
    obs.Route = ReportingRoute(obs.Path);
    obs.Method = std::string(base::ToWire(method));
    obs.RequestID = req.headers.Get("X-Request-ID");
    if (resp) {
      obs.StatusCode = resp->status;
      std::string replyID = resp->headers.Get("X-Request-ID");
      if (validRequestID(replyID)) obs.RequestID = replyID;
    }
    obs.Elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - sent);
    obs.Generation = expectedGeneration(ctx).value_or(0);
    if (opts_.contextRequestObserver) opts_.contextRequestObserver(ctx, obs);
  });

  if (sendErr) return sendErr;
  const int status = resp->status;
  if (status < 200 || status > 299 || (ep.expectedStatus != 0 && ep.expectedStatus != status)) {
    apirecords::HeaderList hl = toHeaderList(resp->headers);
    return apirecords::decodeAPIError(status, &hl, resp->body);
  }
  if (decode && !resp->body.empty()) {
    if (Error e = decode(resp->body)) {
      obs.DecodeFailed = true;
      return base::Wrap(e, fmt::format("decode {}: ", ep.Path));
    }
  }
  return {};
}

bool Client::shouldFailover(const Context& ctx, int index, const Method& method, const Error& err) {
  if (!err) return false;
  if (base::Is(err, apirecords::ErrNoLocalToken) || base::Is(err, apirecords::ErrStaleResponse)) return false;
  if (base::Is(err, apirecords::ErrUnauthorized)) return false;
  if (const apirecords::APIError* a = base::As<apirecords::APIError>(err)) {
    if (a->StatusCode == 502 || a->StatusCode == 504) return true;
    if (a->StatusCode == 503) return !a->HasBusinessCode();
    return false;
  }
  if (base::Is(err, ErrControlPlaneConnectionClosed)) return false;
  if (!apirecords::IsNetworkError(err)) return false;
  if (method == kGET) return true;
  return !ping(ctx, index);
}

Error Client::doNonReplay(const Context& callerCtx, const std::string& body, const std::vector<httptransport::FormPart>& form,
                          const ReplyDecoder& decode, Endpoint ep) {
  const uint64_t gen = currentGeneration();
  if (Error e = checkExpectedGeneration(callerCtx, gen)) return e;
  const Context ctx = WithExpectedGeneration(callerCtx, gen);
  if (Error e = gate_->CheckNetwork(ctx)) return e;
  auto t = token(ctx);
  if (currentGeneration() != gen) return apirecords::ErrStaleResponse;
  if (!t) return t.error();
  if (t->empty()) return apirecords::ErrNoLocalToken;
  const std::vector<int> order = baseURLAttemptOrder();
  if (order.empty()) return Error::New("no API base URL configured");
  ep.noReplay = true;
  Error err = doOnce(ctx, order[0], kPOST, *t, ep, form.empty() ? std::optional<std::string>(body) : std::nullopt,
                     form.empty() ? nullptr : &form, decode);
  if (currentGeneration() != gen) return apirecords::ErrStaleResponse;
  if (!err) markWorkingAfterRequest(order[0], true);
  return err;
}

}  // namespace tavro::api
