// The network status the page reads.
#pragma once

#include "base/json.h"
#include "networkstatus/network_status.h"

namespace tavro::desktop {

// The answer of GetNetworkStatus. Code: "N1", "N2", "V2" or empty.
struct NetworkStatusOutput {
  networkstatus::Code Code = networkstatus::Code::kNone;
  bool Available = false;
  bool AuthRequired = false;
  bool Recovered = false;
  bool ClockChanged = false;

  static constexpr auto JsonFields() {
    using json::F;
    using S = NetworkStatusOutput;
    return std::make_tuple(F("code", &S::Code), F("available", &S::Available), F("authRequired", &S::AuthRequired),
                           F("recovered", &S::Recovered), F("clockChanged", &S::ClockChanged));
  }
};

}  // namespace tavro::desktop
