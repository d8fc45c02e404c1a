// The routing choice as the interface reads and saves it, and the pure parts
// of a routing hand-off: the preferences digest, the reason list and the
// journal form of template identifiers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ipc/records.h"
#include "routing/manager.h"

namespace tavro::desktop {

struct RoutingRuleOutput {
  std::string Type;
  std::vector<std::string> Domain;
  std::vector<std::string> IP;
  std::string Port;
  std::string Network;
  std::string OutboundTag;

  static constexpr auto JsonFields() {
    using json::F;
    using R = RoutingRuleOutput;
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(F("type", &R::Type), F("domain", &R::Domain, E), F("ip", &R::IP, E),
                           F("port", &R::Port, E), F("network", &R::Network, E), F("outboundTag", &R::OutboundTag));
  }
};

struct RoutingPreferencesOutput {
  std::string Mode;
  std::string SelectedTemplateID;
  std::vector<RoutingRuleOutput> UserRules;
  bool RoutingEnabled = false;
  std::optional<ipc::RoutingSnapshot> Applied;
  std::string PendingReason;
  std::string TemplateFallbackReason;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using R = RoutingPreferencesOutput;
    return std::make_tuple(F("mode", &R::Mode), F("selectedTemplateId", &R::SelectedTemplateID),
                           F("userRules", &R::UserRules), F("routingEnabled", &R::RoutingEnabled),
                           F("applied", &R::Applied, Omit::kEmpty), F("pendingReason", &R::PendingReason, Omit::kEmpty),
                           F("templateFallbackReason", &R::TemplateFallbackReason, Omit::kEmpty));
  }
};

struct SaveRoutingPreferencesInput {
  std::string Mode;
  std::string SelectedTemplateID;
  std::vector<RoutingRuleOutput> UserRules;

  static constexpr auto JsonFields() {
    using json::F;
    using R = SaveRoutingPreferencesInput;
    return std::make_tuple(F("mode", &R::Mode), F("selectedTemplateId", &R::SelectedTemplateID),
                           F("userRules", &R::UserRules));
  }
};

// SHA-256 (64 lower-case hex digits) of {"mode","selectedTemplateId",
// "userRules"} with the defaults filled; the fallback reason is not part of it.
std::string routingPreferencesDigest(const routing::RoutingPreferences& prefs);
// Defaults filled (mode "global", template "bypass-cn"); "global" when
// routing is off.
routing::RoutingPreferences effectiveRoutingPreferences(routing::RoutingPreferences prefs, bool routingEnabled);
// An update-failure reason as the interface and the journal show it.
std::string routingReasonForDisplay(const std::string& reason);
// Built-in identifiers unchanged; any other as "template-" + 16 hex digits.
std::string diagnosticTemplateID(const std::string& id);

}  // namespace tavro::desktop
