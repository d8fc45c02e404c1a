/*
 * Keeps the API client's base addresses, builds the headers its requests carry, pings an address,
 * and reduces paths and errors to fixed labels for reports. NewClient settles the address list,
 * then restores the stored active address, then creates the gate. Later MergeDomains appends
 * addresses and markWorkingAfterRequest moves the active index. The mutex mu_ guards the address
 * list, the active index, the capabilities and the language; option callbacks are called without
 * holding it.
 */
#include "api/client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "apirecords/errors.h"
#include "httptransport/url.h"
#include "base/strings.h"
#include "httptransport/network_errors.h"
#include "ids/ids.h"
#include "version/version.h"

namespace tavro::api {

namespace {

// The built-in API addresses of the product, in order: the primary API
// domain, a backup behind a CDN front door and a third behind a CDN
// distribution. The first is the sole fallback.
const std::vector<std::string>& builtInAddresses() {
  // Built once on first use, so callers may keep the returned reference.
  static const std::vector<std::string> urls = {
      "https://api.tavrovpn.com/api/v1",
      "https://edge.tavrovpn.net/api/v1",
      "https://d2tavro.cdnedge.net/api/v1",
  };
  return urls;
}

// The environment override may use plain http only towards this machine:
// tokens, passwords and one-time codes never travel in clear.
bool overrideAcceptable(const std::string& text) {
  auto parsed = httptransport::parseBaseURL(text);
  if (!parsed) return false;
  auto url = httptransport::ParseURL(*parsed);
  if (!url) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && httptransport::IsLoopbackHost(url->host);
}

}  // namespace

ClientIdentity DefaultClientIdentity() {
  return ClientIdentity{"linux", "tavro", version::AppVersion()};
}

std::vector<std::string> BuiltInBaseURLs() {
  return builtInAddresses();
}

// The environment can name an address on every channel but "release", and that address replaces
// the built-in list instead of joining it.
std::vector<std::string> defaultBaseURLCandidates(const std::string& channel, const std::vector<std::string>& builtIn) {
  if (channel != "release") {
    const char* env = std::getenv("TAVRO_API_BASE_URL");
    std::string v = env ? std::string(base::TrimSpace(env)) : std::string();
    if (!v.empty()) {
      if (overrideAcceptable(v)) return {v};
      // The empty list makes NewClient fail on the test channel; on other channels it falls back
      // to the first built-in address.
      return {};  // refused like an unusable value
    }
  }
  // The test channel never reaches the built-in addresses by default; it needs an explicit
  // override.
  if (channel == "test") return {};
  return builtIn;
}

std::vector<std::string> DefaultBaseURLCandidates(const std::string& channel) {
  return defaultBaseURLCandidates(channel, builtInAddresses());
}

// ---------------------------------------------------------------- endpoints

Endpoint Endpoint::WithHeader(const std::string& name, const std::string& value) const {
  // Changes a copy, so one Endpoint can serve as a template for several calls. A header stored
  // under exactly this name is replaced.
  Endpoint e = *this;
  std::map<std::string, std::string> h = Headers;
  h[name] = value;
  e.Headers = std::move(h);
  return e;
}

Endpoint Endpoint::WithTimeout(Duration d) const {
  Endpoint e = *this;
  e.Timeout = d;
  return e;
}

Endpoint ClientAppConfig(const ClientIdentity& identity, const std::string& build) {
  std::map<std::string, std::string> q;
  if (!identity.Product.empty()) q["product"] = identity.Product;
  if (!identity.Platform.empty()) q["platform"] = identity.Platform;
  if (!identity.AppVersion.empty()) q["app_version"] = identity.AppVersion;
  // Sent even when empty, unlike the identity fields above.
  q["build"] = build;
  Endpoint e;
  e.Path = httptransport::withQuery("/client/config", q);
  return e;
}

Endpoint ClientMessages(const std::string& cursor, int64_t limit) {
  std::map<std::string, std::string> q;
  if (!cursor.empty()) q["cursor"] = cursor;
  // Zero or a negative limit is left out of the query, so the service decides the page size.
  if (limit > 0) q["limit"] = std::to_string(limit);
  Endpoint e;
  e.Path = httptransport::withQuery("/client/messages", q);
  e.RequiresAuth = true;
  return e;
}

// ---------------------------------------------------------------- options

Option WithGenerationProvider(GenerationProvider p) {
  // The lambda copies its captured value instead of moving it out, so the same Option can be
  // applied to several clients. This holds for all options below; those that carry a shared_ptr
  // make the clients share the object. When two options set the same field, the later one wins.
  return [p = std::move(p)](ClientOptions& o) { o.generation = p; };
}
Option WithBaseURLStore(std::shared_ptr<BaseURLStore> s) {
  return [s = std::move(s)](ClientOptions& o) { o.baseURLStore = s; };
}
Option WithTokenProvider(TokenProvider p) {
  return [p = std::move(p)](ClientOptions& o) { o.tokenProvider = p; };
}
Option WithDeviceIDProvider(DeviceIDProvider p) {
  return [p = std::move(p)](ClientOptions& o) { o.deviceIDProvider = p; };
}
Option WithNetworkStatus(std::shared_ptr<networkstatus::Source> s) {
  return [s = std::move(s)](ClientOptions& o) { o.networkSource = s; };
}
Option WithVPNConnected(std::function<bool()> f) {
  return [f = std::move(f)](ClientOptions& o) { o.vpnConnected = f; };
}
Option WithTunnelTransition(std::function<bool()> f) {
  return [f = std::move(f)](ClientOptions& o) { o.tunnelTransition = f; };
}
Option WithNetworkEventObserver(std::function<void(const NetworkEvent&)> f) {
  return [f = std::move(f)](ClientOptions& o) { o.eventObserver = f; };
}
Option WithNetworkProbeLogger(std::function<void(const std::string&)> f) {
  return [f = std::move(f)](ClientOptions& o) { o.probeLogger = f; };
}
Option WithDomainSwitchObserver(DomainSwitchObserver f) {
  return [f = std::move(f)](ClientOptions& o) { o.domainSwitchObserver = f; };
}
Option WithContextRequestObserver(ContextRequestObserver f) {
  return [f = std::move(f)](ClientOptions& o) { o.contextRequestObserver = f; };
}
Option WithNetworkGate(NetworkGateFactory f) {
  return [f = std::move(f)](ClientOptions& o) { o.networkGate = f; };
}
Option WithTransport(std::shared_ptr<httptransport::Transport> t) {
  return [t = std::move(t)](ClientOptions& o) { o.transport = t; };
}
Option WithBuiltInBaseURLs(std::vector<std::string> urls) {
  return [urls = std::move(urls)](ClientOptions& o) { o.builtInBaseURLs = urls; };
}

namespace {
// The gate used when no factory is given: only the request's own context can stop it, and failures
// pass through unchanged.
class OpenGate final : public NetworkGate {
 public:
  Error CheckNetwork(const Context& ctx) override { return ctx.Err(); }
  Error ClassifyFailure(const Context&, const Error& err) override { return err; }
};
}  // namespace

std::shared_ptr<NetworkGate> NewOpenGate() {
  return std::make_shared<OpenGate>();
}

// ---------------------------------------------------------------- construction

Client::Client(ClientOptions opts)
    : opts_(std::move(opts)),
      userAgent_(version::UserAgent()),
      channel_(version::AppChannel()),
      identity_(DefaultClientIdentity()),
      capabilities_{"free_shared_nodes_v1", "auth_hardening_v1"},
      capabilityText_(base::Join(capabilities_, ", ")) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> NewClient(ClientOptions options) {
  if (!options.transport) options.transport = std::make_shared<httptransport::Transport>();
  if (!options.networkSource) options.networkSource = std::make_shared<networkstatus::systemSource>();
  std::shared_ptr<Client> c(new Client(std::move(options)));
  // The options were moved into the client above, so they must be read through c->opts_ from here
  // on. The reference lives as long as the client.
  const std::vector<std::string>& builtIn = c->opts_.builtInBaseURLs;
  c->baseURLs_ = httptransport::parseBaseURLs(defaultBaseURLCandidates(c->channel_, builtIn));
  if (c->baseURLs_.empty()) {
    // The test channel reports the missing address instead of falling back to a built-in one.
    if (c->channel_ == "test") return base::Fail(Error::New(std::string(kTestChannelNoAddress)));
    if (!builtIn.empty()) {
      if (auto u = httptransport::parseBaseURL(builtIn.front())) c->baseURLs_ = {*u};
    }
    // The last resort when the configured list is empty or its first entry does not parse. The
    // first entry of builtInAddresses() must therefore stay parseable, as its result is
    // dereferenced directly.
    if (c->baseURLs_.empty()) c->baseURLs_ = {*httptransport::parseBaseURL(builtInAddresses().front())};
  }
  if (c->opts_.baseURLStore) {
    // The stored address only selects among entries already in the list. One that is not there,
    // such as a domain merged during an earlier run, leaves the initial index in place.
    int i = c->indexOf(c->opts_.baseURLStore->LoadBaseURL());
    if (i >= 0) c->activeBaseURL_ = i;
  }
  // Comes last so that the factory receives a client whose addresses and active index are settled.
  c->gate_ = c->opts_.networkGate ? c->opts_.networkGate(*c) : NewOpenGate();
  return c;
}

Result<std::shared_ptr<Client>> NewClient(const std::vector<Option>& options) {
  ClientOptions opts;
  for (const auto& o : options) {
    // An empty Option is skipped; calling an empty std::function would throw.
    if (o) o(opts);
  }
  return NewClient(std::move(opts));
}

// ---------------------------------------------------------------- addresses

std::string Client::ActiveBaseURL() const {
  std::lock_guard l(mu_);
  if (baseURLs_.empty()) return {};
  return baseURLs_[activeBaseURL_];
}

std::vector<std::string> Client::BaseURLs() const {
  std::lock_guard l(mu_);
  return baseURLs_;
}

int Client::activeIndex() const {
  std::lock_guard l(mu_);
  return activeBaseURL_;
}

bool Client::domainAllowed(const std::string& scheme) const {
  // Domains announced by the service must use https, and the test channel takes none of them, so
  // it stays on the address it was given.
  return scheme == "https" && channel_ != "test";
}

// Priority orders only the new addresses among themselves, lower first; they all go behind the
// existing ones. With A and B in the list, C at priority 20 and D at 10 give A, B, D, C.
void Client::MergeDomains(const std::vector<apirecords::APIDomain>& domains) {
  if (domains.empty()) return;
  std::vector<apirecords::APIDomain> sorted = domains;
  // A stable sort keeps the service's order for equal priorities.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const apirecords::APIDomain& a, const apirecords::APIDomain& b) { return a.Priority < b.Priority; });
  std::lock_guard l(mu_);
  for (const auto& d : sorted) {
    std::string url(base::TrimSpace(d.URL));
    if (url.empty()) continue;
    // The prefix is added and the address parsed first, so that the duplicate check below compares
    // text in the form the list holds.
    auto parsed = httptransport::parseBaseURL(httptransport::ensureAPIPrefix(url));
    if (!parsed) continue;
    auto parts = httptransport::ParseURL(*parsed);
    if (!parts || !domainAllowed(parts->scheme)) continue;
    // Also catches duplicates within the same batch. indexOfLocked is needed because indexOf would
    // lock mu_ a second time.
    if (indexOfLocked(*parsed) >= 0) continue;
    // Appending leaves earlier positions untouched, so activeBaseURL_ and indexes already handed
    // out keep their meaning.
    baseURLs_.push_back(*parsed);
  }
}

// The caller must hold mu_ and pass text that has been through parseBaseURL, since the comparison
// is exact.
int Client::indexOfLocked(const std::string& text) const {
  for (size_t i = 0; i < baseURLs_.size(); i++) {
    if (baseURLs_[i] == text) return static_cast<int>(i);
  }
  return -1;
}

int Client::indexOf(const std::string& text) const {
  auto u = httptransport::parseBaseURL(text);
  if (!u) return -1;
  std::lock_guard l(mu_);
  return indexOfLocked(*u);
}

std::string Client::baseURLAt(int index) const {
  std::lock_guard l(mu_);
  if (baseURLs_.empty()) return {};
  if (index >= 0 && index < static_cast<int>(baseURLs_.size())) return baseURLs_[index];
  // An index out of range falls back to the first address.
  return baseURLs_.front();
}

std::vector<int> Client::baseURLAttemptOrder() const {
  std::lock_guard l(mu_);
  // With no address at all the order is still {0}; baseURLAt then returns an empty string for it.
  if (baseURLs_.size() < 2) return {0};
  // The active address goes first, the rest follow in list order: three addresses with index 1
  // active give 1, 0, 2.
  std::vector<int> order = {activeBaseURL_};
  for (int i = 0; i < static_cast<int>(baseURLs_.size()); i++) {
    if (i != activeBaseURL_) order.push_back(i);
  }
  return order;
}

// The index must be a position within baseURLs_, because ActiveBaseURL later uses it to index the
// list directly.
void Client::markWorkingAfterRequest(int index, bool persist) {
  int previous;
  std::string text;
  {
    std::lock_guard l(mu_);
    previous = activeBaseURL_;
    activeBaseURL_ = index;
    if (index >= 0 && index < static_cast<int>(baseURLs_.size())) text = baseURLs_[index];
  }
  // Saving happens after the lock is released, so a slow disk does not hold up other requests. An
  // unchanged index is not written again.
  if (persist && index != previous && opts_.baseURLStore && !text.empty()) opts_.baseURLStore->SaveBaseURL(text);
}

// ---------------------------------------------------------------- capabilities and language

std::vector<std::string> normalizeCapabilities(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : in) {
    for (const auto& piece : base::Split(t, ",")) {
      std::string p(base::TrimSpace(piece));
      // Drops blanks and repeats but keeps the order of first appearance: "a, b" and "b,,c" give
      // a, b, c.
      if (p.empty() || !seen.insert(p).second) continue;
      out.push_back(p);
    }
  }
  return out;
}

