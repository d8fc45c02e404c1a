// The HTTPS client of the service's control-plane API: identity headers,
// bearer token, the ordered list of API base addresses with failover, the
// session-generation guard and the request frame (Do) that every endpoint
// operation goes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/network_gate.h"
#include "apirecords/records_config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/seams.h"
#include "httptransport/transport.h"
#include "networkstatus/network_status.h"

namespace tavro::api {

using base::Context;
using base::Duration;
using base::Error;
using base::Result;

// The HTTP methods of the endpoints.
enum class Method { kGET, kPOST, kPUT, kDELETE };
inline constexpr base::WireName<Method> kMethodNames[] = {
    {Method::kGET, "GET"},
    {Method::kPOST, "POST"},
    {Method::kPUT, "PUT"},
    {Method::kDELETE, "DELETE"},
};
constexpr auto WireNames(Method) {
  return std::span(kMethodNames);
}
// The short names every endpoint uses.
inline constexpr Method kGET = Method::kGET;
inline constexpr Method kPOST = Method::kPOST;
inline constexpr Method kPUT = Method::kPUT;
inline constexpr Method kDELETE = Method::kDELETE;

struct ClientIdentity {
  std::string Platform;
  std::string Product;
  std::string AppVersion;
};
// "linux", "tavro" and the application version.
ClientIdentity DefaultClientIdentity();

// One request as an endpoint operation hands it to the frame.
struct Endpoint {
  std::string Path;  // below the base address, with an optional query
  bool RequiresAuth = false;
  std::map<std::string, std::string> Headers;  // applied after the identity headers
  Duration Timeout{0};                         // per attempt; zero or less: only the client's limit
  bool noReplay = false;                       // set only inside this package
  int expectedStatus = 0;                      // zero: any 2xx

  Endpoint WithHeader(const std::string& name, const std::string& value) const;
  Endpoint WithTimeout(Duration d) const;
};

// The configuration read for this client; an empty identity field is left out of the query.
Endpoint ClientAppConfig(const ClientIdentity& identity, const std::string& build);
Endpoint ClientMessages(const std::string& cursor, int64_t limit);

using TokenProvider = std::function<Result<std::string>(const Context&)>;
using GenerationProvider = std::function<uint64_t()>;
using base::DeviceIDProvider;

// Persistence of the active API address; neither operation reports errors.
class BaseURLStore {
 public:
  virtual ~BaseURLStore() = default;
  virtual std::string LoadBaseURL() = 0;
  virtual void SaveBaseURL(const std::string& url) = 0;
};

// What the request observers receive for one exchange.
struct RequestObservation {
  const void* NetworkTrace = nullptr;  // no tracer is installed in this client
  bool DecodeFailed = false;
  std::string Route;
  std::string Path;
  std::string Method;
  std::string RequestID;
  int StatusCode = 0;
  Duration Elapsed{0};
  uint64_t Generation = 0;
};

// An event about a network condition that must not be shown as being offline.
// (Its evidence member belongs to the network evidence of the gate.)
// Why a network condition is not shown as being offline; kNone (written as
// nothing) when it is not suppressed.
enum class SuppressionReason { kNone, kTunnelPresent, kRecentAPIOK, kSingleProbe, kTunnelClosed };
inline constexpr base::WireName<SuppressionReason> kSuppressionReasonNames[] = {
    {SuppressionReason::kNone, ""},
    {SuppressionReason::kTunnelPresent, "tunnel_present"},
    {SuppressionReason::kRecentAPIOK, "recent_api_ok"},
    {SuppressionReason::kSingleProbe, "single_probe"},
    {SuppressionReason::kTunnelClosed, "tunnel_closed"},
};
constexpr auto WireNames(SuppressionReason) {
  return std::span(kSuppressionReasonNames);
}

struct NetworkEvent {
  networkstatus::Code Code = networkstatus::Code::kNone;
  SuppressionReason Reason = SuppressionReason::kNone;
  std::string Trigger;
  json::Value Evidence;
};

using DomainSwitchObserver = std::function<void(int from, int to, const std::string& reason)>;
using ContextRequestObserver = std::function<void(const Context&, const RequestObservation&)>;

class Client;
namespace detail {
struct ClientSteps;
}

// The built-in API addresses of this build, in order.
std::vector<std::string> BuiltInBaseURLs();
// The candidate addresses for a channel (the environment override first).
std::vector<std::string> DefaultBaseURLCandidates(const std::string& channel);
std::vector<std::string> defaultBaseURLCandidates(const std::string& channel, const std::vector<std::string>& builtIn);

// What a client is built from. Every member may stay at its default.
struct ClientOptions {
  // The current session generation, noted before each request; a reply under
  // another one is stale. Absent: always 0.
  GenerationProvider generation;
  // Persistence of the active address, read once at construction and written
  // when a request moves to another address. Absent: nothing is kept.
  std::shared_ptr<BaseURLStore> baseURLStore;
  // The bearer token. Absent: no token (requests that need one fail).
  TokenProvider tokenProvider;
  // The device identifier of the identity headers. Absent: no device headers.
  DeviceIDProvider deviceIDProvider;
  // What the system says about the network. Absent: the system source.
  std::shared_ptr<networkstatus::Source> networkSource;
  // Whether the device is in a VPN context. Absent: never.
  std::function<bool()> vpnConnected;
  // Whether a tunnel start or stop is running or just ended. Absent: never.
  std::function<bool()> tunnelTransition;
  // Receives each network event the gate classifies. May be absent.
  std::function<void(const NetworkEvent&)> eventObserver;
  // Receives one line per network probe. May be absent.
  std::function<void(const std::string&)> probeLogger;
  // Told (from index, to index, reason) when a request moves to another
  // address. May be absent.
  DomainSwitchObserver domainSwitchObserver;
  // Called with the context and the observation after every request. May be
  // absent.
  ContextRequestObserver contextRequestObserver;

