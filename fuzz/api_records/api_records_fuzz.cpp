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
  api::HeaderList headers{{"Retry-After", std::string(header)}};
  base::Error err = api::decodeAPIError(status, &headers, text);
  if (auto apiErr = api::AsAPIError(err)) {
    (void)apiErr->Error();
    (void)apiErr->IsPermanentClientError();
    (void)apiErr->IsTrafficExceeded();
  }
  (void)api::IsNetworkError(err);
  (void)api::IsSessionInvalid(err);
  (void)api::rawInt(text);

  auto parsed = json::Parse(text);
  if (!parsed) return 0;
  const json::Value& v = *parsed;
  roundTrip<api::ServerInfo>(v);
  roundTrip<api::ServersResponse>(v);
  roundTrip<api::GroupedServersResponse>(v);
  roundTrip<api::TrafficState>(v);
  roundTrip<api::DeviceListResponse>(v);
  roundTrip<api::DeviceInfo>(v);
  roundTrip<api::ProfileResponse>(v);
  roundTrip<api::OTPCodeResponse>(v);
  roundTrip<api::ConnectResponse>(v);
  roundTrip<api::DisconnectResponse>(v);
  roundTrip<api::NodeProbeResponse>(v);
  roundTrip<api::MessageResponse>(v);
  roundTrip<api::AppConfigResponse>(v);
  roundTrip<api::DiagnosticsRequest>(v);
  roundTrip<api::ClientPlansResponse>(v);
  roundTrip<api::StripeCreateSessionResponse>(v);
  roundTrip<api::StripePortalSessionResponse>(v);
  roundTrip<api::ClientMessagesPageResponse>(v);
  roundTrip<api::ClientMessage>(v);
  roundTrip<api::MessageActionResponse>(v);
  roundTrip<api::PromoRedeemResponse>(v);
  roundTrip<api::ReferralStatusResponse>(v);
  roundTrip<api::EmptyResponse>(v);
  roundTrip<api::RoutingTemplatesResponse>(v);
  roundTrip<api::DisconnectRequest>(v);
  roundTrip<api::NodeObservationRequest>(v);

  summarise<api::LoginResponse>(v);
  summarise<api::ServerInfo>(v);
  summarise<api::WireGuardConfig>(v);
  summarise<api::QualityProbe>(v);

  api::AppConfigResponse config;
  if (!json::DecodeValue(v, config)) (void)api::PaywallVariant(config.Monetization);
  if (auto t = api::DecodeTrafficStateReply(v)) (void)json::EncodeText(*t);
  return 0;
}
