// The recent servers' wiring: the store over the session, the server list,
// the active connection and the connect road.
#include "desktop/app.h"
#include "desktop/records_servers.h"
#include "desktop/servers/server_list.h"
#include "desktop/stores/recent_servers.h"
#include "version/version.h"
#include "desktop/connect/connection_selection.h"

namespace tavro::desktop {

// Builds the store of recent servers and connects it to App through callbacks, then forwards the
// page's three calls to it. The scope key joins product, channel and API base URLs with NUL bytes,
// which keep "ab" + "c" apart from "a" + "bc". Another channel, URL or URL order gives another
// key. constructRecentServers has to run before the three calls, which use recent_ directly.
std::string App::recentScopeKey() const {
  std::string key = identity_.Product;
  key.push_back('\0');
  key += version::AppChannel();
  key.push_back('\0');
  const auto urls = apiClient_->BaseURLs();
  for (size_t i = 0; i < urls.size(); ++i) {
    // The separator goes before each URL but the first, whose separator was added above. Two URLs
    // A and B give product, NUL, channel, NUL, A, NUL, B.
    if (i) key.push_back('\0');
    key += urls[i];
  }
  return key;
}

void App::constructRecentServers() {
  // Most callbacks hold this and read App's members when called, so the store must not use them
  // after those members are gone.
  recent_ = std::make_unique<RecentServers>(RecentServersOptions{
      .dataDir = paths_.dataDir,
      .scopeKey = [this] { return recentScopeKey(); },
      .supportLog = [this](const std::string& line) { writeSupportLog(line); },
      .diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); },
      .generation = [this] { return session_->Generation(); },
      .signedInAccount =
          [this] {
            const auth::Session s = session_->Current();
            // Signed out gives an empty account here, while the userID callback below returns the
            // session's ID whatever the login flag says.
            return s.IsLoggedIn ? s.UserID : std::string();
          },
      .userID = [this] { return session_->Current().UserID; },
      .published = [this] { return servers_->Published(); },
      .activeConnection = [this] { return currentActiveConnection(); },
      .preflight = [this](const base::Context& ctx) { return sandboxPreflight(ctx); },
      .snapshot = [this](const base::Context& ctx, bool force) { return serverSnapshotForRefresh(ctx, force, nullptr); },
      .authorize = [this](const base::Context& ctx, const ServerSnapshot& snap,
                          const apirecords::GroupedServer& server) { return authorizeNode(ctx, snap, server); },
      .chooseManual = [this](const std::string& nodeID) { return selection_->Apply(ConnectMode::kManual, nodeID); },
      .connect = [this](const base::Context& ctx,
                        const std::string& nodeID) { return connectRequestedNode(ctx, nodeID, true); },
      .wrapError = [](const base::Error& err) { return wrapError(err); },
  });
}

std::vector<RecentServerOutput> App::GetRecentServers(const base::Context&) { return recent_->Output(); }

base::Error App::ClearRecentServers(const base::Context&) { return recent_->ClearCurrent(); }

base::Result<ConnectResultOutput> App::ConnectRecentServer(const base::Context& ctx, const std::string& key) {
  return recent_->Connect(ctx, key);
}

}  // namespace tavro::desktop
