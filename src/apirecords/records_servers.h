// Node and server-list records of the control-plane API: the node record a
// tunnel is built from (with its VLESS or WireGuard block), the flat and
// grouped server lists and the service's connection plans.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apirecords/records_account.h"
#include "base/json.h"

namespace tavro::apirecords {

// The VLESS parameters of a node. UUID is the user's credential on the node:
// log String(), never the record's JSON.
struct VLESSConfig {
  std::string UUID;
  std::string Flow;
  std::string Security;
  std::string SNI;
  // WireGuardConfig uses the JSON name "public_key" too. ServerInfo reads this block from the
  // "config" object whatever the protocol, so on a WireGuard node that node's public key lands
  // here.
  std::string PublicKey;
  std::string ShortID;
  std::string Fingerprint;

  // Summary for diagnostics, with the user id redacted.
  std::string String() const;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = VLESSConfig;
    // uuid is the one member without the kEmpty mark, so the shared block of a WireGuard node
    // encodes with an empty uuid.
    return std::make_tuple(json::F("uuid", &T::UUID), json::F("flow", &T::Flow, E),
                           json::F("security", &T::Security, E), json::F("sni", &T::SNI, E),
                           json::F("public_key", &T::PublicKey, E), json::F("short_id", &T::ShortID, E),
                           json::F("fingerprint", &T::Fingerprint, E));
  }
};

// The WireGuard parameters of a node: the separate fields or one complete
// wg-quick text. Keys are credentials: String() is the only printed form.
struct WireGuardConfig {
  std::string PrivateKey;
  std::string Address;
  // String() prefers this over Address when it is not blank: with " " here and "a" in Address it
  // prints "a".
  std::string AddressCIDR;
  // As secret as PrivateKey; String() does not mention it at all.
  std::string PresharedKey;
  std::string PublicKey;
  std::string DNS;
  std::string AllowedIPs;
  // 0 covers both a missing member and a literal 0, since a plain integer has no unset state. The
  // same goes for PersistentKeepalive, where WireGuard itself takes 0 as off.
  int64_t MTU = 0;
  int64_t PersistentKeepalive = 0;
  std::string Endpoint;
  // A wg-quick text normally contains the private key, so treat the whole text as a secret. The
  // record does not split it into the other fields or check that the two forms agree.
  std::string WGQuick;

  // "WireGuardConfig{endpoint=..., address=..., private_key=<redacted>}".
  std::string String() const;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = WireGuardConfig;
    // private_key and public_key lack the kEmpty mark, so a record holding only wg_quick still
    // encodes both as empty texts.
    return std::make_tuple(json::F("private_key", &T::PrivateKey), json::F("address", &T::Address, E),
                           json::F("address_cidr", &T::AddressCIDR, E), json::F("preshared_key", &T::PresharedKey, E),
                           json::F("public_key", &T::PublicKey), json::F("dns", &T::DNS, E),
                           json::F("allowed_ips", &T::AllowedIPs, E), json::F("mtu", &T::MTU, E),
                           json::F("persistent_keepalive", &T::PersistentKeepalive, E),
                           json::F("endpoint", &T::Endpoint, E), json::F("wg_quick", &T::WGQuick, E));
  }
};

// The first text that is not blank after trimming, trimmed; else "".
std::string firstNonEmptyString(std::initializer_list<std::string_view> texts);

// Quality figures of a node or location. They all start at 0, so inside the block a zero latency
// looks the same as a missing one; only the optional around the block, in ServerInfo and
// GroupedServer, shows whether the block came at all.
struct ServerQuality {
  int64_t LatencyMs = 0;
  double Load = 0;
  double Score = 0;
  double UptimePercent = 0;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ServerQuality;
    return std::make_tuple(json::F("latency_ms", &T::LatencyMs, E), json::F("load", &T::Load, E),
                           json::F("score", &T::Score, E), json::F("uptime_percent", &T::UptimePercent, E));
  }
};

// Name parts for display, stored as received: ShortName and FullName are not built from Prefix and
// Index, and an Index of 0 may also mean that none was given.
struct ServerNaming {
  std::string Prefix;
  int64_t Index = 0;
  std::string IndexKind;
  std::string ShortName;
  std::string FullName;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ServerNaming;
    return std::make_tuple(json::F("prefix", &T::Prefix, E), json::F("index", &T::Index, E),
                           json::F("index_kind", &T::IndexKind, E), json::F("short_name", &T::ShortName, E),
                           json::F("full_name", &T::FullName, E));
  }
};

