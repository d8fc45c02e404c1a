// The alternatives of a connect that a person started: the nodes of the
// requested node's own region, and the trace that carries the connect's
// origin and the reason each alternative was chosen through the run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "access/policy.h"
#include "apirecords/records_servers.h"
#include "base/context.h"

namespace tavro::desktop {

// A server offered as an alternative, with why it was offered: "alternates"
// (the origin names it) or "list_order".
struct RegionCandidate {
  apirecords::GroupedServer server;
  std::string source;
};

// Whether a server may be offered at all (absent: every server may).
using CandidateEligible = std::function<bool(const apirecords::GroupedServer&)>;

// The country of a server for region matching: the first non-empty of the
// display location's country code, its own country code and its country
// name, normalised ("XX" when none is usable).
std::string ladderServerCountry(const apirecords::GroupedServer& server);
// The city: the display location's, else the server's own; trimmed, lower case.
std::string ladderServerCity(const apirecords::GroupedServer& server);
// The first section that holds a server with this node identifier.
const access::Section* ladderSectionOf(const std::vector<access::Section>& sections, const std::string& nodeID);

// At most `limit` servers of the origin's region from the origin's section:
// the origin's alternates first, then servers of its city, then the rest in
// list order; never the origin itself, an excluded or WireGuard node, one of
// another country, or one the eligibility test refuses. None when the origin
// has no section or no known country.
std::vector<RegionCandidate> ladderSameRegionCandidates(const std::vector<access::Section>& sections,
                                                        const CandidateEligible& eligible,
                                                        const std::set<std::string>& excluded, int limit,
                                                        const apirecords::GroupedServer& origin);

// Where a recovery run started: the node (or, for an automatic selection,
// its pool) and what is known of it.
struct LadderOrigin {
  std::string NodeID;
  std::string AutoPool;
  std::string Category;
  std::string CountryCode;
  std::string Endpoint;  // the connection's endpoint fingerprint
};

// The trace of a connect: made for a connect that a person started
// (`initial`), it names the requested node and, for each alternative, why it
// was chosen. `id` names the recovery run that the connect belongs to or
// began (0: none).
struct LadderTrace {
  bool initial = false;
  LadderOrigin origin;
  uint64_t id = 0;
  std::map<std::string, std::string> sources;  // node identifier -> source label

  // The recorded source of a node, else "list_order".
  std::string sourceOf(const std::string& nodeID) const;
};

// Travels in the connect's context; one run reads and fills it on its own task.
inline constexpr base::ContextKey<std::shared_ptr<LadderTrace>> ladderTraceKey{"ladderTrace"};

// The trace the context carries, or none.
std::shared_ptr<LadderTrace> ladderTraceOf(const base::Context& ctx);

}  // namespace tavro::desktop
