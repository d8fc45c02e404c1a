// Recent servers: the last five servers of each account, resolved against
// the current server list whenever they are shown.
#include "base/files.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/records_servers.h"
#include "desktop/stores/recent_servers.h"
#include "version/version.h"

namespace tavro::desktop {

std::string App::recentScopeKey() const {
  std::string key = identity_.Product;
  key.push_back('\0');
  key += version::AppChannel();
  key.push_back('\0');
  const auto urls = apiClient_->BaseURLs();
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i) key.push_back('\0');
    key += urls[i];
  }
  return key;
}

void App::switchRecentAccount(bool force, const auth::Session& session) {
  recent_->SwitchAccount(force, session.UserID);
}

void App::recordRecentServer(const base::Context& ctx, uint64_t generation, const apirecords::GroupedServer& server) {
  RecentServer entry;
  entry.CountryCode = serverCountryCode(server);
  if (access::CategoryOf(server) != access::Category::kFreeShared) {
    entry.NodeID = access::NodeID(server);
    entry.Name = localizedServerName(server.Name, server.NameI18n);
  }
  recent_->Record(entry, [&]() -> std::string {
    const auth::Session s = session_->Current();
    if (ctx.Done() || session_->Generation() != generation || !s.IsLoggedIn) return "";
    return s.UserID;
  });
}

base::Error App::ClearRecentServers(const base::Context&) {
  return recent_->Clear([this] { return session_->Current().UserID; });
}

const apirecords::GroupedServer* resolveRecent(const ServerSnapshot* snap, const RecentServer& entry) {
  if (!snap) return nullptr;
  for (const auto& s : snap->response.Servers) {
    if (!entry.NodeID.empty()) {
      if (access::NodeID(s) == entry.NodeID) return &s;
      continue;
    }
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

std::vector<RecentServerOutput> App::GetRecentServers(const base::Context&) {
  const uint64_t generation = session_->Generation();
  const auth::Session s = session_->Current();
  if (!s.IsLoggedIn || s.UserID.empty()) return {};
  const std::vector<RecentServer> list = recent_->ListFor(s.UserID);
  const auto snap = publishedSnapshot();
  const auto active = currentActiveConnection();
  std::vector<RecentServerOutput> out;
  for (const auto& entry : list) {
    RecentServerOutput o;
    o.Key = entry.key();
    o.NodeID = entry.NodeID;
    o.Shared = entry.NodeID.empty();
    o.Name = o.Shared ? entry.CountryCode : entry.Name;
    o.CountryCode = entry.CountryCode;
    o.Offline = true;
    if (o.Shared) {
      o.Category = base::ToWire(access::Category::kFreeShared);
      o.SectionKey = "free_shared_nodes";
    }
    if (const apirecords::GroupedServer* server = resolveRecent(snap.get(), entry)) {
      const ServerOutput so =
          serverOutput(sectionKeyFor(*snap, *server), snap->access.FreeSharedNodesEnabled, snap->access.NetworkAccess, *server);
      if (!o.Shared) o.Name = so.Name;  // a country entry keeps its country code
      o.ShortName = so.ShortName;
      o.PrimaryText = so.PrimaryText;
      o.City = so.City;
      o.CityLocalized = so.CityLocalized;
      o.Category = so.Category;
      o.SectionKey = so.SectionKey;
      o.Locked = so.Locked || !so.Access.Allowed;
      o.Offline = false;
      if (active) {
        o.Connected = active->NodeID == so.ID ||
                      (o.Shared && active->Category == base::ToWire(access::Category::kFreeShared) && active->CountryCode == entry.CountryCode);
      }
    }
    out.push_back(std::move(o));
  }
  const bool current = recent_->Holds([&](const std::string& account) {
    const auth::Session now = session_->Current();
    return session_->Generation() == generation && now.IsLoggedIn && now.UserID == s.UserID && account == s.UserID;
  });
  if (!current) return {};
  return out;
}

base::Result<ConnectResultOutput> App::ConnectRecentServer(const base::Context& ctx, const std::string& key) {
  if (base::Error e = sandboxPreflight(ctx)) return base::Fail(e);
  const uint64_t generation = session_->Generation();
  const std::optional<RecentServerMatch> match = recent_->Find(key, [this] { return session_->Current().UserID; });
  const std::optional<RecentServer> entry = match ? std::optional(match->entry) : std::nullopt;
  AppError gone;
  gone.Kind = "node_not_found";
  gone.Message = "节点已下线";
  AppError moved;
  moved.Kind = "cancelled";
  moved.Message = "account changed";
  if (!entry) return base::Fail(gone.AsError());
  if (session_->Generation() != generation) return base::Fail(moved.AsError());

  auto snap = serverSnapshotForRefresh(ctx, false, nullptr);
  std::shared_ptr<const ServerSnapshot> current = snap ? *snap : publishedSnapshot();
  if (!current) return base::Fail(wrapError(snap.error()));
  const apirecords::GroupedServer* server = resolveRecent(current.get(), *entry);
  if (!server) {
    auto fresh = serverSnapshotForRefresh(ctx, true, nullptr);
    if (!fresh) return base::Fail(wrapError(fresh.error()));
    current = *fresh;
    server = resolveRecent(current.get(), *entry);
  }
  if (!server) {
    if (entry->NodeID.empty()) {
      AppError none;
      none.Kind = "node_not_found";
      none.Message = "该地区暂无可用免费节点";
      return base::Fail(none.AsError());
    }
    if (base::Error e = recent_->Remove(match->account, key, [&] { return session_->Generation() == generation; })) {
      return base::Fail(wrapError(e));
    }
    gone.NodeID = entry->NodeID;
    return base::Fail(gone.AsError());
  }
  if (session_->Generation() != generation) return base::Fail(moved.AsError());
  const std::string nodeID = access::NodeID(*server);
  if (base::Error e = authorizeNode(ctx, *current, *server)) return base::Fail(e);
  if (base::Error e = applyConnectionMode(ConnectMode::kManual, nodeID)) return base::Fail(wrapError(e));
  return connectRequestedNode(ctx, nodeID, true);
}

}  // namespace tavro::desktop
