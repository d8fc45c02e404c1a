// The active-connection record as App uses it: the ladder's intent follows
// it, and a replaced connection gets its disconnect report (the record and
// its files are the store's, see stores/active_connection_store.h).
#include "desktop/app.h"
#include "desktop/stores/disconnect_queue.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/stores/active_connection_store.h"
#include "desktop/recovery/ladder.h"

namespace tavro::desktop {

namespace {

// Different connection, request or node: the earlier connection was replaced.
bool replaces(const ActiveConnection& next, const ActiveConnection& prev) {
  return next.ConnectionID != prev.ConnectionID || next.RequestID != prev.RequestID || next.NodeID != prev.NodeID;
}

}  // namespace

void App::setActiveConnection(const ActiveConnection& record) {
  const ActiveConnection next = record;
  const std::optional<ActiveConnection> prev = connection_->Set(next);
  ladder_->state().SetIntent(next.NodeID, next.AutoPool);
  connection_->PersistLatest();
  if (!prev || !replaces(next, *prev)) return;
  const std::string reason = prev->EndReason.empty() ? "other" : prev->EndReason;
  tunnelStop_->RecordEvent(&*prev, "replaced", reason);
  disconnectQueue_->Enqueue(tunnelStop_->Report(*prev, 0, 0, reason));
}

void App::updateActiveConnection(const std::function<void(ActiveConnection&)>& edit) {
  const std::optional<ActiveConnection> edited = connection_->Update(edit);
  if (!edited) return;
  ladder_->state().SetIntent(edited->NodeID, edited->AutoPool);
  connection_->PersistLatest();
}

std::optional<ActiveConnection> App::takeActiveConnection() {
  std::optional<ActiveConnection> taken = connection_->Take();
  connection_->PersistLatest();
  return taken;
}

std::optional<ActiveConnection> App::currentActiveConnection() { return connection_->Current(); }

void App::persistActiveConnection(const std::optional<ActiveConnection>& record) { connection_->Persist(record); }

void App::restoreActiveConnection() { connection_->Restore(); }

bool App::isTunnelActive(const base::Context& ctx) {
  auto s = connectionState(ctx);
  return s && (*s == ConnectionState::kConnected || *s == ConnectionState::kConnecting);
}

std::string App::orphanCandidatePath() const { return connection_->OrphanCandidatePath(); }

void App::saveOrphanCandidate(const ActiveConnection& record) { connection_->SaveOrphanCandidate(record); }

void App::writeOrphanCandidate(const OrphanCandidate& candidate) { connection_->WriteOrphanCandidate(candidate); }

std::optional<OrphanCandidate> App::loadOrphanCandidate() { return connection_->LoadOrphanCandidate(); }

void App::clearOrphanCandidate() { connection_->ClearOrphanCandidate(); }

}  // namespace tavro::desktop