// Location texts for display. No field falls back to another, so a reader that wants City when
// CityLocalized is blank has to choose itself, for example with
// firstNonEmptyString({CityLocalized, City}).
struct ServerLocation {
  std::string CountryCode;
  std::string CountryName;
  std::string City;
  std::string CityLocalized;
  std::string PrimaryText;
  std::string SecondaryText;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ServerLocation;
    return std::make_tuple(json::F("country_code", &T::CountryCode, E), json::F("country_name", &T::CountryName, E),
                           json::F("city", &T::City, E), json::F("city_localized", &T::CityLocalized, E),
                           json::F("primary_text", &T::PrimaryText, E),
                           json::F("secondary_text", &T::SecondaryText, E));
  }
};

struct ServerReliability {
  // A received false also makes the optional test true; use value_or(false) to get the flag
  // itself.
  std::optional<bool> NoticeRequired;
  std::string NoticeCode;
  std::string Title;
  std::string Message;
  std::string Level;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ServerReliability;
    return std::make_tuple(json::F("notice_required", &T::NoticeRequired, E), json::F("notice_code", &T::NoticeCode, E),
                           json::F("title", &T::Title, E), json::F("message", &T::Message, E),
                           json::F("level", &T::Level, E));
  }
};

// How the interface shows a node or location.
struct ServerDisplay {
  // Stored but not acted on: no version is rejected or converted here, and 0 may mean that none
  // was given.
  int64_t SchemaVersion = 0;
  std::string Category;
  std::string Infrastructure;
  std::string AccessLevel;
  std::string SectionKey;
  std::string SectionTitle;
  // The three nested blocks are optional one by one, so each needs its own test even when the
  // display block is present. Their types stand above this one because std::optional needs a
  // complete type.
  std::optional<ServerNaming> Naming;
  std::optional<ServerLocation> Location;
  std::optional<ServerReliability> Reliability;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ServerDisplay;
    return std::make_tuple(json::F("schema_version", &T::SchemaVersion, E), json::F("category", &T::Category, E),
                           json::F("infrastructure", &T::Infrastructure, E),
                           json::F("access_level", &T::AccessLevel, E), json::F("section_key", &T::SectionKey, E),
                           json::F("section_title", &T::SectionTitle, E), json::F("naming", &T::Naming, E),
                           json::F("location", &T::Location, E), json::F("reliability", &T::Reliability, E));
  }
};

// Wraps a single flag, which gives two levels of absence: ServerInfo may have no Capabilities, or
// have them with FullRouting unset. Check both before reading the flag.
struct ServerCapabilities {
  std::optional<bool> FullRouting;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("full_routing", &ServerCapabilities::FullRouting, json::Omit::kEmpty));
  }
};

// One node, as the node-configuration endpoint and the server lists return
// it. A WireGuard node's "config" object fills both Config (the members the
// VLESS block shares) and WireGuard; WireGuard is never encoded, so encoding
// and decoding again leaves a WireGuard block with only the public key.
struct ServerInfo {
  std::string ID;
  std::string Name;
  std::map<std::string, std::string> NameI18n;
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string Host;
  // A 64-bit number without a range check. Test it for 1 to 65535 before narrowing: 70000 is
  // stored as it is, and a cast to uint16_t would turn it into 4464.
  int64_t Port = 0;
  // Decides whether FromJson fills WireGuard. It is kept as received, so ask IsWireGuard() instead
  // of comparing directly: " WireGuard " counts as a match there.
  std::string Protocol;
  std::string Status;
  int64_t Tier = 0;
  // A missing member reads as false, that is, as not locked.
  bool Locked = false;
  std::optional<ServerQuality> Quality;
  // Held by value and so present for each protocol; having it does not mean that the node speaks
  // VLESS. String() prints it for WireGuard nodes too, ahead of their own block.
  VLESSConfig Config;
  std::optional<ServerDisplay> Display;
  std::optional<ServerCapabilities> Capabilities;
  // Set by FromJson when the protocol is WireGuard and a config was given. Changing Protocol later
  // neither fills nor clears it.
  std::optional<WireGuardConfig> WireGuard;  // never encoded