void Client::SetCapabilities(const std::vector<std::string>& caps) {
  auto n = normalizeCapabilities(caps);
  std::string text = base::Join(n, ", ");
  std::lock_guard l(mu_);
  // List and header text change under one lock, so a reader never sees a new list beside an old
  // header.
  capabilities_ = std::move(n);
  capabilityText_ = std::move(text);
}

std::vector<std::string> Client::Capabilities() const {
  std::lock_guard l(mu_);
  return capabilities_;
}

std::string Client::capabilityHeader() const {
  std::lock_guard l(mu_);
  return capabilityText_;
}

void Client::SetAcceptLanguage(std::string_view lang) {
  std::string v(base::TrimSpace(lang));
  std::lock_guard l(mu_);
  language_ = std::move(v);
}

// Only the exact tags listed match, after trimming and lower-casing: "ZH-Hans" gives the Chinese
// list, while "fa-IR" or "zh-TW" gives "en".
std::string AcceptLanguageFor(std::string_view language) {
  std::string l = base::ToLower(base::TrimSpace(language));
  if (l == "zh" || l == "zh-cn" || l == "zh-hans") return "zh-CN,zh;q=0.9,en;q=0.8";
  if (l == "ar") return "ar,en;q=0.8";
  if (l == "fa") return "fa,en;q=0.8";
  if (l == "tr") return "tr,en;q=0.8";
  return "en";
}