  // Builds the network gate once the rest is set. Absent: NewOpenGate; network
  // intelligence gives the client's usual one.
  NetworkGateFactory networkGate;
  // Build settings rather than hooks: the transport (tests pass one that
  // trusts their CA; absent: a default Transport) and the built-in API
  // addresses (tests and the local demo; default: BuiltInBaseURLs()).
  std::shared_ptr<httptransport::Transport> transport;
  std::vector<std::string> builtInBaseURLs = BuiltInBaseURLs();
};

// The text of the fatal construction error of a test build without address.
inline constexpr std::string_view kTestChannelNoAddress =
    "test channel build requires -tags testchannel (test API domain not embedded)";

// Builds the client. Fails only on the test channel without a usable test
// address (kTestChannelNoAddress); the program then stops.
Result<std::shared_ptr<Client>> NewClient(ClientOptions options);

// The same client from option functions, each setting one member of
// ClientOptions; they run in the order given.
using Option = std::function<void(ClientOptions&)>;
Result<std::shared_ptr<Client>> NewClient(const std::vector<Option>& options);

Option WithGenerationProvider(GenerationProvider p);
Option WithBaseURLStore(std::shared_ptr<BaseURLStore> s);
Option WithTokenProvider(TokenProvider p);
Option WithDeviceIDProvider(DeviceIDProvider p);
Option WithNetworkStatus(std::shared_ptr<networkstatus::Source> s);
Option WithVPNConnected(std::function<bool()> f);
Option WithTunnelTransition(std::function<bool()> f);
Option WithNetworkEventObserver(std::function<void(const NetworkEvent&)> f);
Option WithNetworkProbeLogger(std::function<void(const std::string&)> f);
Option WithDomainSwitchObserver(DomainSwitchObserver f);
Option WithContextRequestObserver(ContextRequestObserver f);
Option WithNetworkGate(NetworkGateFactory f);
Option WithTransport(std::shared_ptr<httptransport::Transport> t);
Option WithBuiltInBaseURLs(std::vector<std::string> urls);

// Context values of the frame.
Context WithExpectedGeneration(const Context& ctx, uint64_t generation);
Error checkExpectedGeneration(const Context& ctx, uint64_t generation);
std::optional<uint64_t> expectedGeneration(const Context& ctx);
Context WithReadGuard(const Context& ctx, std::function<bool()> guard);
bool readCurrent(const Context& ctx);

// "Accept-Language" for a language of the user interface.
std::string AcceptLanguageFor(std::string_view language);
// SHA-256 of the identifier as 64 lower-case hexadecimal digits.
std::string DeviceAnchor(std::string_view deviceID);
// The low-variety route label of a request path.
std::string ReportingRoute(std::string_view path);
// Why the frame moved to another address after err.
std::string reportingSwitchReason(const Error& err);
bool validRequestID(std::string_view id);
std::vector<std::string> normalizeCapabilities(const std::vector<std::string>& in);

// The body of a request: no body, or a JSON value.
using RequestBody = std::optional<json::Value>;
// Decodes a successful non-empty reply body into the caller's record.
using ReplyDecoder = std::function<Error(std::string_view body)>;

template <class T>
RequestBody JSONBody(const T& v) {
  return json::EncodeValue(v);
}
// Decodes into *out (members absent from the reply keep their values).
template <class T>
ReplyDecoder DecodeInto(T* out) {
  return [out](std::string_view body) -> Error {
    auto v = json::Parse(body);
    if (!v) return v.error();
    return json::DecodeValue(*v, *out);
  };
}

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The request frame: one request with failover over the base addresses.
  Error Do(const Context& ctx, const Endpoint& ep, const Method& method, const RequestBody& body,
           const ReplyDecoder& decode);

