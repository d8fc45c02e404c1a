// The connect road's staged checks before a requested node's sequence
// (network, remote configuration, session, server snapshot, access) and the
// candidate lists of a connect.
#include <algorithm>

#include "access/policy.h"
#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect_candidates.h"
#include "desktop/connect_failure.h"
#include "desktop/recovery/ladder.h"

namespace tavro::desktop {

namespace {

// Linear scan by access::NodeID; with duplicate ids the first entry wins. The pointer leads into
// the snapshot's own server vector, so it is usable only while that snapshot is held. A null
// snapshot gives null, the same as an unknown id.
const apirecords::GroupedServer* findNode(const ServerSnapshot* snap, const std::string& id) {
  if (!snap) return nullptr;
  for (const auto& s : snap->response.Servers) {
    if (access::NodeID(s) == id) return &s;
  }
  return nullptr;
}

// The snapshot's sections; a snapshot stored without them gets them built.
std::vector<access::Section> sectionsOf(const ServerSnapshot& snapshot, const access::AccessContext& ac) {
  // Returned by value, so callers hold their own copy and iterators into it do not depend on the
  // snapshot.
  if (!snapshot.sections.empty()) return snapshot.sections;
  return access::BuildSections(snapshot.response.Servers, ac, access::SectionTitles{});
}

AppError nodeNotFound(const std::string& id) {
  AppError e;
  e.Kind = "node_not_found";
  e.Message = "node not found";
  e.NodeID = id;
  return e;
}

}  // namespace

// Without the hook the error passes through unchanged, so callers can wrap the outcome either way.
base::Error ConnectRoad::classified(const base::Context& ctx, const base::Error& err) {
  return o_.classifyConnectFailure ? o_.classifyConnectFailure(ctx, err) : err;
}

bool ConnectRoad::recentlyFailed(const std::string& nodeID) { return o_.recentlyFailed && o_.recentlyFailed(nodeID); }

// Runs the checks in a fixed order and ends at the first refusal. The stage variable is set before
// each check, so a recorded failure carries the step that was running. A sandbox refusal comes
// before the first stage and is returned without being recorded.
base::Result<ConnectResultOutput> ConnectRoad::ForNode(const base::Context& ctx, const std::string& rawID) {
  if (base::Error e = o_.sandboxCheck ? o_.sandboxCheck(ctx) : base::Error()) return base::Fail(e);
  std::string stage = "network_check";
  // Captures stage by reference and reads it when called, not when defined. Once the context is
  // done nothing is recorded: a cancelled request is not a preflight failure.
  auto fail = [&](const base::Error& err) -> base::Result<ConnectResultOutput> {
    if (!ctx.Done() && o_.recordPreflightFailure) o_.recordPreflightFailure(stage, err);
    return base::Fail(err);
  };
  if (base::Error e = o_.networkCheck ? o_.networkCheck(ctx) : base::Error()) return fail(wrapError(e));

  // findNode compares ids exactly, so surrounding blanks in the page's input would otherwise end
  // in node_not_found.
  const std::string id(base::TrimSpace(rawID));
  diagnosticLog("connect requested node_id=" + id);

  stage = "config";
  if (base::Error e = o_.configBlocked ? o_.configBlocked() : base::Error()) return fail(e);

  stage = "session";
  if (base::Error e = o_.ensureSession ? o_.ensureSession(ctx) : base::Error()) {
    return fail(wrapError(classified(ctx, e)));
  }

  stage = "servers";
  auto located = Locate(ctx, id);
  if (!located) return fail(located.error());
  // This shared_ptr keeps the snapshot alive for the whole sequence; found points into it, and a
  // refresh elsewhere may replace the stored one meanwhile.
  const std::shared_ptr<const ServerSnapshot> snap = located->snap;
  const apirecords::GroupedServer* found = located->server;

  stage = "authorize";
  if (located->fetchErr) {
    base::Error e = classified(ctx, located->fetchErr);
    if (IsNetworkFailure(e)) return fail(wrapError(e));
  }
  // Locate refreshes the list on a refusal but does not return the refusal itself, so the final
  // verdict is taken here, on the snapshot the sequence will use.
  if (base::Error e = Authorize(*snap, *found)) return fail(e);

  stage = "sequence";
  auto result = Sequence(ctx, *snap, RequestedCandidates(ctx, *snap, *found), false);
  // A failure under a done context is reported as the cancellation: progress goes back to idle and
  // manualResult is not called. A prohibited error is let through as it is, and a success that
  // arrives just as the context ends stays a success.
  if (ctx.Done() && !result && !prohibited(result.error())) {
    resetProgress(ConnectPhase::kIdle);
    return base::Fail(wrapError(ctx.Err()));
  }
  if (o_.manualResult) o_.manualResult(ctx, result ? base::Error() : result.error());
  return result;
}

// The snapshot holding the node: the stored one, refreshed when it lacks the
// node or when it refuses the node (which a newer list may allow).
base::Result<NodeOnSnapshot> ConnectRoad::Locate(const base::Context& ctx, const std::string& id) {
  NodeOnSnapshot at;
  // On success the new snapshot replaces the old one and the fetch error is cleared. On failure
  // at.snap keeps what it held, so a failed refresh does not lose the list already found.
  auto take = [&](bool force) {
    auto r = o_.snapshotForRefresh ? o_.snapshotForRefresh(ctx, force)
                                   : base::Result<std::shared_ptr<const ServerSnapshot>>(base::Fail(
                                         base::Error::New("no server list")));
    if (r) {
      at.snap = *r;
      at.fetchErr = {};
    } else {
      at.fetchErr = r.error();
    }
  };
  take(false);
  if (!at.snap) {
    return base::Fail(wrapError(classified(ctx, at.fetchErr ? at.fetchErr : base::Error::New("no server list"))));
  }
  at.server = findNode(at.snap.get(), id);
  if (!at.server) {
    take(true);
    if (!at.snap) return base::Fail(wrapError(classified(ctx, at.fetchErr)));
    at.server = findNode(at.snap.get(), id);
    if (!at.server) {
      // The node is missing and the refresh failed: the fetch error is returned, because
      // node_not_found may be said only after a fresh list was read.
      if (at.fetchErr) return base::Fail(wrapError(classified(ctx, at.fetchErr)));
      return base::Fail(nodeNotFound(id).AsError());
    }
  } else if (!at.fetchErr && Authorize(*at.snap, *at.server)) {
    // The hook needs no check here: this branch is reached only after take(false) got a snapshot
    // through it. If the forced refresh fails, its error is returned instead of the older list's
    // refusal.
    auto r = o_.snapshotForRefresh(ctx, true);
    if (!r) return base::Fail(wrapError(classified(ctx, r.error())));
    at.snap = *r;
    // The earlier pointer led into the replaced snapshot and must not be used again, so the node
    // is looked up anew; it may also have left the list.
    at.server = findNode(at.snap.get(), id);
    if (!at.server) return base::Fail(nodeNotFound(id).AsError());
  }
  return at;
}

access::AccessContext ConnectRoad::AccessContextOf(const ServerSnapshot& snapshot) {
  access::AccessContext ac;
  ac.FreeSharedNodesEnabled = o_.freeSharedNodesEnabled && o_.freeSharedNodesEnabled();
  ac.NetworkAccess = snapshot.response.NetworkAccess;
  return ac;
}

// Two gates in order: the access verdict for the node, then the traffic gate for the independent
// and legacy categories. An empty error means allowed. Other categories return before the traffic
// gate is asked.
base::Error ConnectRoad::Authorize(const ServerSnapshot& snapshot, const apirecords::GroupedServer& server) {
  const access::Category category = access::CategoryOf(server);
  const auto verdict = access::EvaluateNodeAccess(AccessContextOf(snapshot), server);
  if (!verdict.Allowed) {
    AppError e;
    e.Kind = verdict.Reason == access::VerdictReason::kTrafficExceeded ? "traffic_exceeded" : "access_denied";
    e.Reason = std::string(base::ToWire(verdict.Reason));
    e.UpgradePrompt = verdict.UpgradePrompt;
    e.NodeID = access::NodeID(server);
    e.Message = "connection not allowed: " + std::string(base::ToWire(verdict.Reason));
    return e.AsError();
  }
  if (category != access::Category::kIndependentPro && category != access::Category::kIndependentFree &&
      category != access::Category::kLegacy) {
    return {};
  }
  if (base::Error gate = o_.trafficGate ? o_.trafficGate() : base::Error()) {
    AppError e;
    e.Kind = "traffic_exceeded";
    e.Reason = "traffic_exceeded";
    e.Message = gate.Text();
    return e.AsError();
  }
  return {};
}

// The requested node comes first and is not filtered; up to two more follow from the first section
// that holds it. A WireGuard node is returned alone, and WireGuard nodes are not offered as
// alternatives either.
std::vector<apirecords::GroupedServer> ConnectRoad::SwitchCandidates(const ServerSnapshot& snapshot,
                                                                     const apirecords::GroupedServer& server) {
  std::vector<apirecords::GroupedServer> out{server};
  if (access::IsWireGuardServer(server)) return out;
  const std::string id = access::NodeID(server);
  const auto ac = AccessContextOf(snapshot);
  const auto sections = sectionsOf(snapshot, ac);
  for (const auto& section : sections) {
    const auto& list = section.Servers;
    auto at = std::find_if(list.begin(), list.end(), [&](const auto& s) { return access::NodeID(s) == id; });
    if (at == list.end()) continue;
    const size_t start = static_cast<size_t>(at - list.begin());
    // Walks the section from the node's successor and wraps round, stopping before it is back at
    // the start. In a list of five with the node at index 3 the order is 4, 0, 1, 2; if 4 is
    // locked, the result is the nodes at 3, 0 and 1. A section of one adds nothing.
    for (size_t step = 1; step < list.size() && out.size() < 3; ++step) {
      const auto& s = list[(start + step) % list.size()];
      const std::string sid = access::NodeID(s);
      if (sid == id || s.Locked || access::IsWireGuardServer(s)) continue;
      if (recentlyFailed(sid)) continue;
      if (!access::EvaluateAccess(ac, access::CategoryOf(s), s.Locked).Allowed) continue;
      out.push_back(s);
    }
    // Later sections holding the same node are not searched, even when this one gave no
    // alternative.
    break;
  }
  return out;
}

// A person's connect tries the node's own region; any other caller the
// node's section.
std::vector<apirecords::GroupedServer> ConnectRoad::RequestedCandidates(const base::Context& ctx,
                                                                        const ServerSnapshot& snap,
                                                                        const apirecords::GroupedServer& node) {
  const auto trace = ladderTraceOf(ctx);
  if (!trace || !trace->initial) return SwitchCandidates(snap, node);
  const auto ac = AccessContextOf(snap);
  // Applied to the alternatives alone: the requested node is already first in the list and is
  // tried even if it failed recently.
  auto eligible = [&](const apirecords::GroupedServer& s) {
    if (s.Locked) return false;
    if (recentlyFailed(access::NodeID(s))) return false;
    return access::EvaluateAccess(ac, access::CategoryOf(s), s.Locked).Allowed;
  };
  std::vector<apirecords::GroupedServer> candidates{node};
  // Emptied first so that sources of an earlier list do not mix with this one. The requested node
  // itself gets no entry.
  trace->sources.clear();
  for (auto& c : ladderSameRegionCandidates(sectionsOf(snap, ac), eligible, {}, 2, node)) {
    // The id must be read before the next line moves c.server away.
    trace->sources[access::NodeID(c.server)] = c.source;
    candidates.push_back(std::move(c.server));
  }
  return candidates;
}

}  // namespace tavro::desktop