// ---------------------------------------------------------------- identity headers

std::string DeviceAnchor(std::string_view deviceID) {
  // Every request carries the anchor of the same ID: keep the last one.
  struct Memo {
    // Tells an unused memo from one computed for an empty ID, which would otherwise match at once
    // and return an empty anchor.
    bool valid = false;
    std::string id;
    std::string anchor;
  };
  // One memo per thread, so no lock is needed.
  thread_local Memo memo;
  if (memo.valid && memo.id == deviceID) return memo.anchor;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 gives 32 bytes, which become 64 lower-case hex digits below; a byte 0xAF is written as
  // "af".
  EVP_Digest(deviceID.data(), deviceID.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  memo.id = std::string(deviceID);
  memo.anchor = out;
  memo.valid = true;
  return out;
}

Error Client::setContractHeaders(const Context& ctx, httptransport::HTTPHeaders& h) const {
  // A fresh ID on each call, so repeated attempts can be told apart.
  h.Set("X-Request-ID", ids::NewUUID());
  h.Set("Accept", "application/json");
  h.Set("User-Agent", userAgent_);
  h.Set("X-Client-Product", identity_.Product);
  h.Set("X-Client-Platform", identity_.Platform);
  h.Set("X-Client-Channel", "direct");
  h.Set("X-Client-Version", identity_.AppVersion);
  if (opts_.deviceIDProvider) {
    // Called before mu_ is taken, so a provider may use the client's own getters without blocking
    // on itself.
    auto id = opts_.deviceIDProvider(ctx);
    // With a provider set, a failure to load the ID stops the request instead of sending it
    // without one.
    if (!id) return base::Wrap(id.error(), "load client device ID: ");
    h.Set("X-Device-ID", *id);
    h.Set("X-Device-Anchor", DeviceAnchor(*id));
  }
  std::string caps;
  std::string lang;
  {
    // The values are copied under the lock so that both come from the same moment.
    std::lock_guard l(mu_);
    caps = capabilityText_;
    lang = language_;
  }
  // Empty values send no header at all, instead of a blank one.
  if (!caps.empty()) h.Set("X-Client-Capabilities", caps);
  if (!lang.empty()) h.Set("Accept-Language", lang);
  return {};
}

// ---------------------------------------------------------------- ping

Error Client::pingWithTimeout(const Context& ctx, int index, Duration limit) {
  auto url = httptransport::appendPath(baseURLAt(index), "/ping");
  if (!url) return url.error();
  // The limit is set twice: on the context, which also covers loading the device ID, and on the
  // request itself for the transport.
  auto [pctx, cancel] = base::WithTimeout(ctx, limit);
  base::ScopedCancel sc(cancel);
  httptransport::HTTPRequest req;
  req.method = "GET";
  req.url = std::move(*url);
  req.max_body = 64 * 1024;
  req.timeout = limit;
  req.headers.Reserve(kRequestHeaderRoom);
  if (Error e = setContractHeaders(pctx, req.headers)) return e;
  auto resp = opts_.transport->Do(pctx, req);
  if (!resp) return resp.error();
  // Only status 200 counts as success; even a 204 becomes an error.
  if (resp->status == 200) return {};
  apirecords::APIError ae;
  ae.StatusCode = resp->status;
  return ae.AsError();
}

bool Client::ping(const Context& ctx, int index) {
  // An empty Error means success, hence the negation. This variant tests a given address and does
  // not ask the gate; Ping asks it first and tests the active address.
  return !pingWithTimeout(ctx, index, pingTimeout_);
}

bool Client::Ping(const Context& ctx) {
  if (gate_->CheckNetwork(ctx)) return false;
  return !pingWithTimeout(ctx, activeIndex(), pingTimeout_);
}

// ---------------------------------------------------------------- reports

namespace {

// Matched in full against the path without its query and "/api/v1". A route missing here is
// reported through an ID prefix or as "{route}".
const char* const kKnownRoutes[] = {
    "/ping",
    "/client/config",
    "/client/servers",
    "/client/connect",
    "/client/disconnect",
    "/client/node-probe",
    "/client/node-observations",
    "/client/activity",
    "/client/devices",
    "/client/traffic-state",
    "/client/plans",
    "/client/purchase/stripe/create-session",
    "/client/purchase/stripe/direct-session",
    "/client/purchase/stripe/portal-session",
    "/user/profile",
    "/user/feedback",
    "/client/routing-templates",
    "/auth/request-code",
    "/auth/resend-code",
    "/auth/verify-code",
    "/client/messages",
    "/client/messages/read-all",
    "/client/promo/redeem",
    "/client/referral/status",
    "/client/referral/bind",
    "/client/referral/claim",
    "/client/diagnostics",
    "/client/welcome-gift/ack",
    "/auth/device-register",
    "/auth/logout",
    "/user/password",
    "/user/delete",
    // The paths the client really posts to for guest registration and
    // session renewal, so that their reports are not lumped together.
    "/client/register",
    "/client/session/renew",
};

const char* const kIDPrefixes[] = {"/client/config/", "/client/devices/", "/client/messages/",
                                   "/client/diagnostics/requests/"};

}  // namespace

// Keeps IDs and query values out of reports. "/api/v1/client/devices/42?x=1" loses its query and
// prefix, matches "/client/devices/" and becomes "/api/v1/client/devices/{id}".
std::string ReportingRoute(std::string_view path) {
  std::string_view p = path.substr(0, path.find('?'));
  // 7 is the length of "/api/v1"; paths with and without it give the same label.
  if (base::HasPrefix(p, "/api/v1")) p.remove_prefix(7);
  // Full routes must be tried before the prefixes, or "/client/messages/read-all" would be
  // reported as "/client/messages/{id}".
  for (const char* r : kKnownRoutes) {
    if (p == r) return "/api/v1" + std::string(p);
  }
  for (const char* pre : kIDPrefixes) {
    // Everything after the prefix is replaced, further segments included:
    // "/client/messages/7/read" also ends in "{id}".
    if (base::HasPrefix(p, pre)) return "/api/v1" + std::string(pre) + "{id}";
  }
  return "/api/v1/{route}";
}

std::string reportingSwitchReason(const Error& err) {
  if (base::As<apirecords::APIError>(err)) return "http_5xx";
  const httptransport::TransportFailure* t = base::As<httptransport::TransportFailure>(err);
  // The failure kind is checked before the time-out, so a name lookup that timed out is reported
  // as "dns".
  if (t && t->kind == httptransport::TransportFailureKind::kDNS) return "dns";
  if (t && t->kind == httptransport::TransportFailureKind::kTLSRecordHeader) return "tls";
  // A network error that reports a time-out, whatever the socket operation.
  if (httptransport::IsTimeoutError(err)) return "timeout";
  // Also the label for errors that none of the checks above recognise.
  return "tls";
}

bool validRequestID(std::string_view id) {
  // Both bounds are inclusive: 8 and 64 characters pass, and an empty ID is refused here.
  if (id.size() < 8 || id.size() > 64) return false;
  for (unsigned char c : id) {
    // Plain ASCII ranges do not depend on the locale, and bytes of multi-byte UTF-8 characters
    // fail them. "abc-1234" passes, "abc 1234" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tavro::api
