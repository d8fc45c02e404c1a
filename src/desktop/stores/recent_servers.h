// The last five servers of each account, one file per account under
// "recent-servers/" in the data folder. The store follows one account at a
// time; an account whose file could not be removed reads as empty and is not
// written again until a clear succeeds.
//
// Lock order: mu_ (recentMu) is a leaf. The predicates and owner hooks that a
// caller hands in run under it and must take no lock of this store.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/records_servers.h"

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

 private:
  std::vector<RecentServer> readLocked(const std::string& account);
  base::Error writeLocked(const std::string& account, const std::vector<RecentServer>& list);
  base::Error clearLocked(const std::string& account);
  void supportLog(const std::string& line) const;
  void diagnosticLog(const std::string& line) const;

  const RecentServersOptions opts_;
  std::mutex mu_;  // recentMu
  std::string account_;
  std::set<std::string> blocked_;  // accounts whose file could not be removed
};

}  // namespace tavro::desktop
