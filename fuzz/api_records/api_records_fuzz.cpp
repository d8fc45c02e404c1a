// Feeds arbitrary bytes to the decoder of every reply record and of failed
// replies, then encodes and summarises what decoded. Nothing may crash, trip
// a sanitizer or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apirecords/errors.h"
#include "apirecords/records_account.h"
#include "apirecords/records_commerce.h"
#include "apirecords/records_config.h"
#include "apirecords/records_reports.h"
#include "apirecords/records_servers.h"

namespace {

using namespace tavro;

// The input is parsed once; each record decodes the parsed value, and what
// decodes must encode into a text that decodes again (records are stored in
// state files and queues in that form).
template <class T>
void roundTrip(const json::Value& v) {
  T out{};
  if (json::DecodeValue(v, out)) return;
  auto again = json::DecodeText<T>(json::EncodeText(out));
  if (!again) __builtin_trap();
}

template <class T>
void summarise(const json::Value& v) {
  T out{};
  if (!json::DecodeValue(v, out)) (void)out.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Failed replies: the status and the Retry-After header come from the body's
  // first bytes, so that every path of the decoder is reachable.
  const int64_t status = size > 0 ? 400 + data[0] % 200 : 500;
  const std::string_view header = size > 1 ? text.substr(1, data[1] % 24) : std::string_view();
  apirecords::HeaderList headers{{"Retry-After", std::string(header)}};
  base::Error err = apirecords::decodeAPIError(status, &headers, text);
  if (auto apiErr = apirecords::AsAPIError(err)) {
    (void)apiErr->Error();
    (void)apiErr->IsPermanentClientError();
    (void)apiErr->IsTrafficExceeded();
  }
  (void)apirecords::IsNetworkError(err);
  (void)apirecords::IsSessionInvalid(err);
  (void)apirecords::rawInt(text);

  auto parsed = json::Parse(text);
  if (!parsed) return 0;
  const json::Value& v = *parsed;
  roundTrip<apirecords::ServerInfo>(v);
  roundTrip<apirecords::ServersResponse>(v);
  roundTrip<apirecords::GroupedServersResponse>(v);
  roundTrip<apirecords::TrafficState>(v);
  roundTrip<apirecords::DeviceListResponse>(v);
  roundTrip<apirecords::DeviceInfo>(v);
  roundTrip<apirecords::ProfileResponse>(v);
  roundTrip<apirecords::OTPCodeResponse>(v);
  roundTrip<apirecords::ConnectResponse>(v);
  roundTrip<apirecords::DisconnectResponse>(v);
  roundTrip<apirecords::NodeProbeResponse>(v);
  roundTrip<apirecords::MessageResponse>(v);
  roundTrip<apirecords::AppConfigResponse>(v);
  roundTrip<apirecords::DiagnosticsRequest>(v);
  roundTrip<apirecords::ClientPlansResponse>(v);
  roundTrip<apirecords::StripeCreateSessionResponse>(v);
  roundTrip<apirecords::StripePortalSessionResponse>(v);
  roundTrip<apirecords::ClientMessagesPageResponse>(v);
  roundTrip<apirecords::ClientMessage>(v);
  roundTrip<apirecords::MessageActionResponse>(v);
  roundTrip<apirecords::PromoRedeemResponse>(v);
  roundTrip<apirecords::ReferralStatusResponse>(v);
  roundTrip<apirecords::EmptyResponse>(v);
  roundTrip<apirecords::RoutingTemplatesResponse>(v);
  roundTrip<apirecords::DisconnectRequest>(v);
  roundTrip<apirecords::NodeObservationRequest>(v);

  summarise<apirecords::LoginResponse>(v);
  summarise<apirecords::ServerInfo>(v);
  summarise<apirecords::WireGuardConfig>(v);
  summarise<apirecords::QualityProbe>(v);

  apirecords::AppConfigResponse config;
  if (!json::DecodeValue(v, config)) (void)apirecords::PaywallVariant(config.Monetization);
  if (auto t = apirecords::DecodeTrafficStateReply(v)) (void)json::EncodeText(*t);
  return 0;
}
