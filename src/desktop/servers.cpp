// The grouped server list: the memory snapshot, its disk copy and the list
// view's loads.
#include "netintel/network_classify.h"
#include "appconfig/manager.h"
#include "base/files.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/app_info.h"
#include "desktop/helpers.h"
#include "desktop/records_servers.h"
#include "desktop/servers/server_list.h"
#include "traffic/merger.h"
#include "version/version.h"

namespace tavro::desktop {

namespace {

constexpr auto kListViewReuse = std::chrono::seconds(30);
constexpr auto kReaderReuse = std::chrono::seconds(300);
constexpr int kEmptyConfirmations = 2;

// "servers-cache.json".
struct ServerCacheFile {
  int64_t Schema = 0;
  std::string Channel;
  std::string Product;
  std::string UserID;
  std::string SavedAt;
  ServerListOutput List;
  static constexpr auto JsonFields() {
    using json::F;
    using S = ServerCacheFile;
    return std::make_tuple(F("schema", &S::Schema), F("channel", &S::Channel), F("product", &S::Product),
                           F("userId", &S::UserID), F("savedAt", &S::SavedAt), F("list", &S::List));
  }
};

}  // namespace

std::string App::serverCachePath() const { return servers_->CachePath(); }

bool App::snapshotYoungerThan(const ServerSnapshot& s, base::Duration age) const { return servers_->YoungerThan(s, age); }

std::shared_ptr<const ServerSnapshot> App::publishedSnapshot() { return servers_->Published(); }

std::shared_ptr<const ServerSnapshot> App::storeServerSnapshot(const apirecords::GroupedServersResponse& response,
                                                               const std::shared_ptr<const ServerSnapshot>& previous) {
  const bool freeShared = appConfig_->Current().Flags.FreeSharedNodesEnabled;
  if (response.NetworkAccess) {
    auto [state, ok] = traffic_->Current();
    if (ok) {
      state.NetworkAccess = response.NetworkAccess;
      traffic_->Apply(state);
    }
  }
  auto snap = std::make_shared<ServerSnapshot>();
  snap->fetchedAt = base::Time::FromSys(clock_->Now());
  snap->response = response;
  snap->access = access::AccessContext{freeShared, response.NetworkAccess};
  snap->userID = session_->Current().UserID;
  for (const auto& s : response.Servers) snap->legacy = snap->legacy || !s.Servers.empty();
  if (snap->legacy) snap->response.Servers = flattenLegacyGroups(response.Servers);
  snap->sections = access::BuildSections(snap->response.Servers, snap->access, access::SectionTitles{});

  std::shared_ptr<const ServerSnapshot> stored = servers_->Store(snap, previous, freeShared);
  // Written outside the list's locks: the output takes autoMu and serversMu.
  if (snap->serverCount() > 0) persistServerList(*snap);
  return stored;
}

base::Result<std::shared_ptr<const ServerSnapshot>> App::storeServerSnapshotForGeneration(
    const apirecords::GroupedServersResponse& response, uint64_t generation, const CheckoutRefresh* refresh) {
  std::shared_ptr<const ServerSnapshot> stored;
  const bool ran = applyForRefresh(generation, refresh, [&] { stored = storeServerSnapshot(response, publishedSnapshot()); });
  if (!ran) return base::Fail(apirecords::ErrStaleResponse);
  return stored;
}

base::Result<std::shared_ptr<const ServerSnapshot>> App::fetchServerSnapshot(const base::Context& ctx,
                                                                             uint64_t generation) {
  auto list = serverService_.FetchGroupedServers(ctx);
  if (!list) return base::Fail(list.error());
  return storeServerSnapshotForGeneration(*list, generation, nullptr);
}

base::Result<std::shared_ptr<const ServerSnapshot>> App::serverSnapshotForRefresh(const base::Context& ctx, bool force,
                                                                                  const CheckoutRefresh* refresh) {
  auto snap = publishedSnapshot();
  if (!force && snap && snapshotYoungerThan(*snap, kReaderReuse) && snap->userID == session_->Current().UserID) {
    return snap;
  }
  apirecords::GroupedServersResponse answer;
  uint64_t generation = 0;
  base::Error err = authed(ctx, auth::EndpointClass::kRead, [&](const base::Context& c) -> base::Error {
    auto fetched = readForRefresh(c, refresh, [&](const base::Context& rc) -> base::Error {
      generation = session_->Generation();
      auto r = serverService_.FetchGroupedServers(rc);
      if (!r) return r.error();
      answer = std::move(*r);
      return {};
    });
    return fetched;
  });
  // A reader that wants to go on with the older list reads publishedSnapshot().
  if (err) return base::Fail(err);
  return storeServerSnapshotForGeneration(answer, generation, refresh);
}

void App::persistServerList(const ServerSnapshot& snap) {
  ServerCacheFile f;
  f.Schema = 1;
  f.Channel = version::AppChannel();
  f.Product = identity_.Product;
  f.UserID = snap.userID;
  f.SavedAt = formatTime(snap.fetchedAt);
  f.List = serverListOutput(snap);
  try {
    // Written atomically: a crash never leaves half a list behind.
    (void)base::WriteFileAtomic(serverCachePath(), json::EncodeText(f), {0600, false});
  } catch (...) {
  }
}

std::optional<ServerListOutput> App::readServerCacheFile() {
  auto data = base::ReadFile(serverCachePath(), 16u << 20);
  if (!data) return std::nullopt;
  auto f = json::DecodeText<ServerCacheFile>(*data);
  if (!f) {
    writeSupportLog("servers cache ignored: " + f.error().Text());
    return std::nullopt;
  }
  if (f->Schema != 1 || f->Channel != version::AppChannel() || f->Product != identity_.Product) return std::nullopt;
  const std::string user = session_->Current().UserID;
  if (!user.empty() && !f->UserID.empty() && f->UserID != user) return std::nullopt;
  if (f->List.serverCount() == 0) return std::nullopt;
  return f->List;
}

std::optional<ServerListOutput> App::cachedOrDiskList(const std::shared_ptr<const ServerSnapshot>& snap) {
  if (snap && snap->userID == session_->Current().UserID && snap->serverCount() > 0) return serverListOutput(*snap);
  return readServerCacheFile();
}

base::Result<ServerListOutput> App::loadListView(const base::Context& ctx, bool force, bool retry) {
  const auto fetchLock = servers_->LockFetch();
  if (auto snap = publishedSnapshot(); !force && snap && snap->serverCount() > 0 &&
                                       snap->userID == session_->Current().UserID &&
                                       snapshotYoungerThan(*snap, kListViewReuse)) {
    return serverListOutput(*snap);
  }
  const int tries = retry ? 3 : 1;
  base::Error last;
  std::shared_ptr<const ServerSnapshot> got;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      if (base::Error e = base::SleepFor(ctx, *clock_, options_.serverListRetryPause)) {
        last = e;
        break;
      }
    }
    auto r = serverSnapshotForRefresh(ctx, true, nullptr);
    if (r) {
      got = *r;
      last = {};
      break;
    }
    last = r.error();
    if (!serverListRetryable(last)) break;
  }
  if (!last && got) {
    const EmptyAnswers empties = servers_->Empties();
    const int emptyCount = empties.count;
    const bool lastEmpty = empties.last;
    if (got->serverCount() > 0 && !lastEmpty) return serverListOutput(*got);
    ServerListOutput empty;
    if (emptyCount >= kEmptyConfirmations) {
      empty.EmptyConfirmed = true;
      return empty;
    }
    if (auto list = cachedOrDiskList(publishedSnapshot())) {
      list->Stale = true;
      list->EmptyPending = true;
      return *list;
    }
    empty.EmptyPending = true;
    return empty;
  }
  if (auto list = cachedOrDiskList(publishedSnapshot())) {
    list->Stale = true;
    list->RefreshFailed = true;
    return *list;
  }
  return base::Fail(wrapError(last));
}

