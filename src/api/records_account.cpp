#include "api/records_account.h"

namespace tavro::api {

std::string LoginResponse::String() const {
  std::string out = std::string("LoginResponse{token=") + (Token.empty() ? "<empty>" : "<redacted>");
  if (User) out += ", user=" + User->ID;
  if (Device) out += ", device=" + Device->ID;
  if (IsNewUser) out += std::string(", new_user=") + (*IsNewUser ? "true" : "false");
  if (!MergeStatus.empty()) out += ", merge_status=" + MergeStatus;
  return out + "}";
}

}  // namespace tavro::api
