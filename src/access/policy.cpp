/*
 * Turns a server's display block and lock flag, together with the account's access record, into a
 * verdict with a reason, and picks the protocol entry and node id that stand for a grouped server.
 * EvaluateNodeAccess takes the category from CategoryOf, passes it to EvaluateAccess and may then
 * put the server's own fair-use lock in place of a denial's reason. Categories, modes, reasons,
 * protocols and statuses are compared trimmed and without regard to case, while node ids keep
 * their case. Nothing is stored between calls.
 */
#include "access/policy.h"

#include "base/strings.h"

namespace tavro::access {
namespace {

using base::EqualFold;
using base::TrimSpace;

bool isFairUse(const std::optional<apirecords::NetworkAccess>& access) {
  return access && EqualFold(TrimSpace(access->Reason), "fair_use");
}

// Any other reason text, and also a missing record, becomes the general kDenied.
VerdictReason deniedReason(const std::optional<apirecords::NetworkAccess>& access) {
  if (isFairUse(access)) return VerdictReason::kFairUse;
  if (access && EqualFold(TrimSpace(access->Reason), "traffic_exceeded")) return VerdictReason::kTrafficExceeded;
  return VerdictReason::kDenied;
}

AccessVerdict allow() {
  return {true, VerdictReason::kNone, false};
}
AccessVerdict deny(VerdictReason reason) {
  return {false, reason, false};
}

// An absent flag is neither true nor false: isTrue and isFalse both answer false for it. So it
// fails a check that needs consent, but does not trigger one that needs an explicit refusal.
bool isTrue(const std::optional<bool>& b) {
  return b.has_value() && *b;
}
bool isFalse(const std::optional<bool>& b) {
  return b.has_value() && !*b;
}

// An entry of the given protocol that is not offline (an empty status counts as available).
std::optional<apirecords::ServerProtocolEntry> firstAvailable(const std::vector<apirecords::ServerProtocolEntry>& entries,
                                                       std::string_view protocol) {
  for (const auto& e : entries) {
    if (EqualFold(TrimSpace(e.Protocol), protocol) && !EqualFold(TrimSpace(e.Status), "offline")) return e;
  }
  return std::nullopt;
}

}  // namespace

Category CategoryOfDisplay(const std::optional<apirecords::ServerDisplay>& display) {
  // A block with another schema version counts as no block at all; its category text is not read.
  if (!display || display->SchemaVersion != 1) return Category::kLegacy;
  const std::string c = base::ToLower(TrimSpace(display->Category));
  if (c.empty()) return Category::kLegacy;
  // "legacy" and "unknown" are no names a display block gives.
  for (Category known : {Category::kDedicated, Category::kFreeShared, Category::kIndependentPro,
                         Category::kIndependentFree}) {
    if (c == base::ToWire(known)) return known;
  }
  return Category::kUnknown;
}

Category CategoryOf(const apirecords::GroupedServer& server) {
  return CategoryOfDisplay(server.Display);
}

// The order of the checks decides which reason is reported. Example: mode "full", unlocked, with
// the allowance flags absent: an independent_pro server is allowed, since only an explicit false
// refuses it, but a free_shared one is denied, since it needs an explicit true.
AccessVerdict EvaluateAccess(const AccessContext& ctx, Category category, bool locked) {
  const bool freeShared = category == Category::kFreeShared;
  if (freeShared && !ctx.FreeSharedNodesEnabled) return deny(VerdictReason::kFlagDisabled);
  if (category == Category::kUnknown) return deny(VerdictReason::kUnknownCategory);

  const auto& access = ctx.NetworkAccess;
  if (!access) {
    // Without an access record free shared servers stay closed, while for the others the lock
    // alone decides.
    if (freeShared) return deny(VerdictReason::kDenied);
    return locked ? deny(VerdictReason::kLocked) : allow();
  }
  // An explicit false beats whatever the mode says; an absent value goes on to the mode.
  if (isFalse(access->Allowed)) return deny(deniedReason(access));
  const std::string mode = base::ToLower(TrimSpace(access->Mode));
  if (mode == "denied") return deny(deniedReason(access));
  if (mode == "shared_only") {
    if (freeShared) {
      if (isTrue(access->SharedNodesAllowed)) {
        // An allowed verdict can carry a reason, so callers must test Allowed and not compare
        // Reason with kNone. No other branch can set the upgrade prompt.
        return {true, VerdictReason::kSharedOnly, isTrue(access->UpgradePromptRequired)};
      }
      return deny(VerdictReason::kDenied);
    }
    return deny(isFairUse(access) ? VerdictReason::kFairUse : VerdictReason::kSharedOnly);
  }
  if (mode == "full") {
    if (freeShared) return isTrue(access->SharedNodesAllowed) ? allow() : deny(VerdictReason::kDenied);
    if (locked) return deny(isFairUse(access) ? VerdictReason::kFairUse : VerdictReason::kLocked);
    if (isFalse(access->IndependentNodesAllowed)) return deny(deniedReason(access));
    return allow();
  }
  // Any other mode, also an empty one.
  if (freeShared) return deny(VerdictReason::kUnknownMode);
  if (locked) return deny(VerdictReason::kLocked);
  // An unrecognised mode needs Allowed to be explicitly true, whereas "full" is content when it is
  // not false.
  return isTrue(access->Allowed) ? allow() : deny(VerdictReason::kUnknownMode);
}

AccessVerdict EvaluateNodeAccess(const AccessContext& ctx, const apirecords::GroupedServer& server) {
  const Category category = CategoryOf(server);
  AccessVerdict v = EvaluateAccess(ctx, category, server.Locked);
  // Only the reason of a denial changes here; an allowed server stays allowed. Example: a locked
  // legacy server without an access record gives kLocked, and a LockedReason of "fair_use" turns
  // that into kFairUse.
  if (!v.Allowed && category != Category::kFreeShared && EqualFold(TrimSpace(server.LockedReason), "fair_use")) {
    return deny(VerdictReason::kFairUse);
  }
  return v;
}

std::optional<apirecords::ServerProtocolEntry> PreferredVLESSProtocol(const std::vector<apirecords::ServerProtocolEntry>& entries) {
  return firstAvailable(entries, "vless");
}

std::optional<apirecords::ServerProtocolEntry> PreferredProtocol(const std::vector<apirecords::ServerProtocolEntry>& entries) {
  // VLESS wins wherever it stands in the list: wireguard followed by vless gives the vless entry,
  // unless that one is offline.
  if (auto e = PreferredVLESSProtocol(entries)) return e;
  return firstAvailable(entries, "wireguard");
}

std::string NodeID(const apirecords::GroupedServer& server) {
  if (auto e = PreferredProtocol(server.Protocols)) return e->NodeID;
  return std::string(TrimSpace(server.ID));
}

bool IsWireGuardServer(const apirecords::GroupedServer& server) {
  // A server with sub-servers never counts as WireGuard, whatever its own protocol entries say.
  if (!server.Servers.empty()) return false;
  auto e = PreferredProtocol(server.Protocols);
  return e && EqualFold(TrimSpace(e->Protocol), "wireguard");
}

bool ContainsNode(const std::vector<apirecords::GroupedServer>& servers, std::string_view nodeID) {
  const std::string_view id = TrimSpace(nodeID);
  // A blank id would otherwise match a server whose preferred entry has an empty node id.
  if (id.empty()) return false;
  for (const auto& s : servers) {
    if (NodeID(s) == id) return true;
    for (const auto& sub : s.Servers) {
      if (sub.ID == id) return true;
    }
  }
  return false;
}

}  // namespace tavro::access
