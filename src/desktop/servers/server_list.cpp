#include "desktop/servers/server_list.h"

#include "base/files.h"

namespace tavro::desktop {

ServerList::ServerList(ServerListOptions opts) : opts_(std::move(opts)) {}

std::unique_lock<std::mutex> ServerList::LockFetch() { return std::unique_lock(fetchMu_); }

std::shared_ptr<const ServerSnapshot> ServerList::Published() {
  std::lock_guard lock(mu_);
  return cache_;
}

void ServerList::Publish(std::shared_ptr<const ServerSnapshot> snap) {
  std::lock_guard lock(mu_);
  cache_ = std::move(snap);
}

std::shared_ptr<const ServerSnapshot> ServerList::Store(std::shared_ptr<ServerSnapshot> snap,
                                                        const std::shared_ptr<const ServerSnapshot>& previous,
                                                        bool freeSharedEnabled) {
  if (snap->serverCount() > 0) {
    {
      std::lock_guard lock(listMu_);
      empties_ = {};
    }
    std::lock_guard lock(mu_);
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
  if (snap.fetchedAt.IsZero()) return false;
  return base::Time::FromSys(opts_.clock->Now()).Sub(snap.fetchedAt) < age;
}

void ServerList::SelectNode(const std::string& nodeID) {
  std::lock_guard lock(mu_);
  if (!cache_) return;
  auto copy = std::make_shared<ServerSnapshot>(*cache_);
  copy->selectedShared.clear();
  for (const auto& s : copy->response.Servers) {
    if (access::NodeID(s) != nodeID) continue;
    if (access::CategoryOf(s) == access::Category::kFreeShared) copy->selectedShared = nodeID;
    break;
  }
  cache_ = std::move(copy);
}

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
  expired->fetchedAt = base::Time();
  cache_ = std::move(expired);
}

void ServerList::DropSharedSelection() {
  std::lock_guard lock(mu_);
  if (!cache_) return;
  auto copy = std::make_shared<ServerSnapshot>(*cache_);
  copy->selectedShared.clear();
  copy->access.FreeSharedNodesEnabled = false;
  copy->sections = access::BuildSections(copy->response.Servers, copy->access, access::SectionTitles{});
  cache_ = std::move(copy);
}

}  // namespace tavro::desktop
