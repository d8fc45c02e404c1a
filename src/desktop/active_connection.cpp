// The active-connection record: the tunnel the client believes it owns, kept
// in "active-connection.json" (or, for a free shared node, as an orphan
// candidate in "orphan-candidate.json") so that a restart can reconcile it.
//
// Both files are written through a temporary file and a rename, so a crash
// mid-write leaves the previous content, never a torn file that the next
// start would have to throw away.
#include "base/files.h"
#include "desktop/app.h"

namespace tavro::desktop {

namespace {

constexpr const char* kFreeShared = "free_shared";
constexpr const char* kOrphanCandidateFile = "orphan-candidate.json";

// Different connection, request or node: the earlier connection was replaced.
bool replaces(const ActiveConnection& next, const ActiveConnection& prev) {
  return next.ConnectionID != prev.ConnectionID || next.RequestID != prev.RequestID || next.NodeID != prev.NodeID;
}

void writeStateFile(const std::string& path, const std::string& text) {
  if (base::MakeDirs(base::DirName(path), 0700)) return;
  (void)base::WriteFileAtomic(path, text, base::WriteOptions{0600, true});
}

}  // namespace

void App::setActiveConnection(const ActiveConnection& record) {
  ActiveConnection next = record;
  std::optional<ActiveConnection> prev;
  {
    std::lock_guard lock(connection_.mu);
    prev = std::move(connection_.active);
    connection_.active = next;
  }
  ladder_->state().SetIntent(next.NodeID, next.AutoPool);
  persistLatestActiveConnection();
  if (!prev || !replaces(next, *prev)) return;
  const std::string reason = prev->EndReason.empty() ? "other" : prev->EndReason;
  recordDisconnectEvent(&*prev, "replaced", reason);
  enqueueDisconnectRequest(disconnectRequest(*prev, 0, 0, reason));
}

void App::updateActiveConnection(const std::function<void(ActiveConnection&)>& edit) {
  std::string node;
  std::string pool;
  {
    std::lock_guard lock(connection_.mu);
    if (!connection_.active) return;
    edit(*connection_.active);
    node = connection_.active->NodeID;
    pool = connection_.active->AutoPool;
  }
  ladder_->state().SetIntent(node, pool);
  persistLatestActiveConnection();
}

std::optional<ActiveConnection> App::takeActiveConnection() {
  std::optional<ActiveConnection> taken;
  {
    std::lock_guard lock(connection_.mu);
    taken = std::move(connection_.active);
    connection_.active.reset();
  }
  persistLatestActiveConnection();
  return taken;
}

std::optional<ActiveConnection> App::currentActiveConnection() {
  std::lock_guard lock(connection_.mu);
  return connection_.active;
}

void App::persistLatestActiveConnection() {
  // The copy is taken under persistMu, so of two racing writers the one that
  // writes last also read last: the files never fall behind the record.
  std::lock_guard persist(connection_.persistMu);
  persistActiveConnection(currentActiveConnection());
}

void App::persistActiveConnection(const std::optional<ActiveConnection>& record) {
  const std::string& path = paths_.activeConnectionPath;
  if (!record) {
    if (!path.empty()) (void)base::RemoveFile(path);
    clearOrphanCandidate();
    return;
  }
  if (record->Category == kFreeShared) {
    if (!path.empty()) (void)base::RemoveFile(path);
    saveOrphanCandidate(*record);
    return;
  }
  clearOrphanCandidate();
  if (path.empty()) return;
  writeStateFile(path, json::DumpIndented(json::EncodeValue(*record), 2));
}

void App::restoreActiveConnection() {
  const std::string& path = paths_.activeConnectionPath;
  if (path.empty()) return;
  auto text = base::ReadFileSkippingBOM(path);
  if (!text) return;
  auto record = json::DecodeText<ActiveConnection>(*text);
  if (!record || record->NodeID.empty() || record->Category == kFreeShared) {
    (void)base::RemoveFile(path);
    return;
  }
  record->Endpoint.clear();
  std::lock_guard lock(connection_.mu);
  connection_.active = std::move(*record);
}

bool App::isTunnelActive(const base::Context& ctx) {
  auto s = GetConnectionState(ctx);
  return s && (*s == "connected" || *s == "connecting");
}

// ---- Orphan candidate ----

std::string App::orphanCandidatePath() const {
  if (paths_.activeConnectionPath.empty()) return {};
  return base::JoinPath(base::DirName(paths_.activeConnectionPath), kOrphanCandidateFile);
}

void App::saveOrphanCandidate(const ActiveConnection& record) {
  OrphanCandidate c;
  c.ConnectionID = record.ConnectionID;
  c.RequestID = record.RequestID;
  c.NodeID = record.NodeID;
  c.DeviceID = record.DeviceID;
  if (session_) c.UserID = session_->Current().UserID;
  c.StartedAt = record.StartedAt;
  if (!c.Valid()) {
    clearOrphanCandidate();
    return;
  }
  writeOrphanCandidate(c);
}

void App::writeOrphanCandidate(const OrphanCandidate& candidate) {
  const std::string path = orphanCandidatePath();
  if (path.empty()) return;
  writeStateFile(path, json::EncodeText(candidate));
}

std::optional<OrphanCandidate> App::loadOrphanCandidate() {
  const std::string path = orphanCandidatePath();
  if (path.empty()) return std::nullopt;
  auto text = base::ReadFileSkippingBOM(path);
  if (!text) return std::nullopt;
  auto c = json::DecodeText<OrphanCandidate>(*text);
  if (c && c->Valid()) return *c;
  (void)base::RemoveFile(path);
  return std::nullopt;
}

void App::clearOrphanCandidate() {
  const std::string path = orphanCandidatePath();
  if (!path.empty()) (void)base::RemoveFile(path);
}

}  // namespace tavro::desktop
