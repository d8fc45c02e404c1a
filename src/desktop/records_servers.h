// Output records of the server list and recent servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/policy.h"
#include "apirecords/records_servers.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/connect_mode.h"

namespace tavro::desktop {

// Describes the server list and the recent servers for the page, and declares the functions that
// shape service records into them. A list holds sections, a section holds server rows, and a row
// carries its own access verdict and an optional notice; network access and the quick-connect
// choice sit beside the sections. A recent server has two forms, a small remembered one and a
// wider one for display. Where a field is marked Omit::kEmpty, a missing key stands for the zero
// value.
struct NodeAccessOutput {
  bool Allowed = false;
  std::string Reason;
  bool UpgradePrompt = false;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = NodeAccessOutput;
    return std::make_tuple(F("allowed", &S::Allowed), F("reason", &S::Reason, Omit::kEmpty),
                           F("upgradePrompt", &S::UpgradePrompt, Omit::kEmpty));
  }
};

// All three texts can be left out, so a notice may arrive as an empty object. A row without any
// notice has no "notice" key, which is a different case.
struct NodeNoticeOutput {
  std::string Code;
  std::string Title;
  std::string Message;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = NodeNoticeOutput;
    return std::make_tuple(F("code", &S::Code, Omit::kEmpty), F("title", &S::Title, Omit::kEmpty),
                           F("message", &S::Message, Omit::kEmpty));
  }
};

struct ServerOutput {
  int64_t Index = 0;
  std::string ID;
  std::string ServerID;
  std::string Name;
  std::string PrimaryText;
  std::string ShortName;
  std::string FullName;
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string CityLocalized;
  int64_t Port = 0;
  std::string Protocol;
  std::string Status;
  std::string Tier;
  std::string Category;
  std::string SectionKey;
  // Sent only when true, whereas Shared is sent in both states; a row without "locked" is an
  // unlocked one.
  bool Locked = false;
  std::string LockedReason;
  std::string Latency;
  bool Recommended = false;
  bool Shared = false;
  NodeAccessOutput Access;
  std::optional<NodeNoticeOutput> Notice;

  static constexpr auto JsonFields() {
    using json::F;
    constexpr auto E = json::Omit::kEmpty;
    using S = ServerOutput;
    // The index is dropped at 0, so a row with Index 0 arrives without "index" while one with
    // Index 1 has it. The reader must take the missing key as 0. The same holds for a port of 0.
    return std::make_tuple(
        F("index", &S::Index, E), F("id", &S::ID), F("serverId", &S::ServerID, E), F("name", &S::Name),
        F("primaryText", &S::PrimaryText, E), F("shortName", &S::ShortName, E), F("fullName", &S::FullName, E),
        F("country", &S::Country, E), F("countryCode", &S::CountryCode, E), F("city", &S::City, E),
        F("cityLocalized", &S::CityLocalized, E), F("port", &S::Port, E), F("protocol", &S::Protocol, E),
        F("status", &S::Status, E), F("tier", &S::Tier, E), F("category", &S::Category),
        F("sectionKey", &S::SectionKey), F("locked", &S::Locked, E), F("lockedReason", &S::LockedReason, E),
        F("latency", &S::Latency, E), F("recommended", &S::Recommended, E), F("shared", &S::Shared),
        F("access", &S::Access), F("notice", &S::Notice, E));
  }
};

// An empty section is still written, with "servers" present and hasUnlocked false by default.
struct ServerSectionOutput {
  std::string Key;
  std::string Title;
  bool HasUnlocked = false;
  std::vector<ServerOutput> Servers;
  static constexpr auto JsonFields() {
    using json::F;
    using S = ServerSectionOutput;
    return std::make_tuple(F("key", &S::Key), F("title", &S::Title), F("hasUnlocked", &S::HasUnlocked),
                           F("servers", &S::Servers));
  }
};

struct NetworkAccessOutput {
  bool Present = false;
  // Starts true although Present starts false, so a default-built record does not block access.
  // NodeAccessOutput is the opposite: its Allowed starts false and has to be granted.
  bool Allowed = true;
  std::string Mode;
  std::string Reason;
  bool IndependentNodesAllowed = false;
  bool SharedNodesAllowed = false;
  bool UpgradePromptRequired = false;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = NetworkAccessOutput;
    return std::make_tuple(F("present", &S::Present), F("allowed", &S::Allowed), F("mode", &S::Mode, Omit::kEmpty),
                           F("reason", &S::Reason, Omit::kEmpty),
                           F("independentNodesAllowed", &S::IndependentNodesAllowed),
                           F("sharedNodesAllowed", &S::SharedNodesAllowed),
                           F("upgradePromptRequired", &S::UpgradePromptRequired));
  }
};

// An empty NodeID drops "nodeId", while useAutoConnect and rule are written even at false and 0.
struct QuickConnectOutput {
  std::string NodeID;
  bool UseAutoConnect = false;
  int64_t Rule = 0;
  static constexpr auto JsonFields() {
    using json::F;
    using S = QuickConnectOutput;
    return std::make_tuple(F("nodeId", &S::NodeID, json::Omit::kEmpty), F("useAutoConnect", &S::UseAutoConnect),
                           F("rule", &S::Rule));
  }
};

