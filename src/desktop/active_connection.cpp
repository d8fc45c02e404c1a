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

bool App::isTunnelActive(const base::Context& ctx) {
  auto s = connectionState(ctx);
  return s && (*s == ConnectionState::kConnected || *s == ConnectionState::kConnecting);
}

}  // namespace tavro::desktop
