// Recent servers: the last five servers of each account, resolved against
// the current server list whenever they are shown.
#include <openssl/evp.h>

#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/records_servers.h"
#include "version/version.h"

namespace tavro::desktop {

namespace {

constexpr size_t kMaxRecent = 5;

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

}  // namespace

std::string App::recentServersPath(const std::string& account) const {
  std::string key = identity_.Product;
  key.push_back('\0');
  key += version::AppChannel();
  key.push_back('\0');
  const auto urls = apiClient_->BaseURLs();
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i) key.push_back('\0');
    key += urls[i];
  }
  key.push_back('\0');
  key += account;
  return base::JoinPath(base::JoinPath(paths_.dataDir, "recent-servers"), sha256Hex(key) + ".json");
}

std::vector<RecentServer> App::readRecentLocked(const std::string& account) {
  if (account.empty() || recent_.blocked.contains(account)) return {};
  auto data = base::ReadFileSkippingBOM(recentServersPath(account), 1u << 20);
  if (!data) return {};
  auto v = json::Parse(*data);
  std::vector<RecentServer> out;
  if (!v || !v->is_array()) {
    if (!v || !v->is_null()) writeSupportLog("recent servers file ignored: not a list");
    return out;
  }
  for (const auto& item : *v) {
    RecentServer r;
    if (json::DecodeValue(item, r)) break;  // what was decoded stays
    out.push_back(std::move(r));
    if (out.size() == kMaxRecent) break;
  }
  return out;
}

base::Error App::writeRecentLocked(const std::string& account, const std::vector<RecentServer>& list) {
  const std::string path = recentServersPath(account);
  if (list.empty()) return base::RemoveFile(path);
  if (base::Error e = base::MakeDirs(base::DirName(path), 0700)) return e;
  return base::WriteFileAtomic(path, json::EncodeText(list), {0600, false});
}

base::Error App::clearRecentLocked(const std::string& account) {
  base::Error e = writeRecentLocked(account, {});
  if (e) {
    recent_.blocked.insert(account);
  } else {
    recent_.blocked.erase(account);
  }
  return e;
}

void App::switchRecentAccount(bool force, const auth::Session& session) {
  std::lock_guard lock(recent_.mu);
  if (force && session.UserID != recent_.account) {
    const std::string previous = recent_.account;
    for (const std::string& account : {previous, session.UserID}) {
      if (account.empty()) continue;
      if (base::Error e = clearRecentLocked(account)) writeDiagnosticLog("recent servers account clear failed: " + e.Text());
    }
  }
  recent_.account = session.UserID;
}

void App::recordRecentServer(const base::Context& ctx, uint64_t generation, const api::GroupedServer& server) {
  std::lock_guard lock(recent_.mu);
  const auth::Session s = session_->Current();
  if (ctx.Done() || session_->Generation() != generation || !s.IsLoggedIn || s.UserID.empty()) return;
  if (!recent_.account.empty() && recent_.account != s.UserID) return;
  RecentServer entry;
  entry.CountryCode = serverCountryCode(server);
  if (access::CategoryOf(server) != access::Category::kFreeShared) {
    entry.NodeID = access::NodeID(server);
    entry.Name = localizedServerName(server.Name, server.NameI18n);
  }
  std::vector<RecentServer> list = {entry};
  for (auto& r : readRecentLocked(s.UserID)) {
    if (list.size() == kMaxRecent) break;
    if (r.key() != entry.key()) list.push_back(std::move(r));
  }
  recent_.account = s.UserID;
  if (recent_.blocked.contains(s.UserID)) return;
  if (base::Error e = writeRecentLocked(s.UserID, list)) writeDiagnosticLog("recent servers save failed: " + e.Text());
}

base::Error App::ClearRecentServers(const base::Context&) {
  std::lock_guard lock(recent_.mu);
  const std::string account = recent_.account.empty() ? session_->Current().UserID : recent_.account;
  return clearRecentLocked(account);
}

const api::GroupedServer* resolveRecent(const ServerSnapshot* snap, const RecentServer& entry) {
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

std::string sectionKeyFor(const ServerSnapshot& snap, const api::GroupedServer& server) {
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
  std::vector<RecentServer> list;
  {
    std::lock_guard lock(recent_.mu);
    if (recent_.account != s.UserID) return {};
    list = readRecentLocked(s.UserID);
  }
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
    if (const api::GroupedServer* server = resolveRecent(snap.get(), entry)) {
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
  std::lock_guard lock(recent_.mu);
  const auth::Session now = session_->Current();
  if (session_->Generation() != generation || !now.IsLoggedIn || now.UserID != s.UserID || recent_.account != s.UserID) {
    return {};
  }
  return out;
}

base::Result<ConnectResultOutput> App::ConnectRecentServer(const base::Context& ctx, const std::string& key) {
  if (base::Error e = sandboxPreflight(ctx)) return base::Fail(e);
  const uint64_t generation = session_->Generation();
  std::optional<RecentServer> entry;
  std::string account;
  {
    std::lock_guard lock(recent_.mu);
    account = recent_.account.empty() ? session_->Current().UserID : recent_.account;
    for (auto& r : readRecentLocked(account)) {
      if (r.key() == key) {
        entry = r;
        break;
      }
    }
  }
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
  const api::GroupedServer* server = resolveRecent(current.get(), *entry);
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
    std::lock_guard lock(recent_.mu);
    if (session_->Generation() == generation) {
      std::vector<RecentServer> kept;
      for (auto& r : readRecentLocked(account)) {
        if (r.key() != key) kept.push_back(std::move(r));
      }
      if (base::Error e = writeRecentLocked(account, kept)) return base::Fail(wrapError(e));
    }
    gone.NodeID = entry->NodeID;
    return base::Fail(gone.AsError());
  }
  if (session_->Generation() != generation) return base::Fail(moved.AsError());
  const std::string nodeID = access::NodeID(*server);
  if (base::Error e = authorizeNode(ctx, *current, *server)) return base::Fail(e);
  if (base::Error e = setConnectionMode(ConnectMode::kManual, nodeID)) return base::Fail(wrapError(e));
  return connectRequestedNode(ctx, nodeID, true);
}

}  // namespace tavro::desktop
