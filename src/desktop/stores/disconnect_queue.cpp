// The file is written through a temporary file and a rename. A file that does
// not decode is moved aside as "pending-disconnects.json.corrupt" (kept for
// diagnostics) and the queue starts empty, so one torn or foreign file never
// makes every later report fail to queue.
#include "desktop/stores/disconnect_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "apirecords/errors.h"
#include "base/files.h"
#include "base/strings.h"
#include "desktop/report_rules.h"

namespace tavro::desktop {

namespace {

// Settle waits 500 ms after its first failed send, then 1 s, 2 s, 4 s and 8 s; the next doubling
// to 16 s is capped at 10 s, which then repeats.
constexpr auto kSettleFirstDelay = std::chrono::milliseconds(500);
constexpr auto kSettleMaxDelay = std::chrono::seconds(10);

// Relies on the vectors being oldest first, since it cuts from the front: with 51 elements and n =
// 50, exactly the first one goes.
template <class T>
void keepNewest(std::vector<T>& v, size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
}

// Completes a missing traffic state from an earlier answer.
apirecords::DisconnectResponse withTrafficState(apirecords::DisconnectResponse answer, const apirecords::DisconnectResponse& earlier) {
  if (!answer.TrafficState) answer.TrafficState = earlier.TrafficState;
  return answer;
}

bool sameEvent(const PendingDisconnect& e, const std::string& eventID) {
  return e.Request.DisconnectEventID == eventID;
}

}  // namespace

// The node must match in every case. When both sides carry a request ID, that comparison decides
// alone, so differing request IDs reject a report even if the connection IDs agree. The connection
// ID counts only when one request ID is missing, and an empty one never matches, so two records
// without IDs are not taken for the same connection.
bool GuestDisconnectConnection::Owns(const apirecords::DisconnectRequest& report) const {
  if (report.NodeID != nodeID) return false;
  if (!requestID.empty() && !report.RequestID.empty()) return requestID == report.RequestID;
  return !connectionID.empty() && connectionID == report.ConnectionID;
}

// Decides whether sending the same report again can help. An error that is not an API answer is
// retried, as are 429 and 500 upward; an invalid session or another status such as 400 is final.
// No error also gives false, which Update relies on to remove delivered entries.
bool shouldRetryDisconnect(const base::Error& err) {
  if (!err) return false;
  auto apiErr = apirecords::AsAPIError(err);
  if (!apiErr) return true;
  if (apiErr->IsSessionInvalid()) return false;
  return apiErr->StatusCode == 429 || apiErr->StatusCode >= 500;
}

DisconnectQueue::DisconnectQueue(DisconnectQueueOptions opts) : opts_(std::move(opts)) {
  // An explicitly passed null clock falls back to the system clock, because EnqueueFailed and
  // Settle dereference it unchecked.
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

base::Result<apirecords::DisconnectResponse> DisconnectQueue::send(const base::Context& ctx,
                                                            const apirecords::DisconnectRequest& report) {
  if (!opts_.send) return base::Fail(base::Error::New("disconnect report: no sender"));
  return opts_.send(ctx, report);
}

void DisconnectQueue::diagnosticLog(const std::string& line) {
  if (opts_.diagnosticLog) opts_.diagnosticLog(line);
}

// ---- The file ----

base::Result<std::vector<PendingDisconnect>> DisconnectQueue::loadLocked() {
  const std::string& path = opts_.path;
  auto text = base::ReadFileSkippingBOM(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::vector<PendingDisconnect>{};
    return base::Fail(text.error());
  }
  auto entries = json::DecodeText<std::vector<PendingDisconnect>>(*text);
  if (entries) return std::move(*entries);
  const std::string aside = path + ".corrupt";
  // If the file cannot be moved aside, the decode error goes back to the caller; returning an
  // empty queue here would let the next save overwrite the content that was to be kept.
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return base::Fail(base::Wrap(entries.error(), "pending disconnect queue unreadable: "));
  }
  if (opts_.supportLog) {
    opts_.supportLog("pending disconnect queue unreadable, moved to " + base::BaseName(aside) + ": " +
                     entries.error().Text());
  }
  return std::vector<PendingDisconnect>{};
}

base::Error DisconnectQueue::saveLocked(const std::vector<PendingDisconnect>& entries) {
  const std::string& path = opts_.path;
  // An empty queue is stored as no file at all, which loadLocked reads back as an empty list.
  if (entries.empty()) return base::RemoveFile(path);
  if (base::Error e = base::MakeDirs(base::DirName(path), 0700)) return e;
  return base::WriteFileAtomic(path, json::DumpIndented(json::EncodeValue(entries), 2), base::WriteOptions{0600, true});
}

base::Result<std::vector<PendingDisconnect>> DisconnectQueue::Entries() {
  std::lock_guard lock(queueMu_);
  return loadLocked();
}

base::Result<std::vector<apirecords::DisconnectRequest>> DisconnectQueue::Reports() {
  auto entries = Entries();
  if (!entries) return base::Fail(entries.error());
  std::vector<apirecords::DisconnectRequest> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(std::move(e.Request));
  return out;
}

// ---- Entries ----

base::Error DisconnectQueue::EnqueueFailed(const base::Error& sendErr, const apirecords::DisconnectRequest& report) {
  std::lock_guard lock(queueMu_);
  auto entries = loadLocked();
  if (!entries) return entries.error();
  const std::string& id = report.DisconnectEventID;
  // The event ID is the key of the queue: a second report with the same ID counts as success and
  // leaves the first entry, with its attempt count, unchanged.
  if (std::any_of(entries->begin(), entries->end(), [&](const PendingDisconnect& e) { return sameEvent(e, id); }))
    return {};
  PendingDisconnect entry;
  entry.Request = report;
  entry.CreatedAt = base::Time::FromSys(opts_.clock->Now());
  // Starts at 1 even when nothing was sent yet, as with Enqueue, so such a report has one replay
  // less than kMaxAttempts.
  entry.Attempts = 1;
  if (sendErr) entry.LastError = sendErr.Text();
  // Takes the mark from the in-memory list into the file, so that it still holds after a restart,
  // when guestEvents_ starts empty.
  entry.ReplacedGuest = std::any_of(guestEvents_.begin(), guestEvents_.end(),
                                    [&](const GuestDisconnectEvent& ev) { return ev.id == id; });
  entries->push_back(std::move(entry));
  // The new entry sits at the end, so a 51st report pushes out the oldest one.
  keepNewest(*entries, kMaxEntries);
  return saveLocked(*entries);
}

void DisconnectQueue::Enqueue(const apirecords::DisconnectRequest& report) {
  if (base::Error e = EnqueueFailed({}, report)) diagnosticLog("disconnect enqueue failed: " + e.Text());
}

// Success and permanent failure share the removing branch, as shouldRetryDisconnect is false for
// both; DiscardReplacedGuest passes an empty error just to remove. An ID that is no longer queued
// is not an error, because the entry may have been removed while its send was under way.
base::Error DisconnectQueue::Update(const std::string& eventID, const base::Error& sendErr) {
  std::lock_guard lock(queueMu_);
  auto entries = loadLocked();
  if (!entries) return entries.error();
  auto it = std::find_if(entries->begin(), entries->end(),
                         [&](const PendingDisconnect& e) { return sameEvent(e, eventID); });
  if (it == entries->end()) return {};
  // With the limit of 20, an entry at 18 attempts becomes 19 and stays; at 19 the sum reaches 20
  // and the entry is erased.
  if (shouldRetryDisconnect(sendErr) && it->Attempts + 1 < kMaxAttempts) {
    it->Attempts += 1;
    it->LastError = sendErr.Text();
  } else {
    entries->erase(it);
  }
  return saveLocked(*entries);
}

void DisconnectQueue::Remove(const std::string& eventID) {
  std::lock_guard lock(queueMu_);
  auto entries = loadLocked();
  if (!entries) return;
  const auto before = entries->size();
  std::erase_if(*entries, [&](const PendingDisconnect& e) { return sameEvent(e, eventID); });
  // The file is rewritten only if something was erased. A save error is ignored, which leaves the
  // entry in the file for a later replay.
  if (entries->size() != before) (void)saveLocked(*entries);
}

// ---- Sending ----

DisconnectReplay DisconnectQueue::replayLocked(const base::Context& ctx) {
  DisconnectReplay out;
  auto entries = Entries();
  if (!entries) {
    out.err = entries.error();
    return out;
  }
  for (const PendingDisconnect& entry : *entries) {
    if (ctx.Done()) {
      out.err = ctx.Err();
      return out;
    }
    const std::string& id = entry.Request.DisconnectEventID;
    auto sent = send(ctx, entry.Request);
    const base::Error sendErr = sent ? base::Error() : sent.error();
    if (sendErr) {
      auto discarded = DiscardReplacedGuest(sendErr, entry.ReplacedGuest, entry.Request);
      if (!discarded) {
        out.err = discarded.error();
        return out;
      }
      // A discarded report is already out of the queue and leaves out.err alone, so it does not
      // make the replay count as failed.
      if (*discarded) continue;
    }
    // A queue that cannot be updated ends the replay, whereas a failed send further down only
    // moves on to the next entry.
    if (base::Error e = Update(id, sendErr)) {
      out.err = e;
      return out;
    }
    if (sendErr) {
      // Mirrors the condition in Update, using the attempt count of the snapshot, so the drop is
      // logged exactly when the entry was up for its last attempt or refused for good.
      if (!shouldRetryDisconnect(sendErr) || entry.Attempts + 1 >= kMaxAttempts)
        diagnosticLog("queued disconnect report dropped: " + sendErr.Text());
      out.err = sendErr;
      continue;
    }
    // A later answer replaces an earlier one but inherits its traffic state if it has none. An
    // error from an earlier entry stays in out.err despite this success, which is why Retry can
    // fail although answered is true.
    out.answer = withTrafficState(*sent, out.answer);
    out.answered = true;
  }
  return out;
}

DisconnectReplay DisconnectQueue::Replay(const base::Context& ctx) {
  std::lock_guard replay(replayMu_);
  return replayLocked(ctx);
}

base::Result<apirecords::DisconnectResponse> DisconnectQueue::Retry(const base::Context& ctx) {
  DisconnectReplay r = Replay(ctx);
  if (r.err) return base::Fail(r.err);
  return r.answer;
}

// Holds replayMu_ across the replay and its own send, so older reports go first and no other
// sender gets in between; it therefore calls replayLocked, as Replay would lock again. A
// successful send returns no error even if the replay had one.
DisconnectReplay DisconnectQueue::ReportWithQueue(const base::Context& ctx, const apirecords::DisconnectRequest& report) {
  std::lock_guard replay(replayMu_);
  DisconnectReplay replayed = replayLocked(ctx);
  // The replay may just have discarded a queued copy of this very event, in which case sending it
  // again is pointless.
  if (GuestEventDiscarded(report.DisconnectEventID)) return DisconnectReplay{replayed.answer, replayed.answered, {}};
  auto sent = send(ctx, report);
  if (sent) return DisconnectReplay{withTrafficState(*sent, replayed.answer), true, {}};
  const base::Error sendErr = sent.error();
  auto discarded = DiscardReplacedGuest(sendErr, false, report);
  if (!discarded) return DisconnectReplay{replayed.answer, replayed.answered, discarded.error()};
  if (*discarded) return DisconnectReplay{replayed.answer, replayed.answered, {}};
  if (shouldRetryDisconnect(sendErr)) {
    if (base::Error e = EnqueueFailed(sendErr, report)) return DisconnectReplay{{}, false, e};
  } else {
    diagnosticLog("disconnect report dropped (permanent error): " + sendErr.Text());
  }
  // An error from the replay takes precedence over this report's own send error.
  return DisconnectReplay{{}, false, replayed.err ? replayed.err : sendErr};
}

// Works beside the queue: a retryable failure neither adds an entry nor raises the attempt count
// of a queued copy, so such a copy is still there for a replay if ctx ends first. Confirmation and
// permanent refusal both remove it.
base::Error DisconnectQueue::Settle(const base::Context& ctx, const apirecords::DisconnectRequest& report) {
  const std::string& id = report.DisconnectEventID;
  if (GuestEventDiscarded(id)) return {};
  base::Duration delay = kSettleFirstDelay;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    base::Error sendErr;
    {
      // Held for this send only: a connect or a replay that needs the lock
      // goes ahead while this report waits out its back-off.
      std::lock_guard replay(replayMu_);
      auto sent = send(ctx, report);
      if (sent) {
        Remove(id);
        return {};
      }
      sendErr = sent.error();
      auto discarded = DiscardReplacedGuest(sendErr, false, report);
      if (!discarded) return discarded.error();
      if (*discarded) return {};
      if (!shouldRetryDisconnect(sendErr)) {
        Remove(id);
        diagnosticLog("disconnect report dropped (permanent error): " + sendErr.Text());
        return sendErr;
      }
    }
    // The device network source of this platform never knows the state, so
    // an offline device is never detected here: the loop runs until ctx ends.
    if (base::Error e = opts_.clock->Sleep(ctx, delay)) {
      // Reports both why the wait ended and the last send failure behind it.
      return base::JoinErrors({sendErr, e});
    }
    delay = std::min<base::Duration>(delay * 2, kSettleMaxDelay);
  }
}

