// The server list's wiring: the list component over the session, the remote
// configuration, the traffic state and the connection mode, and the one road
// to a fresh snapshot (the account's session-aware read, checkout refreshes
// and the session generation), which every reader takes.
#include "appconfig/manager.h"
#include "apirecords/errors.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/helpers.h"
#include "desktop/servers/server_list.h"
#include "netintel/network_classify.h"
#include "traffic/merger.h"
#include "desktop/connect/connection_selection.h"

namespace tavro::desktop {

namespace {

// Applies to unforced reads only; the list view has a shorter limit of its own.
constexpr auto kReaderReuse = std::chrono::seconds(300);

}  // namespace

// The hooks capture this and look members up when they run, not here, so what they dereference
// must exist by the first call. Only a missing session is allowed for, and it reads as no user.
void App::constructServerList() {
  servers_ = std::make_unique<ServerList>(ServerListOptions{
      .clock = clock_,
      .cachePath = base::JoinPath(paths_.dataDir, "servers-cache.json"),
      .product = identity_.Product,
      .retryPause = options_.serverListRetryPause,
      .userID = [this] { return session_ ? session_->Current().UserID : std::string(); },
      .freeSharedEnabled = [this] { return appConfig_->Current().Flags.FreeSharedNodesEnabled; },
      .networkAccess =
          [this](const apirecords::NetworkAccess& na) {
            // Replaces just the network access and applies the rest of the state as it was.
            // Without a current state there is nothing to amend, so the answer's access is not
            // applied here.
            auto [state, ok] = traffic_->Current();
            if (!ok) return;
            state.NetworkAccess = na;
            traffic_->Apply(state);
          },
      .refresh = [this](const base::Context& ctx) { return serverSnapshotForRefresh(ctx, true, nullptr); },
      .connectionMode = [this] { return selection_->Get(); },
      .autoAvailable = [this](const ServerSnapshot& snap) { return selection_->AutoAvailable(snap); },
      .wrapError = [](const base::Error& err) { return wrapError(err); },
      .supportLog = [this](const std::string& line) { writeSupportLog(line); },
  });
}

base::Result<std::shared_ptr<const ServerSnapshot>> App::storeServerSnapshotForGeneration(
    const apirecords::GroupedServersResponse& response, uint64_t generation, const CheckoutRefresh* refresh) {
  std::shared_ptr<const ServerSnapshot> stored;
  // StoreAnswer runs only if applyForRefresh lets it. When it does not, stored is still null, so
  // the stale-response error is returned in place of a null success.
  const bool ran = applyForRefresh(generation, refresh, [&] { stored = servers_->StoreAnswer(response); });
  if (!ran) return base::Fail(apirecords::ErrStaleResponse);
  return stored;
}

// Takes the generation from the caller and calls the service directly, not through authed;
// refreshSessionData uses it with the generation it has already checked.
base::Result<std::shared_ptr<const ServerSnapshot>> App::fetchServerSnapshot(const base::Context& ctx,
                                                                             uint64_t generation) {
  auto list = serverService_.FetchGroupedServers(ctx);
  if (!list) return base::Fail(list.error());
  return storeServerSnapshotForGeneration(*list, generation, nullptr);
}

base::Result<std::shared_ptr<const ServerSnapshot>> App::serverSnapshotForRefresh(const base::Context& ctx, bool force,
                                                                                  const CheckoutRefresh* refresh) {
  auto snap = servers_->Published();
  // An unforced reader gets a snapshot 299 seconds old without a request; at 300 seconds, or for
  // another user, it fetches.
  if (!force && snap && servers_->Reusable(*snap, kReaderReuse)) return snap;
  apirecords::GroupedServersResponse answer;
  uint64_t generation = 0;
  base::Error err = authed(ctx, auth::EndpointClass::kRead, [&](const base::Context& c) -> base::Error {
    auto fetched = readForRefresh(c, refresh, [&](const base::Context& rc) -> base::Error {
      // Read before the request goes out, so a session change during the fetch can be noticed when
      // the answer is stored. Reading it afterwards would label an old account's answer with the
      // new generation.
      generation = session_->Generation();
      auto r = serverService_.FetchGroupedServers(rc);
      if (!r) return r.error();
      answer = std::move(*r);
      return {};
    });
    return fetched;
  });
  // A reader that wants to go on with the older list reads the published one.
  if (err) return base::Fail(err);
  // Reached only after a successful read, with the generation and answer set by the same callback
  // run.
  return storeServerSnapshotForGeneration(answer, generation, refresh);
}

base::Result<ServerListOutput> App::GetGroupedServers(const base::Context& ctx) {
  auto r = serverSnapshotForRefresh(ctx, true, nullptr);
  if (!r) return base::Fail(wrapError(r.error()));
  return servers_->Output(**r);
}

base::Result<ServerListOutput> App::LoadServers(const base::Context& ctx, bool force, bool retry) {
  return servers_->LoadView(ctx, force, retry);
}

base::Result<ServerListOutput> App::LoadServersFrom(const base::Context& ctx, bool force, bool retry,
                                                    const std::string& trigger) {
  const std::string t(base::TrimSpace(trigger));
  // An unknown or blank trigger is dropped, not refused: the load runs with the plain context.
  const bool known = !t.empty() && knownRequestTriggers().contains(t);
  return servers_->LoadView(known ? netintel::WithNetworkTrigger(ctx, t) : ctx, force, retry);
}

base::Result<ServerListOutput> App::GetCachedServers(const base::Context&) { return servers_->Cached(); }

base::Result<QuickConnectOutput> App::QuickConnectTarget(const base::Context& ctx) {
  // Unforced, so a choice may rest on a snapshot almost five minutes old, with the access rules
  // saved in it.
  auto r = serverSnapshotForRefresh(ctx, false, nullptr);
  if (!r) return base::Fail(wrapError(r.error()));
  return ServerList::QuickConnectOf(**r);
}

base::Error App::SetSelectedNode(const base::Context&, const std::string& nodeID) {
  // The id is not validated here; one that is not listed leaves no shared selection and still
  // reports success.
  servers_->SelectNode(std::string(base::TrimSpace(nodeID)));
  return {};
}

}  // namespace tavro::desktop