struct ServerListOutput {
  ConnectMode ConnectionMode = ConnectMode::kUnknown;
  std::string SelectedNodeID;
  bool AutoSelectAvailable = false;
  std::vector<ServerSectionOutput> Sections;
  NetworkAccessOutput NetworkAccess;
  QuickConnectOutput QuickConnect;
  std::string FetchedAt;
  bool Legacy = false;
  bool FreeSharedNodesEnabled = false;
  // This flag and the three after it are sent only when true, so a list with none of them set
  // carries none of the four keys.
  bool Stale = false;
  bool RefreshFailed = false;
  bool EmptyPending = false;
  bool EmptyConfirmed = false;

  static constexpr auto JsonFields() {
    using json::F;
    constexpr auto E = json::Omit::kEmpty;
    using S = ServerListOutput;
    return std::make_tuple(
        F("connectionMode", &S::ConnectionMode), F("selectedNodeId", &S::SelectedNodeID, E),
        F("autoSelectAvailable", &S::AutoSelectAvailable), F("sections", &S::Sections),
        F("networkAccess", &S::NetworkAccess), F("quickConnect", &S::QuickConnect), F("fetchedAt", &S::FetchedAt),
        F("legacy", &S::Legacy), F("freeSharedNodesEnabled", &S::FreeSharedNodesEnabled), F("stale", &S::Stale, E),
        F("refreshFailed", &S::RefreshFailed, E), F("emptyPending", &S::EmptyPending, E),
        F("emptyConfirmed", &S::EmptyConfirmed, E));
  }
  // Adds up the rows of all sections: sections with 3, 0 and 2 servers give 5. Nothing is
  // deduplicated, so a server listed in two sections counts twice.
  size_t serverCount() const {
    size_t n = 0;
    for (const auto& s : Sections) n += s.Servers.size();
    return n;
  }
};

// The four flags at the end are written even when false. Among the texts, only the short name,
// primary text and the two city names are dropped when empty.
struct RecentServerOutput {
  std::string Key;
  std::string NodeID;
  std::string Name;
  std::string ShortName;
  std::string PrimaryText;
  std::string City;
  std::string CityLocalized;
  std::string CountryCode;
  std::string Category;
  std::string SectionKey;
  bool Shared = false;
  bool Locked = false;
  bool Offline = false;
  bool Connected = false;
  static constexpr auto JsonFields() {
    using json::F;
    constexpr auto E = json::Omit::kEmpty;
    using S = RecentServerOutput;
    return std::make_tuple(F("key", &S::Key), F("nodeId", &S::NodeID), F("name", &S::Name),
                           F("shortName", &S::ShortName, E), F("primaryText", &S::PrimaryText, E),
                           F("city", &S::City, E), F("cityLocalized", &S::CityLocalized, E),
                           F("countryCode", &S::CountryCode), F("category", &S::Category),
                           F("sectionKey", &S::SectionKey), F("shared", &S::Shared), F("locked", &S::Locked),
                           F("offline", &S::Offline), F("connected", &S::Connected));
  }
};

// One remembered server of an account's recent list.
struct RecentServer {
  // Empty for an entry that stands for a country; key() then falls back to the country code.
  std::string NodeID;
  std::string Name;
  std::string CountryCode;
  // NodeID "n7" gives "node:n7", and an empty NodeID with "DE" gives "country:DE". The prefixes
  // keep a node whose ID is "DE" apart from the country. Name plays no part, so a renamed server
  // keeps its key. With both parts empty the result is "country:", shared by all such entries.
  std::string key() const { return NodeID.empty() ? "country:" + CountryCode : "node:" + NodeID; }
  static constexpr auto JsonFields() {
    using json::F;
    constexpr auto E = json::Omit::kEmpty;
    using S = RecentServer;
    // The keys are snake case here, unlike those of the page's records. Renaming one would stop
    // data already written under it from matching.
    return std::make_tuple(F("node_id", &S::NodeID, E), F("name", &S::Name, E), F("country_code", &S::CountryCode));
  }
};

// Shaping of the service's records for display.
std::string normalizeCountryCode(std::string_view text);
std::string tierLabel(access::Category category, const apirecords::GroupedServer& server);
std::string localizedServerName(const std::string& name, const std::map<std::string, std::string>& names);
// Takes the groups as const and returns a new vector, so the caller's records stay unchanged.
std::vector<apirecords::GroupedServer> flattenLegacyGroups(const std::vector<apirecords::GroupedServer>& servers);
bool serverListRetryable(const base::Error& err);
// networkAccess is optional here and in networkAccessOutput, so a caller without an access record
// passes nullopt and need not make one up.
ServerOutput serverOutput(const std::string& sectionKey, bool freeSharedEnabled,
                          const std::optional<apirecords::NetworkAccess>& networkAccess, const apirecords::GroupedServer& server);
NetworkAccessOutput networkAccessOutput(const std::optional<apirecords::NetworkAccess>& na);
// The country code of a server: its own, its display location's, its country.
std::string serverCountryCode(const apirecords::GroupedServer& server);

}  // namespace tavro::desktop