// ---- Replaced guest accounts ----

void DisconnectQueue::rememberGuestEventLocked(const std::string& eventID, bool discarded) {
  for (auto& ev : guestEvents_) {
    if (ev.id != eventID) continue;
    if (discarded) ev.discarded = true;
    return;
  }
  guestEvents_.push_back(GuestDisconnectEvent{eventID, discarded});
  keepNewest(guestEvents_, kMaxGuestMemory);
}

bool DisconnectQueue::GuestEventDiscarded(const std::string& eventID) {
  std::lock_guard lock(queueMu_);
  for (const auto& ev : guestEvents_) {
    if (ev.id == eventID) return ev.discarded;
  }
  return false;
}

void DisconnectQueue::MarkGuestEvent(const GuestDisconnectConnection& identity, const std::string& eventID) {
  std::lock_guard lock(queueMu_);
  // Compares all four fields, generation included, unlike Owns, which has only the IDs of a report
  // to go by.
  if (std::find(guestConnections_.begin(), guestConnections_.end(), identity) != guestConnections_.end())
    rememberGuestEventLocked(eventID, false);
}

// The identities are remembered before the file is loaded, so MarkGuestEvent recognizes new
// reports of these connections even when the load fails.
void DisconnectQueue::MarkGuestConnections(const std::vector<GuestDisconnectConnection>& identities) {
  if (identities.empty()) return;
  std::lock_guard lock(queueMu_);
  for (const auto& id : identities) {
    if (std::find(guestConnections_.begin(), guestConnections_.end(), id) == guestConnections_.end())
      guestConnections_.push_back(id);
  }
  keepNewest(guestConnections_, kMaxGuestMemory);
  auto entries = loadLocked();
  if (!entries) {
    diagnosticLog("guest disconnect queue load failed: " + entries.error().Text());
    return;
  }
  bool marked = false;
  for (auto& entry : *entries) {
    if (entry.ReplacedGuest) continue;
    if (std::none_of(identities.begin(), identities.end(),
                     [&](const GuestDisconnectConnection& c) { return c.Owns(entry.Request); }))
      continue;
    entry.ReplacedGuest = true;
    // Remembered in memory as well as in the entry, so a report being sent from an older snapshot,
    // or a failed save below, still finds the mark.
    rememberGuestEventLocked(entry.Request.DisconnectEventID, false);
    marked = true;
  }
  if (!marked) return;
  if (base::Error e = saveLocked(*entries)) diagnosticLog("guest disconnect queue mark failed: " + e.Text());
}

