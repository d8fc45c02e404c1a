/*
 * Keeps one current traffic state and a map of prompted versions by account under a single mutex,
 * and decides from a given state whether a metered connection may start. The constructor fills the
 * map from disk, and later changes are written back while the lock is held. Methods ending in
 * Locked need the caller to hold mu_. ConnectionGate works on its arguments alone.
 */
#include "traffic/merger.h"

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavro::traffic {

const base::Error ErrTrafficExhausted = base::Error::New("traffic allowance exhausted");

TrafficStateMerger::TrafficStateMerger(std::string promptPath) : promptPath_(std::move(promptPath)) {
  loadPrompted();
}

std::string TrafficStateMerger::promptKeyLocked() const {
  return accountID_.empty() ? std::string(kAnonymousKey) : accountID_;
}

void TrafficStateMerger::loadPrompted() {
  if (promptPath_.empty()) return;
  (void)base::RemoveStaleTempFiles(promptPath_);  // a crashed save's leftovers
  auto text = base::ReadFile(promptPath_, 1u << 20);
  if (!text) return;
  auto parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) return;
  std::map<std::string, int64_t> loaded;
  // Decoding goes into a local map, so a file that fails to decode leaves prompted_ empty rather
  // than half filled.
  if (json::DecodeValue(*parsed, loaded)) return;
  prompted_ = std::move(loaded);
}

void TrafficStateMerger::savePromptedLocked() const {
  if (promptPath_.empty()) return;
  const std::string dir = base::DirName(promptPath_);
  if (!dir.empty() && base::MakeDirs(dir, 0700)) return;
  // Written whole through a temporary file: a crash never leaves a torn file.
  // A failure is not reported; the records in memory stay authoritative.
  (void)base::WriteFileAtomic(promptPath_, json::EncodeText(prompted_));
}

bool TrafficStateMerger::SetAccount(const std::string& accountID) {
  std::string id(base::TrimSpace(accountID));
  std::lock_guard<std::mutex> lk(mu_);
  if (id == accountID_) return false;
  current_.reset();
  accountID_ = std::move(id);
  return true;
}

void TrafficStateMerger::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  current_.reset();
  if (!accountID_.empty()) {
    // The erase needs the account key, so it must come before accountID_ is cleared. The anonymous
    // record is left alone.
    prompted_.erase(accountID_);
    savePromptedLocked();
  }
  accountID_.clear();
}

TrafficMerge TrafficStateMerger::Apply(const std::optional<apirecords::TrafficState>& state) {
  if (!state) {
    // Current() locks mu_ itself and std::mutex is not recursive, so this branch must run before
    // the lock below is taken.
    auto cur = Current();
    return {std::move(cur.state), cur.present};
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Version 0 cannot be ordered: with 7 current, an incoming 6 is refused, while 7 or 0 replaces
  // it.
  if (current_ && state->StateVersion > 0 && current_->StateVersion > 0 &&
      state->StateVersion < current_->StateVersion) {
    return {*current_, false};
  }
  apirecords::TrafficState copy = *state;
  // An answer of the same version without an access block keeps the known one; a different version
  // does not inherit it.
  if (!copy.NetworkAccess && current_ && current_->NetworkAccess && copy.StateVersion == current_->StateVersion) {
    copy.NetworkAccess = current_->NetworkAccess;
  }
  current_ = copy;
  return {copy, true};
}

TrafficReading TrafficStateMerger::Current() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (!current_) return {apirecords::TrafficState{}, false};
  return {*current_, true};
}

bool TrafficStateMerger::ShouldPromptUpgrade(int64_t stateVersion) {
  std::lock_guard<std::mutex> lk(mu_);
  const std::string key = promptKeyLocked();
  auto it = prompted_.find(key);
  const int64_t recorded = it == prompted_.end() ? 0 : it->second;
  if (recorded >= stateVersion) return false;
  // Recorded before returning true: after 5, version 6 gives true once, then 5 and 6 both give
  // false.
  prompted_[key] = stateVersion;
  savePromptedLocked();
  return true;
}

int64_t TrafficStateMerger::PromptedVersion() const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = prompted_.find(promptKeyLocked());
  return it == prompted_.end() ? 0 : it->second;
}

base::Error ConnectionGate(bool enforce, const apirecords::TrafficState& state) {
  if (!enforce) return {};
  const auto& access = state.NetworkAccess;
  // An explicit refusal gates even an unlimited account, so it is tested first.
  if (access && access->Allowed.has_value() && !*access->Allowed) return ErrTrafficExhausted;
  if (state.IsUnlimited || !state.IsExhausted) return {};
  if (!access) return ErrTrafficExhausted;
  // The mode is trimmed and folded like everywhere else in the access policy,
  // so a " denied" from the service gates as well.
  const std::string_view mode = base::TrimSpace(access->Mode);
  if (mode.empty() || base::EqualFold(mode, "denied")) return ErrTrafficExhausted;
  return {};
}

}  // namespace tavro::traffic
