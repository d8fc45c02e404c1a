// Both files are written through a temporary file and a rename, so a crash
// mid-write leaves the previous content, never a torn file that the next
// start would have to throw away.
#include "desktop/stores/active_connection_store.h"

#include "base/files.h"
#include "base/json.h"

namespace tavro::desktop {

namespace {

// Persist and Restore must agree on this category: the first never writes such a record to the
// main file, and the second deletes one found there.
constexpr const char* kFreeShared = "free_shared";
constexpr const char* kOrphanCandidateFile = "orphan-candidate.json";

// Best effort: a failure in either step is swallowed and the record in memory stays valid. The
// modes give access to the owner only.
void writeStateFile(const std::string& path, const std::string& text) {
  if (base::MakeDirs(base::DirName(path), 0700)) return;
  (void)base::WriteFileAtomic(path, text, base::WriteOptions{0600, true});
}

}  // namespace

ActiveConnectionStore::ActiveConnectionStore(ActiveConnectionStoreOptions opts) : opts_(std::move(opts)) {}

// Changes memory only; the files follow when PersistLatest is called. The replaced record is
// returned, so the caller can still settle it.
std::optional<ActiveConnection> ActiveConnectionStore::Set(const ActiveConnection& record) {
  std::lock_guard lock(mu_);
  std::optional<ActiveConnection> prev = std::move(active_);
  active_ = record;
  return prev;
}

// The edit runs under mu_, so it must not call back into the store. With no active record it is
// not called at all.
std::optional<ActiveConnection> ActiveConnectionStore::Update(const std::function<void(ActiveConnection&)>& edit) {
  std::lock_guard lock(mu_);
  if (!active_) return std::nullopt;
  edit(*active_);
  return active_;
}

std::optional<ActiveConnection> ActiveConnectionStore::Take() {
  std::lock_guard lock(mu_);
  std::optional<ActiveConnection> taken = std::move(active_);
  // A moved-from optional still holds a value, so without the reset an emptied record would remain
  // active.
  active_.reset();
  return taken;
}

// Test and removal share one lock, so the record taken is the one tested. An empty test accepts
// any record.
std::optional<ActiveConnection> ActiveConnectionStore::TakeIf(const std::function<bool(const ActiveConnection&)>& test) {
  std::lock_guard lock(mu_);
  if (!active_ || (test && !test(*active_))) return std::nullopt;
  std::optional<ActiveConnection> taken = std::move(active_);
  active_.reset();
  return taken;
}

std::optional<ActiveConnection> ActiveConnectionStore::Current() {
  std::lock_guard lock(mu_);
  return active_;
}

// Locks persistMu_ and then mu_ through Current, so it must not be called with mu_ held.
void ActiveConnectionStore::PersistLatest() {
  // The copy is taken under persistMu_, so of two racing writers the one
  // that writes last also read last: the files never fall behind the record.
  std::lock_guard persist(persistMu_);
  Persist(Current());
}

// Each branch removes the file it does not write, so the two never describe different connections:
// no record clears both, a free shared one leaves only the orphan candidate, and any other only
// the main file.
void ActiveConnectionStore::Persist(const std::optional<ActiveConnection>& record) {
  const std::string& path = opts_.path;
  if (!record) {
    if (!path.empty()) (void)base::RemoveFile(path);
    ClearOrphanCandidate();
    return;
  }
  if (record->Category == kFreeShared) {
    if (!path.empty()) (void)base::RemoveFile(path);
    SaveOrphanCandidate(*record);
    return;
  }
  ClearOrphanCandidate();
  if (path.empty()) return;
  writeStateFile(path, json::DumpIndented(json::EncodeValue(*record), 2));
}

// A file that cannot be read is left alone, while one that does not decode, lacks a node or is
// free shared is deleted. A good record replaces active_ without looking at what was there.
void ActiveConnectionStore::Restore() {
  const std::string& path = opts_.path;
  if (path.empty()) return;
  auto text = base::ReadFileSkippingBOM(path);
  if (!text) return;
  auto record = json::DecodeText<ActiveConnection>(*text);
  if (!record || record->NodeID.empty() || record->Category == kFreeShared) {
    (void)base::RemoveFile(path);
    return;
  }
  record->Endpoint.clear();
  std::lock_guard lock(mu_);
  active_ = std::move(*record);
}

// The candidate lies beside the main file: "/a/active-connection.json" gives
// "/a/orphan-candidate.json". An empty path turns persistence off.
std::string ActiveConnectionStore::OrphanCandidatePath() const {
  if (opts_.path.empty()) return {};
  return base::JoinPath(base::DirName(opts_.path), kOrphanCandidateFile);
}

void ActiveConnectionStore::SaveOrphanCandidate(const ActiveConnection& record) {
  OrphanCandidate c;
  c.ConnectionID = record.ConnectionID;
  c.RequestID = record.RequestID;
  c.NodeID = record.NodeID;
  c.DeviceID = record.DeviceID;
  if (opts_.userID) c.UserID = opts_.userID();
  c.StartedAt = record.StartedAt;
  // Without a user ID, for example, the candidate is invalid, and the old file is removed so it
  // cannot be mistaken for this connection.
  if (!c.Valid()) {
    ClearOrphanCandidate();
    return;
  }
  WriteOrphanCandidate(c);
}

// Does not check Valid; LoadOrphanCandidate deletes an invalid candidate when it reads it.
void ActiveConnectionStore::WriteOrphanCandidate(const OrphanCandidate& candidate) {
  const std::string path = OrphanCandidatePath();
  if (path.empty()) return;
  writeStateFile(path, json::EncodeText(candidate));
}

std::optional<OrphanCandidate> ActiveConnectionStore::LoadOrphanCandidate() {
  const std::string path = OrphanCandidatePath();
  if (path.empty()) return std::nullopt;
  auto text = base::ReadFileSkippingBOM(path);
  if (!text) return std::nullopt;
  auto c = json::DecodeText<OrphanCandidate>(*text);
  if (c && c->Valid()) return *c;
  (void)base::RemoveFile(path);
  return std::nullopt;
}

void ActiveConnectionStore::ClearOrphanCandidate() {
  const std::string path = OrphanCandidatePath();
  if (!path.empty()) (void)base::RemoveFile(path);
}

}  // namespace tavro::desktop