base::Result<ServerListOutput> App::GetGroupedServers(const base::Context& ctx) {
  auto r = serverSnapshotForRefresh(ctx, true, nullptr);
  if (!r) return base::Fail(wrapError(r.error()));
  return serverListOutput(**r);
}

base::Result<ServerListOutput> App::LoadServers(const base::Context& ctx, bool force, bool retry) {
  return loadListView(ctx, force, retry);
}

base::Result<ServerListOutput> App::LoadServersFrom(const base::Context& ctx, bool force, bool retry,
                                                    const std::string& trigger) {
  const std::string t(base::TrimSpace(trigger));
  if (!t.empty() && knownRequestTriggers().contains(t)) return loadListView(netintel::WithNetworkTrigger(ctx, t), force, retry);
  return loadListView(ctx, force, retry);
}

base::Result<ServerListOutput> App::GetCachedServers(const base::Context&) {
  if (auto snap = publishedSnapshot()) {
    if (snap->serverCount() > 0) return serverListOutput(*snap);
    return ServerListOutput{};
  }
  if (auto list = readServerCacheFile()) {
    list->Stale = true;
    return *list;
  }
  return ServerListOutput{};
}

base::Result<QuickConnectOutput> App::QuickConnectTarget(const base::Context& ctx) {
  auto r = serverSnapshotForRefresh(ctx, false, nullptr);
  if (!r) return base::Fail(wrapError(r.error()));
  const access::QuickConnectChoice q =
      access::QuickConnect((*r)->response.Servers, (*r)->access, (*r)->response.AutoConnect);
  return QuickConnectOutput{q.NodeID, q.UseAutoConnect, q.Rule};
}

base::Error App::SetSelectedNode(const base::Context&, const std::string& nodeID) {
  const std::string id(base::TrimSpace(nodeID));
  servers_->SelectNode(id);
  return {};
}

void App::clearServerCache() { servers_->Clear(); }

void App::expireServerCache() { servers_->Expire(); }

void App::dropSharedSelection() { servers_->DropSharedSelection(); }

}  // namespace tavro::desktop
