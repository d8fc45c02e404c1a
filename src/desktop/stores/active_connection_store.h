// The active-connection record: the tunnel the client believes it owns, kept
// in "active-connection.json" (or, for a free shared node, as an orphan
// candidate in "orphan-candidate.json" beside it) so that a restart can
// reconcile it.
//
// Lock order: persistMu_ before mu_ (connectionMu), never inside it.
// persistMu_ is held while the two files are rewritten from the record as it
// is at that moment, so the files always end up mirroring the latest record.
// mu_ is held only for a copy or one edit.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/stores/active_connection_records.h"

namespace tavro::desktop {

struct ActiveConnectionStoreOptions {
  // "active-connection.json"; empty: the record lives in memory only.
  std::string path;
  // The account an orphan candidate names; absent: none (no candidate).
  std::function<std::string()> userID;
};

class ActiveConnectionStore {
 public:
  explicit ActiveConnectionStore(ActiveConnectionStoreOptions opts);
  ActiveConnectionStore(const ActiveConnectionStore&) = delete;
  ActiveConnectionStore& operator=(const ActiveConnectionStore&) = delete;

  // The record operations change memory only; PersistLatest writes the
  // files after them.
  // Stores a copy; gives back the record it replaced.
  std::optional<ActiveConnection> Set(const ActiveConnection& record);
  // Runs edit on the record under mu_ (edit must take no lock of this store);
  // the edited copy, or none without a record.
  std::optional<ActiveConnection> Update(const std::function<void(ActiveConnection&)>& edit);
  // Removes and gives back the record.
  std::optional<ActiveConnection> Take();
  // Removes the record when test (run under mu_) agrees.
  std::optional<ActiveConnection> TakeIf(const std::function<bool(const ActiveConnection&)>& test);
  std::optional<ActiveConnection> Current();

  // Rewrites the files from the record as it is now (under persistMu_).
  void PersistLatest();
  // Writes both files for the given state: the record file, or for a free
  // shared node the orphan candidate instead. Never fails.
  void Persist(const std::optional<ActiveConnection>& record);
  // Loads the record file; a corrupt, node-less or free-shared file is
  // deleted. The endpoint is never restored.
  void Restore();

  // "orphan-candidate.json" beside the record file; empty without one.
  std::string OrphanCandidatePath() const;
  void SaveOrphanCandidate(const ActiveConnection& record);
  void WriteOrphanCandidate(const OrphanCandidate& candidate);
  // An unreadable file gives none; an undecodable or invalid one is deleted.
  std::optional<OrphanCandidate> LoadOrphanCandidate();
  void ClearOrphanCandidate();

 private:
  const ActiveConnectionStoreOptions opts_;
  std::mutex persistMu_;
  std::mutex mu_;  // connectionMu
  std::optional<ActiveConnection> active_;
};

}  // namespace tavro::desktop
