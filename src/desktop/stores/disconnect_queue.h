// The queue of disconnect reports not yet delivered to the service
// ("pending-disconnects.json"), replayed oldest first with one sender at a
// time, and the memory of a replaced guest account's connections, whose
// reports the service may refuse and which are then dropped quietly.
//
// Lock order: replayMu_ before queueMu_. The replay lock is held across the
// sends of a replay by design (one report in flight at a time); a settling
// report holds it for each send only, never across its back-off. queueMu_
// is held for the file and the guest lists only, never across a send, and
// never together with the keep-connected record's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "apirecords/records_reports.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/stores/disconnect_records.h"
#include "logging/journal.h"

namespace tavro::desktop {

// POST "/client/disconnect" once.
using DisconnectSender =
    std::function<base::Result<apirecords::DisconnectResponse>(const base::Context&, const apirecords::DisconnectRequest&)>;

struct DisconnectQueueOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  std::string path;                           // "pending-disconnects.json"
  DisconnectSender send;                      // absent: every send fails
  // The support log (always written) and the diagnostic log (written only
  // while diagnostic logs are on).
  std::function<void(const std::string&)> supportLog;
  std::function<void(const std::string&)> diagnosticLog;
  // The journal ("backend_disconnect_discarded").
  std::function<void(const logging::Record&)> journal;
};

class DisconnectQueue {
 public:
  static constexpr size_t kMaxEntries = 50;
  static constexpr int64_t kMaxAttempts = 20;
  static constexpr size_t kMaxGuestMemory = 50;

  explicit DisconnectQueue(DisconnectQueueOptions opts);
  DisconnectQueue(const DisconnectQueue&) = delete;
  DisconnectQueue& operator=(const DisconnectQueue&) = delete;

  // Queues without sending; a failure is logged and the report is lost.
  void Enqueue(const apirecords::DisconnectRequest& report);
  // Queues a report whose send failed with sendErr (none: not sent yet).
  base::Error EnqueueFailed(const base::Error& sendErr, const apirecords::DisconnectRequest& report);
  // After a send of a queued report: keeps it with one more attempt, or
  // removes it.
  base::Error Update(const std::string& eventID, const base::Error& sendErr);
  void Remove(const std::string& eventID);

  base::Result<std::vector<PendingDisconnect>> Entries();
  base::Result<std::vector<apirecords::DisconnectRequest>> Reports();

  // Replays, oldest first, under the replay lock.
  DisconnectReplay Replay(const base::Context& ctx);
  // The latest answer when every send succeeded, else the last error.
  base::Result<apirecords::DisconnectResponse> Retry(const base::Context& ctx);
  // Replays, then sends one report; a retryable failure queues it.
  DisconnectReplay ReportWithQueue(const base::Context& ctx, const apirecords::DisconnectRequest& report);
  // Sends one report until it is confirmed, refused for good or ctx ends.
  base::Error Settle(const base::Context& ctx, const apirecords::DisconnectRequest& report);

  // Remembers the connections of a guest account about to be replaced and
  // marks their queued reports.
  void MarkGuestConnections(const std::vector<GuestDisconnectConnection>& identities);
  // A new report of a remembered guest connection is remembered too.
  void MarkGuestEvent(const GuestDisconnectConnection& identity, const std::string& eventID);
  bool GuestEventDiscarded(const std::string& eventID);
  // A 404 or 409 answer to a replaced guest's report drops it quietly (true).
  base::Result<bool> DiscardReplacedGuest(const base::Error& sendErr, bool replacedGuest,
                                          const apirecords::DisconnectRequest& report);

 private:
  friend struct DisconnectQueueTestPeer;

  DisconnectReplay replayLocked(const base::Context& ctx);
  base::Result<std::vector<PendingDisconnect>> loadLocked();
  base::Error saveLocked(const std::vector<PendingDisconnect>& entries);
  void rememberGuestEventLocked(const std::string& eventID, bool discarded);
  base::Result<apirecords::DisconnectResponse> send(const base::Context& ctx, const apirecords::DisconnectRequest& report);
  void diagnosticLog(const std::string& line);

  DisconnectQueueOptions opts_;
  std::mutex replayMu_;  // disconnectReplayMu: before queueMu_
  std::mutex queueMu_;   // disconnectQueueMu: guards the file and the lists below
  std::vector<GuestDisconnectConnection> guestConnections_;  // oldest first
  std::vector<GuestDisconnectEvent> guestEvents_;            // oldest first
};

}  // namespace tavro::desktop
