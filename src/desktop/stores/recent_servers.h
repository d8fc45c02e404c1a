// The last five servers of each account, one file per account under
// "recent-servers/" in the data folder, resolved against the current server
// list whenever they are shown or connected to. The store follows one account
// at a time; an account whose file could not be removed reads as empty and is
// not written again until a clear succeeds.
//
// Lock order: mu_ (recentMu) is a leaf. The predicates and owner hooks that a
// caller hands in run under it and must take no lock of this store; of the
// options' hooks only generation, signedInAccount and userID run under it
// (they read the session). No lock is held across a fetch or a connect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apirecords/records_servers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/connect_records.h"
#include "desktop/records_servers.h"
#include "desktop/servers/server_snapshot.h"
#include "desktop/stores/active_connection_records.h"

namespace tavro::desktop {

struct RecentServersOptions {
  std::string dataDir;
  // What ties the files to this install: the product, the channel and the
  // API base addresses, joined by NUL characters (the account follows).
  std::function<std::string()> scopeKey;
  // The support log (always written) and the diagnostic log (written only
  // while diagnostic logs are on).
  std::function<void(const std::string&)> supportLog;
  std::function<void(const std::string&)> diagnosticLog;

  // The session: its generation, the signed-in account (empty when signed
  // out) and the session's user id whether signed in or not.
  std::function<uint64_t()> generation;
  std::function<std::string()> signedInAccount;
  std::function<std::string()> userID;
  // The published server list and the connection the client owns.
  std::function<std::shared_ptr<const ServerSnapshot>()> published;
  std::function<std::optional<ActiveConnection>()> activeConnection;

  // The recent connect's road: the sandbox check, a snapshot (forced: a
  // fresh fetch), the node's access check, the manual choice of the node and
  // the connect itself. The page's form of a failure; absent: as it is.
  std::function<base::Error(const base::Context&)> preflight;
  std::function<base::Result<std::shared_ptr<const ServerSnapshot>>(const base::Context&, bool force)> snapshot;
  std::function<base::Error(const base::Context&, const ServerSnapshot&, const apirecords::GroupedServer&)> authorize;
  std::function<base::Error(const std::string& nodeID)> chooseManual;
  std::function<base::Result<ConnectResultOutput>(const base::Context&, const std::string& nodeID)> connect;
  std::function<base::Error(const base::Error&)> wrapError;
};

// A remembered entry and the account whose list holds it.
struct RecentServerMatch {
  RecentServer entry;
  std::string account;
};

class RecentServers {
 public:
  static constexpr size_t kMaxEntries = 5;

  explicit RecentServers(RecentServersOptions opts);
  RecentServers(const RecentServers&) = delete;
  RecentServers& operator=(const RecentServers&) = delete;

  // "recent-servers/<sha256 of the scope key and the account>.json".
  std::string Path(const std::string& account) const;

  // Follows the account; forced to another account, the lists of both the
  // previous and the new one are cleared.
  void SwitchAccount(bool force, const std::string& account);
  // A replaced guest: its list is cleared and the new account followed.
  void ReplaceAccount(const std::string& previous, const std::string& account);
  // Follows no account.
  void ForgetAccount();

  // Puts the entry first in the owner's list (at most five, no duplicate
  // keys). owner runs under the lock: empty means nothing is recorded. A
  // list of another followed account is left alone.
  void Record(const RecentServer& entry, const std::function<std::string()>& owner);
  // The followed account's list, or fallback()'s when none is followed (the
  // plain error of the file operation).
  base::Error Clear(const std::function<std::string()>& fallback);
  // The account's list, empty unless it is the followed account.
  std::vector<RecentServer> ListFor(const std::string& account);
  // still runs under the lock with the followed account.
  bool Holds(const std::function<bool(const std::string& account)>& still);
  // The entry of the key in the followed account's list (fallback()'s when
  // none is followed).
  std::optional<RecentServerMatch> Find(const std::string& key, const std::function<std::string()>& fallback);
  // Drops the key from the account's list while still() holds (under the
  // lock).
  base::Error Remove(const std::string& account, const std::string& key, const std::function<bool()>& still);

  // ---- Through the options' hooks.
  // Records the server for the signed-in account unless ctx ended or the
  // session generation moved on (a free shared one as its country).
  void RecordServer(const base::Context& ctx, uint64_t generation, const apirecords::GroupedServer& server);
  // The signed-in account's list resolved against the published snapshot;
  // empty when the account changed meanwhile.
  std::vector<RecentServerOutput> Output();
  // The followed account's list, or the session user's (the plain error).
  base::Error ClearCurrent();
  // Connects to the entry of the key: its node (dropped from the list when
  // the service no longer lists it) or a free shared node of its country.
  base::Result<ConnectResultOutput> Connect(const base::Context& ctx, const std::string& key);

 private:
  std::vector<RecentServer> readLocked(const std::string& account);
  base::Error writeLocked(const std::string& account, const std::vector<RecentServer>& list);
  base::Error clearLocked(const std::string& account);
  void supportLog(const std::string& line) const;
  void diagnosticLog(const std::string& line) const;
  std::string userID() const;
  base::Error wrap(const base::Error& err) const;
  RecentServerOutput outputOf(const RecentServer& entry, const ServerSnapshot* snap,
                              const std::optional<ActiveConnection>& active) const;
  // The snapshot and the server of the entry (a fresh list when the current
  // one lacks it); none of either: the entry's error.
  base::Result<std::shared_ptr<const ServerSnapshot>> snapshotFor(const base::Context& ctx, const RecentServerMatch& match,
                                                                  uint64_t generation,
                                                                  const apirecords::GroupedServer** server);

  const RecentServersOptions opts_;
  std::mutex mu_;  // recentMu
  std::string account_;
  std::set<std::string> blocked_;  // accounts whose file could not be removed
};

}  // namespace tavro::desktop