// False means the ordinary error handling applies, true that the report is gone, and an error that
// the queue could not be updated. The flag from the entry or the in-memory event is enough to
// qualify.
base::Result<bool> DisconnectQueue::DiscardReplacedGuest(const base::Error& sendErr, bool replacedGuest,
                                                         const apirecords::DisconnectRequest& report) {
  auto apiErr = apirecords::AsAPIError(sendErr);
  if (!apiErr || (apiErr->StatusCode != 404 && apiErr->StatusCode != 409)) return false;
  const std::string& id = report.DisconnectEventID;
  {
    // The lock ends with this block because Update takes queueMu_ itself.
    std::lock_guard lock(queueMu_);
    const bool known = std::any_of(guestEvents_.begin(), guestEvents_.end(),
                                   [&](const GuestDisconnectEvent& ev) { return ev.id == id; });
    if (!replacedGuest && !known) return false;
  }
  if (base::Error e = Update(id, {})) return base::Fail(e);
  {
    std::lock_guard lock(queueMu_);
    // Set only after the entry has left the file, so an event is not reported as discarded while
    // its removal failed.
    rememberGuestEventLocked(id, true);
  }
  if (opts_.journal) {
    logging::Record rec;
    rec.Level = "info";
    rec.Cat = "recovery";
    rec.Event = "backend_disconnect_discarded";
    rec.Fields = json::Value{{"disconnect_reason", report.DisconnectReason}, {"status", apiErr->StatusCode}};
    opts_.journal(rec);
  }
  return true;
}

}  // namespace tavro::desktop
