// What the orphan check and the path confirmation answer the page.
#pragma once

#include <string>

#include "base/json.h"

namespace tavro::desktop {

// Answers of the orphan check ("unknown", "none", "skipped", "cleaned",
// "failed") and of the path confirmation ("skipped", "fresh", "confirmed",
// "failed").
struct OrphanTunnelOutput {
  std::string State;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("state", &OrphanTunnelOutput::State)); }
};
struct TunnelConfirmOutput {
  std::string State;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("state", &TunnelConfirmOutput::State)); }
};

}  // namespace tavro::desktop
