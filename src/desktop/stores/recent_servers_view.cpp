// The recent servers as the page shows them and the recent connect's choice:
// each entry resolved against the current server list.
#include "access/policy.h"
#include "base/wire_enum.h"
#include "desktop/app_error.h"
#include "desktop/stores/recent_servers.h"

namespace tavro::desktop {

namespace {

// Resolves remembered servers against a server snapshot, either to fill the page's list or to pick
// the node to connect to. An entry with a node ID matches that node alone; one without an ID
// stands for a country and takes the first unlocked free shared server there that access allows.
// Output and Connect note the session generation first and compare it again later, so an account
// switch in between discards the result. Pointers to servers lead into the snapshot, which the
// caller has to keep alive while using them.
const apirecords::GroupedServer* resolveRecent(const ServerSnapshot* snap, const RecentServer& entry) {
  if (!snap) return nullptr;
  for (const auto& s : snap->response.Servers) {
    if (!entry.NodeID.empty()) {
      if (access::NodeID(s) == entry.NodeID) return &s;
      // An entry with an ID does not fall through to the country match: if its node has left the
      // list, the result is null even when other servers of that country remain.
      continue;
    }
    // For a country entry "JP" with a locked JP server listed ahead of an open one, the locked one
    // is skipped and the second is returned.
    if (access::CategoryOf(s) != access::Category::kFreeShared || s.Locked) continue;
    if (!access::EvaluateAccess(snap->access, access::Category::kFreeShared, false).Allowed) continue;
    if (serverCountryCode(s) == entry.CountryCode) return &s;
  }
  return nullptr;
}

std::string sectionKeyFor(const ServerSnapshot& snap, const apirecords::GroupedServer& server) {
  const std::string id = access::NodeID(server);
  for (const auto& sec : snap.sections) {
    for (const auto& s : sec.Servers) {
      if (access::NodeID(s) == id) return sec.Key;
    }
  }
  return "";
}

base::Error appError(const std::string& kind, const std::string& message, const std::string& nodeID = "") {
  AppError e;
  e.Kind = kind;
  e.Message = message;
  e.NodeID = nodeID;
  return e.AsError();
}

base::Error nodeGone(const std::string& nodeID = "") { return appError("node_not_found", "节点已下线", nodeID); }

base::Error accountMoved() { return appError("cancelled", "account changed"); }

}  // namespace

std::string RecentServers::userID() const { return opts_.userID ? opts_.userID() : std::string(); }

base::Error RecentServers::wrap(const base::Error& err) const { return opts_.wrapError ? opts_.wrapError(err) : err; }

void RecentServers::RecordServer(const base::Context& ctx, uint64_t generation, const apirecords::GroupedServer& server) {
  RecentServer entry;
  entry.CountryCode = serverCountryCode(server);
  // A free shared server is stored without ID or name, so two of them in one country give the same
  // entry and Record keeps just one.
  if (access::CategoryOf(server) != access::Category::kFreeShared) {
    entry.NodeID = access::NodeID(server);
    entry.Name = localizedServerName(server.Name, server.NameI18n);
  }
  Record(entry, [&]() -> std::string {
    // Evaluated by Record under its lock. An ended context, a changed generation or a missing hook
    // gives the empty owner, and nothing is recorded.
    if (ctx.Done() || !opts_.generation || opts_.generation() != generation || !opts_.signedInAccount) return "";
    return opts_.signedInAccount();
  });
}

base::Error RecentServers::ClearCurrent() {
  return Clear([this] { return userID(); });
}

RecentServerOutput RecentServers::outputOf(const RecentServer& entry, const ServerSnapshot* snap,
                                           const std::optional<ActiveConnection>& active) const {
  RecentServerOutput o;
  o.Key = entry.key();
  o.NodeID = entry.NodeID;
  o.Shared = entry.NodeID.empty();
  o.Name = o.Shared ? entry.CountryCode : entry.Name;
  o.CountryCode = entry.CountryCode;
  // Holds until the entry resolves. An unresolved one still reaches the page with its stored name
  // and country.
  o.Offline = true;
  if (o.Shared) {
    o.Category = base::ToWire(access::Category::kFreeShared);
    o.SectionKey = "free_shared_nodes";
  }
  const apirecords::GroupedServer* server = resolveRecent(snap, entry);
  if (!server) return o;
  const ServerOutput so =
      serverOutput(sectionKeyFor(*snap, *server), snap->access.FreeSharedNodesEnabled, snap->access.NetworkAccess, *server);
  if (!o.Shared) o.Name = so.Name;  // a country entry keeps its country code
  o.ShortName = so.ShortName;
  o.PrimaryText = so.PrimaryText;
  o.City = so.City;
  o.CityLocalized = so.CityLocalized;
  o.Category = so.Category;
  o.SectionKey = so.SectionKey;
  // resolveRecent finds a node by ID without checking access, so a denied node shows up here as
  // locked rather than offline.
  o.Locked = so.Locked || !so.Access.Allowed;
  o.Offline = false;
  if (active) {
    // A country entry counts as connected through whichever free shared node of that country is in
    // use, even if resolveRecent picked another one.
    o.Connected = active->NodeID == so.ID || (o.Shared && active->Category == base::ToWire(access::Category::kFreeShared) &&
                                              active->CountryCode == entry.CountryCode);
  }
  return o;
}

std::vector<RecentServerOutput> RecentServers::Output() {
  if (!opts_.generation || !opts_.signedInAccount) return {};
  // Noted before the list is read, so that a switch during the reads or the resolving is caught by
  // Holds below.
  const uint64_t generation = opts_.generation();
  const std::string account = opts_.signedInAccount();
  if (account.empty()) return {};
  const std::vector<RecentServer> list = ListFor(account);
  const auto snap = opts_.published ? opts_.published() : nullptr;
  const auto active = opts_.activeConnection ? opts_.activeConnection() : std::nullopt;
  std::vector<RecentServerOutput> out;
  for (const auto& entry : list) out.push_back(outputOf(entry, snap.get(), active));
  const bool current = Holds([&](const std::string& followed) {
    return opts_.generation() == generation && opts_.signedInAccount() == account && followed == account;
  });
  if (!current) return {};
  return out;
}

base::Result<std::shared_ptr<const ServerSnapshot>> RecentServers::snapshotFor(const base::Context& ctx,
                                                                               const RecentServerMatch& match,
                                                                               uint64_t generation,
                                                                               const apirecords::GroupedServer** server) {
  // The first request is not forced, and if it fails the published list can serve instead. Only an
  // entry missing there costs a forced fetch.
  auto snap = opts_.snapshot(ctx, false);
  std::shared_ptr<const ServerSnapshot> current = snap ? *snap : (opts_.published ? opts_.published() : nullptr);
  if (!current) return base::Fail(wrap(snap.error()));
  *server = resolveRecent(current.get(), match.entry);
  if (!*server) {
    auto fresh = opts_.snapshot(ctx, true);
    // Without a fresh list nothing shows that the node is gone, so a failed fetch leaves the entry
    // in place.
    if (!fresh) return base::Fail(wrap(fresh.error()));
    current = *fresh;
    *server = resolveRecent(current.get(), match.entry);
  }
  if (*server) return current;
  // A country entry stays remembered, since free nodes may open there again; only entries with a
  // node ID go on to be removed.
  if (match.entry.NodeID.empty()) return base::Fail(appError("node_not_found", "该地区暂无可用免费节点"));
  const std::string key = match.entry.key();
  if (base::Error e = Remove(match.account, key, [&] { return opts_.generation() == generation; })) {
    return base::Fail(wrap(e));
  }
  return base::Fail(nodeGone(match.entry.NodeID));
}

base::Result<ConnectResultOutput> RecentServers::Connect(const base::Context& ctx, const std::string& key) {
  if (!opts_.generation || !opts_.snapshot || !opts_.connect) return base::Fail(nodeGone());
  if (opts_.preflight) {
    if (base::Error e = opts_.preflight(ctx)) return base::Fail(e);
  }
  const uint64_t generation = opts_.generation();
  const std::optional<RecentServerMatch> match = Find(key, [this] { return userID(); });
  if (!match) return base::Fail(nodeGone());
  if (opts_.generation() != generation) return base::Fail(accountMoved());

  const apirecords::GroupedServer* server = nullptr;
  // server points into the snapshot that current owns, so current must stay in scope until
  // authorize has returned.
  auto current = snapshotFor(ctx, *match, generation, &server);
  if (!current) return base::Fail(current.error());
  if (opts_.generation() != generation) return base::Fail(accountMoved());
  const std::string nodeID = access::NodeID(*server);
  // Comes before the manual choice, so that a refusal returns before the selection is touched.
  if (opts_.authorize) {
    if (base::Error e = opts_.authorize(ctx, **current, *server)) return base::Fail(e);
  }
  if (opts_.chooseManual) {
    if (base::Error e = opts_.chooseManual(nodeID)) return base::Fail(wrap(e));
  }
  return opts_.connect(ctx, nodeID);
}

}  // namespace tavro::desktop
