/*
 * Builds the loggable summary of a login answer and turns a traffic-state reply into one
 * TrafficState. The text entry point settles a blank body, parses the rest and hands the value to
 * the JSON overload, which picks the wrapped or the bare form. A failure of either step comes back
 * in the Result.
 */
#include "apirecords/records_account.h"

#include "base/strings.h"

namespace tavro::apirecords {

std::string LoginResponse::String() const {
  std::string out = std::string("LoginResponse{token=") + (Token.empty() ? "<empty>" : "<redacted>");
  if (User) out += ", user=" + User->ID;
  if (Device) out += ", device=" + Device->ID;
  // Tests presence, not the value: a sent false still prints ", new_user=false", and only an empty
  // optional leaves the part out.
  if (IsNewUser) out += std::string(", new_user=") + (*IsNewUser ? "true" : "false");
  if (!MergeStatus.empty()) out += ", merge_status=" + MergeStatus;
  return out + "}";
}

}  // namespace tavro::apirecords

namespace tavro::apirecords {

base::Result<TrafficState> DecodeTrafficStateReply(const json::Value& reply) {
  if (reply.is_null()) return TrafficState{};
  if (!reply.is_object()) return base::Fail(json::TypeError(reply, "map[string]json.RawMessage"));
  auto wrapped = reply.find("traffic_state");
  // A null traffic_state does not count as wrapped: {"traffic_state": null, "traffic_used": 5}
  // goes on to the bare decode below, which reads the whole reply.
  if (wrapped != reply.end() && !wrapped->is_null()) {
    TrafficState state;
    if (base::Error e = json::DecodeValue(*wrapped, state)) return base::Fail(e);
    auto access = reply.find("network_access");
    if (access != reply.end() && !state.NetworkAccess) {
      // Decoded into a local first, so a failed decode drops na and leaves state.NetworkAccess
      // empty instead of half filled.
      apirecords::NetworkAccess na;
      if (access->is_null()) {
        state.NetworkAccess = na;
      } else if (!json::DecodeValue(*access, na)) {
        state.NetworkAccess = std::move(na);
      }
    }
    return state;
  }
  TrafficState bare;
  if (base::Error e = json::DecodeValue(reply, bare)) return base::Fail(e);
  return bare;
}

base::Result<TrafficState> DecodeTrafficStateReplyText(std::string_view body) {
  if (base::TrimSpace(body).empty()) return TrafficState{};
  auto v = json::Parse(body);
  if (!v) return base::Fail(v.error());
  return DecodeTrafficStateReply(*v);
}

}  // namespace tavro::apirecords