  // Protocol, trimmed, equals "wireguard" ignoring letter case.
  bool IsWireGuard() const;
  // Summary for diagnostics: node identity and redacted credentials.
  std::string String() const;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ServerInfo;
    // WireGuard must stay out of this list: ToJson encodes what is listed, so an entry for it
    // would write the private key into the JSON.
    return std::make_tuple(json::F("id", &T::ID), json::F("name", &T::Name), json::F("name_i18n", &T::NameI18n, E),
                           json::F("country", &T::Country, E), json::F("country_code", &T::CountryCode, E),
                           json::F("city", &T::City, E), json::F("host", &T::Host), json::F("port", &T::Port),
                           json::F("protocol", &T::Protocol), json::F("status", &T::Status, E),
                           json::F("tier", &T::Tier, E), json::F("locked", &T::Locked, E),
                           json::F("quality", &T::Quality, E), json::F("config", &T::Config),
                           json::F("display", &T::Display, E), json::F("capabilities", &T::Capabilities, E));
  }
  // Writes straight into out, so a failure can leave it partly overwritten, unlike
  // AppConfigResponse::FromJson, which replaces its target only on success. Discard the record on
  // error.
  static base::Error FromJson(const json::Value& v, ServerInfo& out);
  // A WireGuard node with public key "k" encodes as a config with that key and an empty uuid.
  // Decoding this again sets WireGuard with PublicKey "k" but no PrivateKey, so a set optional
  // does not prove that a tunnel can be built from it.
  json::Value ToJson() const;
};

// The flat server list.
struct ServersResponse {
  std::vector<ServerInfo> Servers;
  std::optional<apirecords::NetworkAccess> NetworkAccess;

  static constexpr auto JsonFields() {
    using T = ServersResponse;
    // servers has no kEmpty mark, so a list without nodes still encodes the member.
    return std::make_tuple(json::F("servers", &T::Servers),
                           json::F("network_access", &T::NetworkAccess, json::Omit::kEmpty));
  }
};

// One protocol offered at a location.
struct ServerProtocolEntry {
  std::string Protocol;
  std::string NodeID;
  int64_t Port = 0;
  std::string Status;
  // Holds the VLESS form only. There is no second reading as in ServerInfo, so of a WireGuard
  // config just the shared members are kept.
  std::optional<VLESSConfig> Config;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ServerProtocolEntry;
    return std::make_tuple(json::F("protocol", &T::Protocol), json::F("node_id", &T::NodeID), json::F("port", &T::Port),
                           json::F("status", &T::Status, E), json::F("config", &T::Config, E));
  }
};

// One location of the grouped list.
struct GroupedServer {
  // Marked kEmpty here, unlike the ID of ServerInfo, so be ready for a location without one before
  // using it as a key.
  std::string ID;
  std::string Name;
  std::map<std::string, std::string> NameI18n;
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string Host;
  int64_t Tier = 0;
  std::string Status;
  bool Locked = false;
  // Not tied to Locked: the record accepts a reason on an unlocked location and a locked one
  // without a reason.
  std::string LockedReason;
  std::optional<ServerQuality> Quality;
  bool Recommended = false;
  // Protocols holds short entries and Servers full node records, which can carry a WireGuard
  // block. Either list may be empty, and nothing in the record keeps the two in step.
  std::vector<ServerProtocolEntry> Protocols;
  std::vector<ServerInfo> Servers;
  std::optional<ServerDisplay> Display;
  std::vector<std::string> Alternates;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = GroupedServer;
    return std::make_tuple(json::F("id", &T::ID, E), json::F("name", &T::Name), json::F("name_i18n", &T::NameI18n, E),
                           json::F("country", &T::Country, E), json::F("country_code", &T::CountryCode, E),
                           json::F("city", &T::City, E), json::F("host", &T::Host, E), json::F("tier", &T::Tier, E),
                           json::F("status", &T::Status, E), json::F("locked", &T::Locked, E),
                           json::F("locked_reason", &T::LockedReason, E), json::F("quality", &T::Quality, E),
                           json::F("recommended", &T::Recommended, E), json::F("protocols", &T::Protocols, E),
                           json::F("servers", &T::Servers, E), json::F("display", &T::Display, E),
                           json::F("alternates", &T::Alternates, E));
  }
};

