// Routing modes, rule and template records, the built-in templates and the
// LAN policy. Everything here is a pure function over values: the user's
// routing choice (a mode, a selected template and own rules) becomes the
// routing section of the proxy-engine document, an ordered rule list with a
// domain strategy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "apirecords/records_commerce.h"
#include "base/json.h"
#include "base/wire_enum.h"

namespace tavro::routing {

// The routing section and its rule maps. The objects made here hold their
// members in ascending byte order (json::Sorted), so equal inputs give
// identical documents; members of a caller's objects keep their places.
using Section = json::Value;

// "global" (the default wherever a mode is missing), "rules" or "direct". A
// stored mode is kept as it was written, even one outside the table (which
// builds the global section), so it is a ModeValue wherever it is kept.
enum class Mode { kUnknown, kGlobal, kRules, kDirect };
inline constexpr base::WireName<Mode> kModeNames[] = {
    {Mode::kGlobal, "global"},
    {Mode::kRules, "rules"},
    {Mode::kDirect, "direct"},
};
constexpr auto WireNames(Mode) {
  return std::span(kModeNames);
}
using ModeValue = base::OpenEnum<Mode>;

// Names an exit of the engine document ("proxy", "direct", "block").
using OutboundTag = std::string;

inline constexpr const char* kDefaultTemplateID = "bypass-cn";
inline constexpr const char* kSmartRoutingTemplateID = "builtin.smart-routing";
// Tags of the LAN policy's rules all begin with this prefix; no other code
// writes such tags.
inline constexpr const char* kLANTagPrefix = "tavro-lan-";
inline constexpr const char* kLANControlTag = "tavro-lan-control";
inline constexpr const char* kLANLoopbackTag = "tavro-lan-loopback";
inline constexpr const char* kLANPrivateTag = "tavro-lan-private";
inline constexpr const char* kLANDomainTag = "tavro-lan-domain";
inline constexpr const char* kLANOnLinkTag = "tavro-lan-onlink";

// One routing rule of a template or of the user.
struct Rule {
  std::string Type;
  std::vector<std::string> Domain;
  std::vector<std::string> IP;
  std::string Port;
  std::string Network;
  std::string OutboundTag;

  bool operator==(const Rule&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::make_tuple(F("type", &Rule::Type), F("domain", &Rule::Domain, Omit::kEmpty),
                           F("ip", &Rule::IP, Omit::kEmpty), F("port", &Rule::Port, Omit::kEmpty),
                           F("network", &Rule::Network, Omit::kEmpty), F("outboundTag", &Rule::OutboundTag));
  }
};

// A named, ready-made rule set.
struct Template {
  std::string DisplayName;
  std::string DisplayDescription;
  std::string EffectSummary;
  std::string IconEmoji;
  bool Recommended = false;
  bool DisplayHidden = false;
  std::string DisplayLocale;
  // True when the list came from the local cache; never written or read.
  bool DisplayFromCache = false;
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Icon;
  std::vector<Rule> Rules;
  std::string DefaultOutbound;

  bool operator==(const Template&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::make_tuple(
        F("displayName", &Template::DisplayName, Omit::kEmpty),
        F("displayDescription", &Template::DisplayDescription, Omit::kEmpty),
        F("effectSummary", &Template::EffectSummary, Omit::kEmpty), F("iconEmoji", &Template::IconEmoji, Omit::kEmpty),
        F("recommended", &Template::Recommended, Omit::kEmpty),
        F("displayHidden", &Template::DisplayHidden, Omit::kEmpty),
        F("displayLocale", &Template::DisplayLocale, Omit::kEmpty), F("id", &Template::ID), F("name", &Template::Name),
        F("description", &Template::Description), F("icon", &Template::Icon), F("rules", &Template::Rules),
        F("defaultOutbound", &Template::DefaultOutbound));
  }
};

// The same records under the service's snake-case keys, as the API client
// decodes them.
using RemoteRule = apirecords::XrayRuleDTO;
using RemoteTemplate = apirecords::RoutingTemplateDTO;

// The input of one build.
struct ConfigBuilder {
  // Absent: the LAN policy is not applied; true or false: it is.
  std::optional<bool> AllowLAN;
  ModeValue Mode;
  std::vector<Rule> UserRules;
  std::vector<Template> Templates;
  std::string SelectedTemplateID;
  // Host names of the client's configured control-plane addresses, which
  // always bypass the tunnel. Empty: no control-plane rule at all.
  std::vector<std::string> ControlPlaneHosts;

  // The section for the mode, with the LAN policy applied when AllowLAN is
  // given (without search domains).
  Section Build() const;
};

// The local ranges, 13 entries.
const std::vector<std::string>& LANCIDRs();

// "domain:" + host for every non-empty host, in order.
std::vector<std::string> ControlPlaneDomains(const std::vector<std::string>& hosts);

// Host names of the given API base addresses ("https://host[:port]/path"), in
// order, without duplicates; an address that does not parse is skipped.
std::vector<std::string> ControlPlaneHostsFromBaseURLs(const std::vector<std::string>& baseURLs);

// The two built-in templates, "bypass-cn" then "builtin.smart-routing".
std::vector<Template> BuiltinTemplates();

// Puts the four LAN rules in front of the section's rules (dropping earlier
// "tavro-lan-" rules). With allowLAN absent the section is returned as it is.
Section ApplyLANPolicy(const Section& section, std::optional<bool> allowLAN,
                       const std::vector<std::string>& searchDomains,
                       const std::vector<std::string>& controlPlaneHosts);

// The built-ins whose IDs the list lacks, followed by the list itself.
std::vector<Template> MergeTemplates(const std::vector<Template>& list);

std::vector<Template> FromRemoteTemplates(const std::vector<RemoteTemplate>& list);

// The rule map of one rule: "type" and "outboundTag" always, the matchers
// only when non-empty.
Section RuleMap(const Rule& rule);

}  // namespace tavro::routing
