// The account's traffic quota state, merged from the several answers that
// carry it (in no guaranteed order), the once-per-version upgrade prompt, and
// the gate that refuses a metered connection once the allowance is used up.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "apirecords/records_account.h"
#include "base/error.h"

namespace tavro::traffic {

// The gate's error, recognised by identity (base::Is).
extern const base::Error ErrTrafficExhausted;

// Key of the prompt records while no account is set.
inline constexpr const char* kAnonymousKey = "_anonymous";

// The merged state, and whether there is one.
struct TrafficReading {
  apirecords::TrafficState state;
  bool present = false;
};

// The merged state after an incoming one, and whether that one was taken.
struct TrafficMerge {
  apirecords::TrafficState state;
  bool taken = false;
};

class TrafficStateMerger {
 public:
  // promptPath: the prompt-record file ("traffic-prompts.json" in the data
  // folder); empty keeps the records in memory only. Loads the file.
  explicit TrafficStateMerger(std::string promptPath);

  // Switches to an account (trimmed); true when it changed, which drops the
  // current state. Prompt records stay.
  bool SetAccount(const std::string& accountID);
  // Forgets the state, the current account and its prompt record (sign-out).
  void Reset();
  // Merges an incoming state. A state older than the current one (both
  // versioned) is refused.
  TrafficMerge Apply(const std::optional<apirecords::TrafficState>& state);
  TrafficReading Current() const;
  // True once per account and state version.
  bool ShouldPromptUpgrade(int64_t stateVersion);
  // The current account's recorded prompt version, 0 when none.
  int64_t PromptedVersion() const;

 private:
  std::string promptKeyLocked() const;
  void loadPrompted();
  void savePromptedLocked() const;

  const std::string promptPath_;
  mutable std::mutex mu_;  // guards everything below
  std::string accountID_;
  std::optional<apirecords::TrafficState> current_;
  std::map<std::string, int64_t> prompted_;
};

// ErrTrafficExhausted when enforcing and the state says the allowance is used
// up; no error otherwise. Holds no lock.
base::Error ConnectionGate(bool enforce, const apirecords::TrafficState& state);

}  // namespace tavro::traffic
