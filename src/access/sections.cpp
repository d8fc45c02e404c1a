/*
 * Groups the servers that can be connected to into ordered sections, and chooses the node for
 * quick connect. Both paths take the category from CategoryOf and the verdict from EvaluateAccess,
 * so list and choice follow the same access rules. BuildSections keeps locked servers and only
 * records whether a section has a usable one, while QuickConnect passes over locked ones. The
 * order of the input matters to both, as it settles ties.
 */
#include <algorithm>

#include "access/policy.h"
#include "base/strings.h"

namespace tavro::access {
namespace {

using base::TrimSpace;

// The section of servers without a display block of their own.
constexpr const char* kLegacySection = "legacy";

// The section a server is listed in.
struct SectionName {
  std::string key;
  std::string title;  // the server's own, else the key's fallback
};

// Only the three keys below are honoured, and they are case-sensitive. A server with any other key
// goes to the legacy section and its own title is dropped too: key "promo" with title "Promo" is
// listed under titles.Legacy.
SectionName sectionNameOf(const apirecords::GroupedServer& server, const SectionTitles& titles) {
  const auto& d = server.Display;
  if (d && d->SchemaVersion == 1) {
    const std::string key(TrimSpace(d->SectionKey));
    const std::string* fallback = nullptr;
    if (key == "independent_nodes") fallback = &titles.Independent;
    if (key == "free_shared_nodes") fallback = &titles.FreeShared;
    if (key == "dedicated_nodes") fallback = &titles.Dedicated;
    if (fallback) {
      std::string title(TrimSpace(d->SectionTitle));
      return {key, title.empty() ? *fallback : title};
    }
  }
  return {kLegacySection, titles.Legacy};
}

int sectionRank(const std::string& key) {
  if (key == "dedicated_nodes") return -1;
  // Independent and legacy share a rank, so whichever was seen first stays first.
  if (key == "independent_nodes" || key == kLegacySection) return 0;
  if (key == "free_shared_nodes") return 1;
  return 2;
}

void orderSections(std::vector<Section>& sections) {
  // The sort must be stable to keep first-seen order within a rank. Sections met as legacy, free
  // shared, independent, dedicated come out as dedicated, legacy, independent, free shared.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return sectionRank(a.Key) < sectionRank(b.Key); });
}

bool connectable(const apirecords::GroupedServer& s) {
  // Sub-servers are enough, even when the server has no available protocol entry of its own.
  return !s.Servers.empty() || PreferredProtocol(s.Protocols);
}

int64_t latencyOf(const apirecords::GroupedServer& s) {
  // QuickConnect reads 0 as "not measured", not as the fastest.
  return s.Quality ? s.Quality->LatencyMs : 0;
}

bool planUsable(const std::optional<apirecords::AutoConnectPlan>& plan, const AccessContext& ctx) {
  if (!plan || !ctx.FreeSharedNodesEnabled || plan->Candidates.empty()) return false;
  // Only the first candidate is checked because QuickConnect uses no other.
  if (TrimSpace(plan->Candidates.front().NodeID).empty()) return false;
  if (plan->SchemaVersion != 0 && plan->SchemaVersion != 1) return false;
  const auto& a = ctx.NetworkAccess;
  // A missing access record or an absent flag makes the plan unusable; consent must be explicit.
  if (!a || !a->SharedNodesAllowed.has_value() || !*a->SharedNodesAllowed) return false;
  const std::string mode = base::ToLower(TrimSpace(a->Mode));
  return mode == "full" || mode == "shared_only";
}

}  // namespace

std::vector<Section> BuildSections(const std::vector<apirecords::GroupedServer>& servers, const AccessContext& ctx,
                                   const SectionTitles& titles) {
  std::vector<Section> sections;
  for (const auto& server : servers) {
    if (!connectable(server)) continue;
    const Category category = CategoryOf(server);
    // With the feature flag off these servers are left out entirely instead of being listed as
    // denied.
    if (category == Category::kFreeShared && !ctx.FreeSharedNodesEnabled) continue;
    const SectionName name = sectionNameOf(server, titles);
    auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.Key == name.key; });
    if (it == sections.end()) {
      sections.push_back(Section{name.key, name.title, {}, false});
      // push_back may move the elements and invalidate the old iterator, so it is taken anew.
      it = sections.end() - 1;
    }
    // The first non-empty title wins; later servers of the section cannot change it.
    if (it->Title.empty() && !name.title.empty()) it->Title = name.title;
    it->Servers.push_back(server);
    if (!server.Locked && EvaluateAccess(ctx, category, false).Allowed) it->HasUnlocked = true;
  }
  orderSections(sections);
  return sections;
}

QuickConnectChoice QuickConnect(const std::vector<apirecords::GroupedServer>& servers, const AccessContext& ctx,
                                const std::optional<apirecords::AutoConnectPlan>& plan) {
  // Rule 1: the best premium server.
  const apirecords::GroupedServer* best = nullptr;
  for (const auto& s : servers) {
    const Category category = CategoryOf(s);
    if (category != Category::kIndependentPro && category != Category::kIndependentFree &&
        category != Category::kLegacy) {
      continue;
    }
    // A WireGuard server is never a quick-connect target, here or in rule 3.
    if (s.Locked || !connectable(s) || IsWireGuardServer(s)) continue;
    if (!EvaluateAccess(ctx, category, false).Allowed) continue;
    if (!best) {
      best = &s;
      continue;
    }
    const int64_t lat = latencyOf(s);
    const int64_t bestLat = latencyOf(*best);
    // A recommendation outweighs latency: a recommended server at 200 ms replaces another at 20
    // ms. Between equals the lower measured latency wins, and a tie keeps the earlier server:
    // latencies 0, 80, 50, 50 end at the third.
    if (s.Recommended && !best->Recommended) {
      best = &s;
    } else if (s.Recommended == best->Recommended && lat > 0 && (bestLat == 0 || bestLat > lat)) {
      best = &s;
    }
  }
  if (best) return {NodeID(*best), false, 1};

  // Rule 2: the service's plan.
  if (planUsable(plan, ctx)) return {plan->Candidates.front().NodeID, true, 2};

  // Rule 3: the first free shared server.
  for (const auto& s : servers) {
    if (CategoryOf(s) != Category::kFreeShared || s.Locked || !connectable(s) || IsWireGuardServer(s)) continue;
    if (!EvaluateAccess(ctx, Category::kFreeShared, false).Allowed) continue;
    return {NodeID(s), false, 3};
  }
  // Nothing fits: the node id is empty and Rule is 0.
  return {};
}

}  // namespace tavro::access
