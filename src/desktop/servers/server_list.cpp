/*
 * Turns fetched answers into immutable snapshots, publishes them and renders them for the page. A
 * list view load holds the fetch lock, reuses a young snapshot or calls the refresh hook, whose
 * answer comes back through StoreAnswer and Store; Output then renders the result. Store also
 * counts empty answers, which decides whether the page sees an older list or a confirmed empty
 * one. When a fetch fails, the published list or the disk copy stands in. Edits copy the snapshot
 * and swap the pointer, so a reader holding the old one is undisturbed.
 */
#include "desktop/servers/server_list.h"

#include <chrono>

#include "base/files.h"
#include "base/json.h"
#include "desktop/app_info.h"
#include "version/version.h"

namespace tavro::desktop {

namespace {

constexpr auto kListViewReuse = std::chrono::seconds(30);
// One empty answer may be a passing state, so the page is told that the list is empty only from
// the second in a row.
constexpr int kEmptyConfirmations = 2;
constexpr int kListViewTries = 3;

// "servers-cache.json".
struct ServerCacheFile {
  // Zero marks a record not filled in: writeDiskCopy sets 1 and readDiskCopy accepts nothing else.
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

ServerList::ServerList(ServerListOptions opts) : opts_(std::move(opts)) {}

std::string ServerList::userID() const { return opts_.userID ? opts_.userID() : std::string(); }

base::Error ServerList::wrap(const base::Error& err) const { return opts_.wrapError ? opts_.wrapError(err) : err; }

// ---- The page's reads.

base::Result<std::shared_ptr<const ServerSnapshot>> ServerList::fetchForView(const base::Context& ctx, bool retry) {
  if (!opts_.refresh) return base::Fail(base::Error::New("server list unavailable"));
  // With retry, three tries have two pauses between them, so the default pause of 3 seconds adds
  // up to 6 seconds of waiting.
  const int tries = retry ? kListViewTries : 1;
  base::Error last;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      // If the wait ends early, its error is returned and not the last fetch failure.
      if (base::Error e = base::SleepFor(ctx, *opts_.clock, opts_.retryPause)) return base::Fail(e);
    }
    auto r = opts_.refresh(ctx);
    if (r) return r;
    last = r.error();
    if (!serverListRetryable(last)) break;
  }
  return base::Fail(last);
}

// A fetch that answered: its list, or how far an empty answer is confirmed.
ServerListOutput ServerList::viewOfFetched(const ServerSnapshot& got) {
  // The snapshot alone cannot tell what the fetch said: for an empty answer Store may hand back
  // the previous list, which has servers. The run, updated by that store, shows whether the latest
  // answer was empty.
  const EmptyAnswers empties = Empties();
  if (got.serverCount() > 0 && !empties.last) return Output(got);
  ServerListOutput empty;
  // The first empty answer makes the count 1 and shows the older list as pending; the second makes
  // it 2 and gives an empty, confirmed list.
  if (empties.count >= kEmptyConfirmations) {
    empty.EmptyConfirmed = true;
    return empty;
  }
  if (auto list = cachedOrDisk(Published())) {
    list->Stale = true;
    list->EmptyPending = true;
    return *list;
  }
  empty.EmptyPending = true;
  return empty;
}

base::Result<ServerListOutput> ServerList::LoadView(const base::Context& ctx, bool force, bool retry) {
  // Taken before the reuse check, so an unforced load that waited here finds the list the previous
  // one just published and need not fetch again.
  const auto fetchLock = LockFetch();
  if (auto snap = Published(); !force && snap && snap->serverCount() > 0 && Reusable(*snap, kListViewReuse)) {
    return Output(*snap);
  }
  auto got = fetchForView(ctx, retry);
  if (got && *got) return viewOfFetched(**got);
  // An older list hides the error from the caller and sets RefreshFailed instead; the error itself
  // is returned only when there is no list to show.
  if (auto list = cachedOrDisk(Published())) {
    list->Stale = true;
    list->RefreshFailed = true;
    return *list;
  }
  return base::Fail(wrap(got ? base::Error() : got.error()));
}

ServerListOutput ServerList::Cached() {
  if (auto snap = Published()) {
    if (snap->serverCount() > 0) return Output(*snap);
    // A published empty snapshot is an answer in itself, so the disk copy is not consulted.
    return ServerListOutput{};
  }
  if (auto list = readDiskCopy()) {
    list->Stale = true;
    return *list;
  }
  return ServerListOutput{};
}

QuickConnectOutput ServerList::QuickConnectOf(const ServerSnapshot& snap) {
  const access::QuickConnectChoice q = access::QuickConnect(snap.response.Servers, snap.access, snap.response.AutoConnect);
  return QuickConnectOutput{q.NodeID, q.UseAutoConnect, q.Rule};
}

// The connection mode and automatic selection are asked for at call time, while server access
// comes from the snapshot. Two outputs of one snapshot can therefore differ in mode but not in
// access context.
ServerListOutput ServerList::Output(const ServerSnapshot& snap) {
  ServerListOutput o;
  if (opts_.connectionMode) {
    const ConnectionModeOutput mode = opts_.connectionMode();
    o.ConnectionMode = mode.Mode;
    o.SelectedNodeID = mode.NodeID;
  }
  o.AutoSelectAvailable = opts_.autoAvailable && opts_.autoAvailable(snap);
  for (const auto& sec : snap.sections) {
    ServerSectionOutput so{sec.Key, sec.Title, sec.HasUnlocked, {}};
    for (const auto& s : sec.Servers) {
      so.Servers.push_back(serverOutput(sec.Key, snap.access.FreeSharedNodesEnabled, snap.access.NetworkAccess, s));
    }
    o.Sections.push_back(std::move(so));
  }
  o.NetworkAccess = networkAccessOutput(snap.response.NetworkAccess);
  o.QuickConnect = QuickConnectOf(snap);
  o.FetchedAt = formatTime(snap.fetchedAt);
  o.Legacy = snap.legacy;
  o.FreeSharedNodesEnabled = snap.access.FreeSharedNodesEnabled;
  return o;
}

// ---- The disk copy.

void ServerList::writeDiskCopy(const ServerSnapshot& snap) {
  // Saves the rendered list, so reading it back needs no rebuilding. The owner is the snapshot's
  // user, not whoever is signed in when the file is written.
  ServerCacheFile f;
  f.Schema = 1;
  f.Channel = version::AppChannel();
  f.Product = opts_.product;
  f.UserID = snap.userID;
  f.SavedAt = formatTime(snap.fetchedAt);
  f.List = Output(snap);
  // The copy is a convenience: a failed encoding or write is dropped, and the published list is
  // unaffected.
  try {
    // Written atomically: a crash never leaves half a list behind.
    (void)base::WriteFileAtomic(opts_.cachePath, json::EncodeText(f), {0600, false});
  } catch (...) {
  }
}

std::optional<ServerListOutput> ServerList::readDiskCopy() {
  auto data = base::ReadFile(opts_.cachePath, 16u << 20);
  if (!data) return std::nullopt;
  auto f = json::DecodeText<ServerCacheFile>(*data);
  if (!f) {
    if (opts_.supportLog) opts_.supportLog("servers cache ignored: " + f.error().Text());
    return std::nullopt;
  }
  // A copy from another schema, channel or product is passed over without a log line; only one
  // that cannot be decoded is logged.
  if (f->Schema != 1 || f->Channel != version::AppChannel() || f->Product != opts_.product) return std::nullopt;
  const std::string user = userID();
  // Owners are compared only when both ids are known: a copy of "u1" is refused for "u2".
  if (!user.empty() && !f->UserID.empty() && f->UserID != user) return std::nullopt;
  // Whatever is returned has servers, so callers need not test for an empty list.
  if (f->List.serverCount() == 0) return std::nullopt;
  return f->List;
}

std::optional<ServerListOutput> ServerList::cachedOrDisk(const std::shared_ptr<const ServerSnapshot>& snap) {
  // Age does not matter here, unlike in Reusable, so an expired snapshot can still be shown as a
  // stale list.
  if (snap && snap->userID == userID() && snap->serverCount() > 0) return Output(*snap);
  return readDiskCopy();
}

// ---- The snapshot.

std::unique_lock<std::mutex> ServerList::LockFetch() { return std::unique_lock(fetchMu_); }

std::shared_ptr<const ServerSnapshot> ServerList::Published() {
  std::lock_guard lock(mu_);
  return cache_;
}

void ServerList::Publish(std::shared_ptr<const ServerSnapshot> snap) {
  std::lock_guard lock(mu_);
  cache_ = std::move(snap);
}

std::shared_ptr<const ServerSnapshot> ServerList::StoreAnswer(const apirecords::GroupedServersResponse& response) {
  const std::shared_ptr<const ServerSnapshot> previous = Published();
  const bool freeShared = opts_.freeSharedEnabled && opts_.freeSharedEnabled();
  // Runs before the new snapshot is published and with no list lock held. An answer without
  // network access leaves the hook uncalled.
  if (response.NetworkAccess && opts_.networkAccess) opts_.networkAccess(*response.NetworkAccess);
  auto snap = std::make_shared<ServerSnapshot>();
  snap->fetchedAt = base::Time::FromSys(opts_.clock->Now());
  snap->response = response;
  snap->access = access::AccessContext{freeShared, response.NetworkAccess};
  snap->userID = userID();
  // One nested group marks the whole answer as legacy. The flattened servers then replace the
  // groups before sections are built, so sections and counts work on single nodes.
  for (const auto& s : response.Servers) snap->legacy = snap->legacy || !s.Servers.empty();
  if (snap->legacy) snap->response.Servers = flattenLegacyGroups(response.Servers);
  snap->sections = access::BuildSections(snap->response.Servers, snap->access, access::SectionTitles{});

  // Store may return the previous snapshot for an empty answer, so the disk write below tests snap
  // and not stored; an empty answer leaves the saved file alone.
  std::shared_ptr<const ServerSnapshot> stored = Store(snap, previous, freeShared);
  // Written outside the list's locks: the output takes autoMu and serversMu.
  if (snap->serverCount() > 0) writeDiskCopy(*snap);
  return stored;
}

std::shared_ptr<const ServerSnapshot> ServerList::Store(std::shared_ptr<ServerSnapshot> snap,
                                                        const std::shared_ptr<const ServerSnapshot>& previous,
                                                        bool freeSharedEnabled) {
  if (snap->serverCount() > 0) {
    {
      // Released at the end of this block, before mu_ is taken, because the two locks are not held
      // together.
      std::lock_guard lock(listMu_);
      empties_ = {};
    }
    std::lock_guard lock(mu_);
    // The selection is set on snap before it is published, while no reader can hold it yet.
    if (previous && !previous->selectedShared.empty() && freeSharedEnabled &&
        access::ContainsNode(snap->response.Servers, previous->selectedShared)) {
      snap->selectedShared = previous->selectedShared;
    }
    cache_ = snap;
    return snap;
  }
  {
    std::lock_guard lock(listMu_);
    empties_.count++;
    empties_.last = true;
  }
  // The older list stays published with its old fetch time, so an empty answer does not make it
  // look fresh.
  if (previous && previous->serverCount() > 0) return previous;
  std::lock_guard lock(mu_);
  cache_ = snap;
  return snap;
}

EmptyAnswers ServerList::Empties() {
  std::lock_guard lock(listMu_);
  return empties_;
}

bool ServerList::YoungerThan(const ServerSnapshot& snap, base::Duration age) const {
  // Expire writes the zero time, and this test keeps such a snapshot from counting as young at any
  // age limit.
  if (snap.fetchedAt.IsZero()) return false;
  return base::Time::FromSys(opts_.clock->Now()).Sub(snap.fetchedAt) < age;
}

bool ServerList::Reusable(const ServerSnapshot& snap, base::Duration age) const {
  return YoungerThan(snap, age) && snap.userID == userID();
}

void ServerList::SelectNode(const std::string& nodeID) {
  std::lock_guard lock(mu_);
  if (!cache_) return;
  // Earlier readers may still hold the old snapshot without a lock, so the change goes into a
  // copy.
  auto copy = std::make_shared<ServerSnapshot>(*cache_);
  // Cleared first, so choosing a node that is unlisted or not free shared also drops the earlier
  // shared selection.
  copy->selectedShared.clear();
  for (const auto& s : copy->response.Servers) {
    if (access::NodeID(s) != nodeID) continue;
    if (access::CategoryOf(s) == access::Category::kFreeShared) copy->selectedShared = nodeID;
    break;
  }
  cache_ = std::move(copy);
}

// The file goes too, or Cached would bring the old list back from disk once the snapshot is gone.
void ServerList::Clear() {
  if (!opts_.cachePath.empty()) (void)base::RemoveFile(opts_.cachePath);
  {
    std::lock_guard lock(mu_);
    cache_.reset();
  }
  std::lock_guard lock(listMu_);
  empties_ = {};
}

void ServerList::Expire() {
  std::lock_guard lock(mu_);
  if (!cache_) return;
  auto expired = std::make_shared<ServerSnapshot>(*cache_);
  // Only the time is reset: the servers stay available for display while the next reuse check
  // fails.
  expired->fetchedAt = base::Time();
  cache_ = std::move(expired);
}

void ServerList::DropSharedSelection() {
  std::lock_guard lock(mu_);
  if (!cache_) return;
  auto copy = std::make_shared<ServerSnapshot>(*cache_);
  copy->selectedShared.clear();
  copy->access.FreeSharedNodesEnabled = false;
  // Sections depend on the access context, so they are rebuilt after the flag changes; the
  // response keeps its servers. The next StoreAnswer reads the flag from its hook again.
  copy->sections = access::BuildSections(copy->response.Servers, copy->access, access::SectionTitles{});
  cache_ = std::move(copy);
}

}  // namespace tavro::desktop