struct AutoConnectCandidate {
  std::string NodeID;
  std::string ServerID;
  std::string CountryCode;
  std::string Category;
  // Carried as data only: the record does not sort Candidates by it, so do not assume that the
  // vector is already in this order.
  int64_t Order = 0;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = AutoConnectCandidate;
    return std::make_tuple(json::F("node_id", &T::NodeID, E), json::F("server_id", &T::ServerID, E),
                           json::F("country_code", &T::CountryCode, E), json::F("category", &T::Category, E),
                           json::F("order", &T::Order, E));
  }
};

// The service's plan for connecting without a chosen node (milliseconds).
struct AutoConnectPlan {
  int64_t SchemaVersion = 0;
  std::vector<AutoConnectCandidate> Candidates;
  // 0 may mean that no budget was given; used unchecked as a deadline it would expire at once.
  int64_t BudgetMs = 0;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = AutoConnectPlan;
    return std::make_tuple(json::F("schema_version", &T::SchemaVersion, E), json::F("candidates", &T::Candidates, E),
                           json::F("budget_ms", &T::BudgetMs, E));
  }
};

// The address at which a candidate can be probed. Port is an unchecked number, as in ServerInfo.
struct AutoSelectProbe {
  std::string Host;
  int64_t Port = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("host", &AutoSelectProbe::Host), json::F("port", &AutoSelectProbe::Port));
  }
};

struct AutoSelectCandidate {
  std::string NodeID;
  std::string ServerID;
  std::string CountryCode;
  std::string DisplayName;
  // Empty for a candidate that names no probe address. Test it first, since dereferencing an empty
  // optional is undefined behaviour.
  std::optional<AutoSelectProbe> Probe;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = AutoSelectCandidate;
    return std::make_tuple(json::F("node_id", &T::NodeID), json::F("server_id", &T::ServerID),
                           json::F("country_code", &T::CountryCode, E), json::F("display_name", &T::DisplayName),
                           json::F("probe", &T::Probe, E));
  }
};

// Sits by value in AutoSelectPlan, so a missing "parallel_probe" looks the same as one with a
// count and timeout of 0. Check for 0 before dividing by the count or waiting on the timeout.
struct AutoSelectParallelProbe {
  int64_t Count = 0;
  int64_t TimeoutMs = 0;

  static constexpr auto JsonFields() {
    using T = AutoSelectParallelProbe;
    return std::make_tuple(json::F("count", &T::Count), json::F("timeout_ms", &T::TimeoutMs));
  }
};

// The service's plan for automatic selection over a pool (milliseconds).
struct AutoSelectPlan {
  int64_t SchemaVersion = 0;
  std::string Pool;
  // The time limits are stored without being checked against each other: a total of 5000 with 8000
  // per attempt is accepted, so cap each attempt by the time that is left.
  int64_t TotalBudgetMs = 0;
  int64_t SoftNoticeMs = 0;
  int64_t PerAttemptTimeoutMs = 0;
  int64_t MinRemainingToStartMs = 0;
  AutoSelectParallelProbe ParallelProbe;
  std::vector<AutoSelectCandidate> Candidates;

  static constexpr auto JsonFields() {
    using T = AutoSelectPlan;
    // No member has the kEmpty mark, so a default plan encodes with its zeros and its empty list.
    // AutoConnectPlan marks all of its members instead.
    return std::make_tuple(json::F("schema_version", &T::SchemaVersion), json::F("pool", &T::Pool),
                           json::F("total_budget_ms", &T::TotalBudgetMs), json::F("soft_notice_ms", &T::SoftNoticeMs),
                           json::F("per_attempt_timeout_ms", &T::PerAttemptTimeoutMs),
                           json::F("min_remaining_to_start_ms", &T::MinRemainingToStartMs),
                           json::F("parallel_probe", &T::ParallelProbe), json::F("candidates", &T::Candidates));
  }
};

// The grouped server list with the service's connection plans.
struct GroupedServersResponse {
  std::vector<GroupedServer> Servers;
  std::optional<apirecords::NetworkAccess> NetworkAccess;
  // AutoConnect and AutoSelect are independent: neither, one or both may be set, and the record
  // gives no preference between them.
  std::optional<AutoConnectPlan> AutoConnect;
  std::optional<AutoSelectPlan> AutoSelect;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = GroupedServersResponse;
    return std::make_tuple(json::F("servers", &T::Servers), json::F("network_access", &T::NetworkAccess, E),
                           json::F("auto_connect", &T::AutoConnect, E), json::F("auto_select", &T::AutoSelect, E));
  }
};

}  // namespace tavro::apirecords