  // Base addresses.
  std::string ActiveBaseURL() const;
  std::vector<std::string> BaseURLs() const;
  void MergeDomains(const std::vector<apirecords::APIDomain>& domains);

  // Capabilities and language.
  void SetCapabilities(const std::vector<std::string>& caps);
  std::vector<std::string> Capabilities() const;
  void SetAcceptLanguage(std::string_view lang);

  // Health check of the active address.
  bool Ping(const Context& ctx);

  // What the client was built with.
  const std::shared_ptr<httptransport::Transport>& transport() const { return opts_.transport; }
  NetworkGate& gate() { return *gate_; }
  const ClientIdentity& identity() const { return identity_; }
  const std::string& channel() const { return channel_; }

 private:
  friend struct detail::ClientSteps;  // the frame's steps, for the endpoint services and the gate
  friend Result<std::shared_ptr<Client>> NewClient(ClientOptions options);
  // Takes the options with their absent transport and network source filled in.
  explicit Client(ClientOptions opts);

  // The frame's steps (request_frame.cpp).
  Error doNonReplay(const Context& ctx, const std::string& body, const std::vector<httptransport::FormPart>& form,
                    const ReplyDecoder& decode, Endpoint ep);
  Error doOnce(const Context& ctx, int index, const Method& method, const std::string& token, const Endpoint& ep,
               const std::optional<std::string>& body, const std::vector<httptransport::FormPart>* form, const ReplyDecoder& decode);
  bool shouldFailover(const Context& ctx, int index, const Method& method, const Error& err);
  Result<std::string> token(const Context& ctx) const;
  uint64_t currentGeneration() const;
  // Identity headers of every request and every ping.
  Error setContractHeaders(const Context& ctx, httptransport::HTTPHeaders& headers) const;
  // Room for the identity headers and the few a request adds.
  static constexpr size_t kRequestHeaderRoom = 16;
  std::string capabilityHeader() const;

  // Base addresses by index.
  int indexOf(const std::string& text) const;
  std::string baseURLAt(int index) const;
  std::vector<int> baseURLAttemptOrder() const;
  void markWorkingAfterRequest(int index, bool persist);
  int activeIndex() const;
  Error pingWithTimeout(const Context& ctx, int index, Duration limit);
  bool ping(const Context& ctx, int index);

  bool domainAllowed(const std::string& scheme) const;
  int indexOfLocked(const std::string& text) const;

  const ClientOptions opts_;
  Duration httpTimeout_ = std::chrono::seconds(20);
  std::string userAgent_;
  Duration pingTimeout_ = std::chrono::seconds(5);
  std::string channel_;
  ClientIdentity identity_;
  std::shared_ptr<NetworkGate> gate_;

  mutable std::mutex mu_;  // guards the fields below
  std::vector<std::string> baseURLs_;
  int activeBaseURL_ = 0;
  std::vector<std::string> capabilities_;
  std::string capabilityText_;  // capabilities_ joined as the header carries them
  std::string language_;
};

}  // namespace tavro::api
