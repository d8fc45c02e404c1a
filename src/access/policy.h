// Which servers of the grouped list the account may use and, when not, why;
// the sections of the server list; the quick-connect target; and small
// questions about one grouped server. Pure functions over the API records.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apirecords/records_account.h"
#include "apirecords/records_servers.h"
#include "base/wire_enum.h"

namespace tavro::access {

// Categories of a server. The service's display block names one; a name
// outside the ones below is kUnknown ("unknown"), and no display block (or an
// old one) is kLegacy.
enum class Category {
  kLegacy,
  kDedicated,
  kFreeShared,
  kIndependentPro,
  kIndependentFree,
  kUnknown,
};
inline constexpr base::WireName<Category> kCategoryNames[] = {
    {Category::kLegacy, "legacy"},
    {Category::kDedicated, "dedicated"},
    {Category::kFreeShared, "free_shared"},
    {Category::kIndependentPro, "independent_pro"},
    {Category::kIndependentFree, "independent_free"},
    {Category::kUnknown, "unknown"},
};
constexpr auto WireNames(Category) {
  return std::span(kCategoryNames);
}

// Reasons of a verdict; kNone (written as nothing) for a plain allow.
enum class VerdictReason {
  kNone,
  kFlagDisabled,
  kUnknownCategory,
  kDenied,
  kFairUse,
  kTrafficExceeded,
  kSharedOnly,
  kLocked,
  kUnknownMode,
};
inline constexpr base::WireName<VerdictReason> kVerdictReasonNames[] = {
    {VerdictReason::kNone, ""},
    {VerdictReason::kFlagDisabled, "flag_disabled"},
    {VerdictReason::kUnknownCategory, "unknown_category"},
    {VerdictReason::kDenied, "denied"},
    {VerdictReason::kFairUse, "fair_use"},
    {VerdictReason::kTrafficExceeded, "traffic_exceeded"},
    {VerdictReason::kSharedOnly, "shared_only"},
    {VerdictReason::kLocked, "locked"},
    {VerdictReason::kUnknownMode, "unknown_mode"},
};
constexpr auto WireNames(VerdictReason) {
  return std::span(kVerdictReasonNames);
}

struct AccessContext {
  bool FreeSharedNodesEnabled = false;  // the "free_shared_nodes_enabled" feature flag
  std::optional<apirecords::NetworkAccess> NetworkAccess;
};

struct AccessVerdict {
  bool Allowed = false;
  VerdictReason Reason = VerdictReason::kNone;
  bool UpgradePrompt = false;
  bool operator==(const AccessVerdict&) const = default;
};

Category CategoryOf(const apirecords::GroupedServer& server);
Category CategoryOfDisplay(const std::optional<apirecords::ServerDisplay>& display);

AccessVerdict EvaluateAccess(const AccessContext& ctx, Category category, bool locked);
AccessVerdict EvaluateNodeAccess(const AccessContext& ctx, const apirecords::GroupedServer& server);

// The first available VLESS entry (status not "offline").
std::optional<apirecords::ServerProtocolEntry> PreferredVLESSProtocol(const std::vector<apirecords::ServerProtocolEntry>& entries);
// The preferred VLESS entry, else the first available WireGuard entry.
std::optional<apirecords::ServerProtocolEntry> PreferredProtocol(const std::vector<apirecords::ServerProtocolEntry>& entries);

// The preferred entry's node id (unchanged, also when empty), else the server's id trimmed.
std::string NodeID(const apirecords::GroupedServer& server);
bool IsWireGuardServer(const apirecords::GroupedServer& server);
bool ContainsNode(const std::vector<apirecords::GroupedServer>& servers, std::string_view nodeID);

struct Section {
  std::string Key;
  std::string Title;
  std::vector<apirecords::GroupedServer> Servers;
  bool HasUnlocked = false;
};

// Fallback titles, per section key.
struct SectionTitles {
  std::string Independent;
  std::string FreeShared;
  std::string Legacy;
  std::string Dedicated;
};

std::vector<Section> BuildSections(const std::vector<apirecords::GroupedServer>& servers, const AccessContext& ctx,
                                   const SectionTitles& titles);

struct QuickConnectChoice {
  std::string NodeID;
  bool UseAutoConnect = false;
  int Rule = 0;  // 1 best premium server, 2 service plan, 3 first free shared server, 0 none
  bool operator==(const QuickConnectChoice&) const = default;
};

QuickConnectChoice QuickConnect(const std::vector<apirecords::GroupedServer>& servers, const AccessContext& ctx,
                                const std::optional<apirecords::AutoConnectPlan>& plan);

}  // namespace tavro::access
