/*
 * Keeps a list of recently used servers for each account, newest first, in one JSON file per
 * account. The public operations that touch the list or the account hold mu_ throughout, and the
 * Locked helpers expect it held; callbacks run under it too, so they must not call back into the
 * same object. account_ is the account in use, and while it is empty some operations ask a
 * callback instead. An account whose file could not be cleared goes into blocked_: its list reads
 * as empty and Record does not write it until a later clear succeeds.
 */
#include "desktop/stores/recent_servers.h"

#include <openssl/evp.h>

#include "base/files.h"
#include "base/json.h"

namespace tavro::desktop {

namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first, so byte 0xAF becomes "af"; the 32 bytes of a SHA-256 digest give 64
    // characters.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

}  // namespace

RecentServers::RecentServers(RecentServersOptions opts) : opts_(std::move(opts)) {}

std::string RecentServers::Path(const std::string& account) const {
  std::string key = opts_.scopeKey ? opts_.scopeKey() : std::string();
  // The zero byte keeps the two parts apart: without it, scope "ab" with account "c" would hash to
  // the same file name as "a" with "bc".
  key.push_back('\0');
  key += account;
  return base::JoinPath(base::JoinPath(opts_.dataDir, "recent-servers"), sha256Hex(key) + ".json");
}

void RecentServers::supportLog(const std::string& line) const {
  if (opts_.supportLog) opts_.supportLog(line);
}

void RecentServers::diagnosticLog(const std::string& line) const {
  if (opts_.diagnosticLog) opts_.diagnosticLog(line);
}

std::vector<RecentServer> RecentServers::readLocked(const std::string& account) {
  if (account.empty() || blocked_.contains(account)) return {};
  auto data = base::ReadFileSkippingBOM(Path(account), 1u << 20);
  if (!data) return {};
  auto v = json::Parse(*data);
  std::vector<RecentServer> out;
  if (!v || !v->is_array()) {
    // A JSON null counts as an empty list and is not logged; text that does not parse or another
    // type is.
    if (!v || !v->is_null()) supportLog("recent servers file ignored: not a list");
    return out;
  }
  for (const auto& item : *v) {
    RecentServer r;
    // If the third of five items fails to decode, the first two are returned and the rest are not
    // looked at.
    if (json::DecodeValue(item, r)) break;  // what was decoded stays
    out.push_back(std::move(r));
    if (out.size() == kMaxEntries) break;
  }
  return out;
}

base::Error RecentServers::writeLocked(const std::string& account, const std::vector<RecentServer>& list) {
  const std::string path = Path(account);
  if (list.empty()) return base::RemoveFile(path);
  if (base::Error e = base::MakeDirs(base::DirName(path), 0700)) return e;
  return base::WriteFileAtomic(path, json::EncodeText(list), {0600, false});
}

// Removes the file by writing an empty list. If that fails, blocking the account keeps the old
// entries from showing up again in this object's reads.
base::Error RecentServers::clearLocked(const std::string& account) {
  base::Error e = writeLocked(account, {});
  if (e) {
    blocked_.insert(account);
  } else {
    blocked_.erase(account);
  }
  return e;
}

// A forced change clears both the account being left and the one being entered; without force, or
// with the same account, the files stay. A failed clear is logged but does not stop the switch.
void RecentServers::SwitchAccount(bool force, const std::string& account) {
  std::lock_guard lock(mu_);
  if (force && account != account_) {
    const std::string previous = account_;
    for (const std::string& a : {previous, account}) {
      if (a.empty()) continue;
      if (base::Error e = clearLocked(a)) diagnosticLog("recent servers account clear failed: " + e.Text());
    }
  }
  account_ = account;
}

void RecentServers::ReplaceAccount(const std::string& previous, const std::string& account) {
  std::lock_guard lock(mu_);
  if (base::Error e = clearLocked(previous)) diagnosticLog("recent servers account clear failed: " + e.Text());
  account_ = account;
}

// Leaves the files and blocked_ alone; the next successful Record adopts the account its owner
// callback names.
void RecentServers::ForgetAccount() {
  std::lock_guard lock(mu_);
  account_.clear();
}

void RecentServers::Record(const RecentServer& entry, const std::function<std::string()>& owner) {
  std::lock_guard lock(mu_);
  const std::string account = owner ? owner() : std::string();
  if (account.empty()) return;
  // Ignores an entry whose owner is not the account in use, so a late result cannot land in
  // another account's list.
  if (!account_.empty() && account_ != account) return;
  std::vector<RecentServer> list = {entry};
  for (auto& r : readLocked(account)) {
    if (list.size() == kMaxEntries) break;
    // Recording B on a list A, B, C gives B, A, C: the new entry leads and its older duplicate is
    // skipped.
    if (r.key() != entry.key()) list.push_back(std::move(r));
  }
  account_ = account;
  // Stops before the write because the list read above was empty for a blocked account, not its
  // real content.
  if (blocked_.contains(account)) return;
  if (base::Error e = writeLocked(account, list)) diagnosticLog("recent servers save failed: " + e.Text());
}

// The fallback is asked only while account_ is empty.
base::Error RecentServers::Clear(const std::function<std::string()>& fallback) {
  std::lock_guard lock(mu_);
  const std::string account = account_.empty() && fallback ? fallback() : account_;
  return clearLocked(account);
}

std::vector<RecentServer> RecentServers::ListFor(const std::string& account) {
  std::lock_guard lock(mu_);
  if (account_ != account) return {};
  return readLocked(account);
}

// Runs the test under mu_, so the account cannot change between the check and its result.
bool RecentServers::Holds(const std::function<bool(const std::string& account)>& still) {
  std::lock_guard lock(mu_);
  return still && still(account_);
}

// Returns the account along with the entry, since it may have come from the fallback rather than
// from account_.
std::optional<RecentServerMatch> RecentServers::Find(const std::string& key,
                                                     const std::function<std::string()>& fallback) {
  std::lock_guard lock(mu_);
  RecentServerMatch match;
  match.account = account_.empty() && fallback ? fallback() : account_;
  for (auto& r : readLocked(match.account)) {
    if (r.key() == key) {
      match.entry = std::move(r);
      return match;
    }
  }
  return std::nullopt;
}

base::Error RecentServers::Remove(const std::string& account, const std::string& key,
                                  const std::function<bool()>& still) {
  std::lock_guard lock(mu_);
  // Checked under mu_, so no account switch through this object can come between the check and the
  // write; a refusal counts as success.
  if (still && !still()) return {};
  std::vector<RecentServer> kept;
  for (auto& r : readLocked(account)) {
    if (r.key() != key) kept.push_back(std::move(r));
  }
  return writeLocked(account, kept);
}

}  // namespace tavro::desktop
