// The recovery ladder's state: the user's intent to stay connected, the one
// running ladder run, and the pure rules the driver applies (level ranks,
// exit types, the reasons that end the intent, the section fallback). No
// I/O; every operation takes the state's own mutex for its whole body and
// calls nothing out while holding it except a run's cancel function.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/connect_candidates.h"
#include "desktop/recovery/ladder_level.h"

namespace tavro::desktop {

// "connected", "superseded", "intent_ended:<reason>" or "escalate:S1|S2|S3".
bool ValidLadderExit(const std::string& type);

// The reason an error ends the user's intent, if it does.
std::optional<std::string> LadderIntentEndReason(const base::Error& err);

// At most `limit` other servers of the origin's section, in list order.
std::vector<RegionCandidate> LadderSectionFallback(const std::vector<access::Section>& sections,
                                                   const CandidateEligible& eligible,
                                                   const std::set<std::string>& excluded, int limit,
                                                   const apirecords::GroupedServer& origin);

// The retry loop's wake queue: capacity one, written without waiting. The
// loop registers the cancel function of its current wait so that a token
// ends the wait at once.
class LadderWake {
 public:
  // Puts a token unless one is pending already.
  void Put();
  // Takes the pending token; false when there is none.
  bool Take();
  // The waiter to cancel on the next token (null: none); returns whether a
  // token is pending already.
  bool SetWaiter(base::CancelFunc waiter);

 private:
  std::mutex mu_;
  bool pending_ = false;
  base::CancelFunc waiter_;
};

struct LadderIntent {
  std::string NodeID;
  std::string Pool;
};

// What the state hands out about the running run.
struct LadderRunSnapshot {
  uint64_t ID = 0;
  LadderTrigger Trigger = LadderTrigger::kInitialConnect;
  std::string Origin;
  std::string Pool;
  LadderLevel Level = LadderLevel::kS0;
  base::SteadyTime StartedAt{};
  int Round = 0;
  std::optional<base::SteadyTime> NextRetryAt;  // none: no retry scheduled
};

// A run taken out of the state; owned by the caller.
struct LadderRun : LadderRunSnapshot {
  std::set<std::string> tried;
  base::CancelFunc cancel;
  std::shared_ptr<LadderWake> retryNow;
};

class LadderState {
 public:
  struct Ended {
    std::optional<LadderRun> run;
    bool intentPresent = false;
  };
  struct Begun {
    uint64_t id = 0;
    bool created = false;
  };
  struct LevelChange {
    LadderLevel previous = LadderLevel::kS0;
    bool ok = false;
  };

  void SetIntent(const std::string& nodeID, const std::string& pool);
  std::optional<LadderIntent> IntentSnapshot() const;
  // Blocks until an intent is set; false when ctx ended first.
  bool AwaitIntent(const base::Context& ctx);
  // Clears the intent and takes the run out (cancelling its loop).
  Ended EndIntent();
  // A new run, or the running run's id with created false.
  Begun Begin(LadderTrigger trigger, const std::string& origin, const std::string& pool, LadderLevel level,
              base::SteadyTime start);
  std::optional<LadderRunSnapshot> Snapshot() const;
  // The level only rises; ok false when id is not the running run.
  LevelChange SetLevel(uint64_t id, LadderLevel level);
  void MarkTried(uint64_t id, const std::string& nodeID);
  std::set<std::string> TriedSet(uint64_t id) const;
  void ResetTried(uint64_t id);
  void SetRetry(uint64_t id, int round, std::optional<base::SteadyTime> next);
  // The run's fresh wake queue; null when id is not the running run.
  std::shared_ptr<LadderWake> Attach(uint64_t id, base::CancelFunc cancel);
  // True when a run at "S3" with a wake queue got (or had) a token.
  bool RequestRetryNow();
  // Takes the run out (id 0: whichever) and cancels its loop.
  std::optional<LadderRun> Finish(uint64_t id);
  // The same as Finish, for a run set aside without an exit.
  std::optional<LadderRun> Detach(uint64_t id) { return Finish(id); }
  // Makes a set-aside run the running one again (its old loop is gone).
  bool Reattach(std::optional<LadderRun> run);
  // One restart per 10 seconds of an intent left unguarded.
  bool WatchdogDue(bool unguarded, base::SteadyTime now);

  static constexpr base::Duration kWatchdogThreshold = std::chrono::seconds(10);

 private:
  mutable std::mutex mu_;
  std::condition_variable intentSet_;
  std::optional<LadderIntent> intent_;
  std::optional<LadderRun> run_;
  uint64_t nextID_ = 0;
  std::optional<base::SteadyTime> unguardedSince_;
};

}  // namespace tavro::desktop
