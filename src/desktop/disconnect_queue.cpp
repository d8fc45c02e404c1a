// Disconnect reports that could not be delivered yet, kept in
// "pending-disconnects.json" and replayed oldest first, one sender at a time;
// and the quiet discard of reports that belong to a replaced guest account.
//
// The file is written through a temporary file and a rename. A file that does
// not decode is moved aside as "pending-disconnects.json.corrupt" (kept for
// diagnostics) and the queue starts empty, so one torn or foreign file never
// makes every later report fail to queue.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "desktop/app.h"

namespace tavro::desktop {

namespace {

// Bounds for the wait in settleDisconnect. It doubles after each failed send, so the waits run 500
// ms, 1 s, 2 s, 4 s, 8 s and then stay at 10 s.
constexpr auto kSettleFirstDelay = std::chrono::milliseconds(500);
constexpr auto kSettleMaxDelay = std::chrono::seconds(10);

template <class T>
void keepNewest(std::vector<T>& v, size_t n) {
  // Entries are appended at the back, so the front holds the oldest. With 5 elements and n = 3 the
  // first two go; at or below n nothing changes.
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
}

// Completes a missing traffic state from an earlier answer.
api::DisconnectResponse withTrafficState(api::DisconnectResponse answer, const api::DisconnectResponse& earlier) {
  // The newer answer wins in every other field; the earlier state only fills a gap.
  if (!answer.TrafficState) answer.TrafficState = earlier.TrafficState;
  return answer;
}

}  // namespace

bool GuestDisconnectConnection::Owns(const api::DisconnectRequest& report) const {
  // A node match is required first. When both sides carry a request ID, that ID alone decides,
  // even if the connection IDs agree. The connection ID is the fallback, and an empty one matches
  // nothing, so two blank IDs never count as the same connection.
  if (report.NodeID != nodeID) return false;
  if (!requestID.empty() && !report.RequestID.empty()) return requestID == report.RequestID;
  return !connectionID.empty() && connectionID == report.ConnectionID;
}

bool shouldRetryDisconnect(const base::Error& err) {
  // Success counts as "do not retry", which lets updatePendingDisconnect treat a delivered report
  // and a permanent failure alike. An error that is not an API answer, such as a transport
  // failure, is retried. Among API answers 429 and 503 are retried, while 404 or an invalid
  // session is final.
  if (!err) return false;
  auto apiErr = api::AsAPIError(err);
  if (!apiErr) return true;
  if (apiErr->IsSessionInvalid()) return false;
  return apiErr->StatusCode == 429 || apiErr->StatusCode >= 500;
}

// ---- The file ----

base::Result<std::vector<PendingDisconnect>> App::loadPendingDisconnectsLocked() {
  // The caller holds queueMu. No file means an empty queue; any other read error is returned, so
  // callers stop before they save a shorter list over entries they could not read.
  const std::string& path = paths_.disconnectQueuePath;
  auto text = base::ReadFileSkippingBOM(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::vector<PendingDisconnect>{};
    return base::Fail(text.error());
  }
  auto entries = json::DecodeText<std::vector<PendingDisconnect>>(*text);
  if (entries) return std::move(*entries);
  const std::string aside = path + ".corrupt";
  // If the unreadable file cannot be moved aside, the decode error is returned instead of an empty
  // queue. Otherwise the next save would overwrite the content meant to be kept.
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return base::Fail(base::Wrap(entries.error(), "pending disconnect queue unreadable: "));
  }
  writeSupportLog("pending disconnect queue unreadable, moved to " + base::BaseName(aside) + ": " +
                  entries.error().Text());
  return std::vector<PendingDisconnect>{};
}

base::Error App::savePendingDisconnectsLocked(const std::vector<PendingDisconnect>& entries) {
  const std::string& path = paths_.disconnectQueuePath;
  // The caller holds queueMu. An empty queue is stored as no file at all, which the load reads
  // back as an empty list.
  if (entries.empty()) return base::RemoveFile(path);
  if (base::Error e = base::MakeDirs(base::DirName(path), 0700)) return e;
  return base::WriteFileAtomic(path, json::DumpIndented(json::EncodeValue(entries), 2), base::WriteOptions{0600, true});
}

base::Result<std::vector<PendingDisconnect>> App::loadPendingDisconnectEntries() {
  // queueMu covers the read only. The caller gets its own copy and can send over the network
  // without blocking code that adds or marks entries.
  std::lock_guard lock(disconnectQueue_.queueMu);
  return loadPendingDisconnectsLocked();
}

base::Result<std::vector<api::DisconnectRequest>> App::loadPendingDisconnects() {
  auto entries = loadPendingDisconnectEntries();
  if (!entries) return base::Fail(entries.error());
  std::vector<api::DisconnectRequest> out;
  out.reserve(entries->size());
  // Only the requests are handed out, in queue order; attempt counts, errors and guest marks stay
  // behind.
  for (auto& e : *entries) out.push_back(std::move(e.Request));
  return out;
}

// ---- Entries ----

base::Error App::enqueuePendingDisconnect(const base::Error& sendErr, const api::DisconnectRequest& report) {
  std::lock_guard lock(disconnectQueue_.queueMu);
  auto entries = loadPendingDisconnectsLocked();
  if (!entries) return entries.error();
  const std::string& id = report.DisconnectEventID;
  // The event ID is the key of the queue. A second report with the same ID returns success and
  // leaves the stored entry, including its attempt count, as it was.
  if (std::any_of(entries->begin(), entries->end(),
                  [&](const PendingDisconnect& e) { return e.Request.DisconnectEventID == id; }))
    return {};
  PendingDisconnect entry;
  entry.Request = report;
  entry.CreatedAt = base::Time::FromSys(clock_->Now());
  // The count starts at 1 whether or not a send error was passed in, so a report queued without a
  // send has used one attempt too.
  entry.Attempts = 1;
  if (sendErr) entry.LastError = sendErr.Text();
  const auto& events = disconnectQueue_.guestEvents;
  // The event may have been tied to a replaced guest before its report reached the queue. Copying
  // the mark into the entry keeps it even after guestEvents has dropped the ID.
  entry.ReplacedGuest =
      std::any_of(events.begin(), events.end(), [&](const GuestDisconnectEvent& ev) { return ev.id == id; });
  entries->push_back(std::move(entry));
  // Trimming follows the append, so a full queue gives up its oldest entry and not the new one.
  keepNewest(*entries, DisconnectQueueState::kMaxEntries);
  return savePendingDisconnectsLocked(*entries);
}

void App::enqueueDisconnectRequest(const api::DisconnectRequest& report) {
  // Queues a report with no send error to record. The caller gets no result; a failure shows only
  // in the diagnostic log.
  if (base::Error e = enqueuePendingDisconnect({}, report)) writeDiagnosticLog("disconnect enqueue failed: " + e.Text());
}

base::Error App::updatePendingDisconnect(const std::string& eventID, const base::Error& sendErr) {
  // Records the outcome of one send. An empty sendErr means delivered or discarded, and removes
  // the entry.
  std::lock_guard lock(disconnectQueue_.queueMu);
  auto entries = loadPendingDisconnectsLocked();
  if (!entries) return entries.error();
  auto it = std::find_if(entries->begin(), entries->end(),
                         [&](const PendingDisconnect& e) { return e.Request.DisconnectEventID == eventID; });
  // A missing entry is no error: the report may never have been queued, or an enqueue may have
  // trimmed it while the send was running.
  if (it == entries->end()) return {};
  // With a limit of 5, an entry queued at 1 is kept as 2, 3 and 4 by three failed replays; the
  // fourth failure finds 4 + 1 = 5 and erases it.
  if (shouldRetryDisconnect(sendErr) && it->Attempts + 1 < DisconnectQueueState::kMaxAttempts) {
    it->Attempts += 1;
    it->LastError = sendErr.Text();
  } else {
    entries->erase(it);
  }
  return savePendingDisconnectsLocked(*entries);
}

void App::removePendingDisconnect(const std::string& eventID) {
  std::lock_guard lock(disconnectQueue_.queueMu);
  auto entries = loadPendingDisconnectsLocked();
  if (!entries) return;
  const auto before = entries->size();
  std::erase_if(*entries, [&](const PendingDisconnect& e) { return e.Request.DisconnectEventID == eventID; });
  // The file is rewritten only when an entry was really removed, so calling this for a report that
  // was never queued costs one read.
  if (entries->size() != before) (void)savePendingDisconnectsLocked(*entries);
}

// ---- Sending ----

DisconnectReplay App::retryPendingDisconnectsLocked(const base::Context& ctx) {
  // "Locked" refers to replayMu here, not queueMu: the helpers called below take queueMu
  // themselves, so it must not be held on entry.
  DisconnectReplay out;
  // The loop walks a copy of the queue. Reports added while it runs wait for the next replay.
  auto entries = loadPendingDisconnectEntries();
  if (!entries) {
    out.err = entries.error();
    return out;
  }
  for (const PendingDisconnect& entry : *entries) {
    // Checked before each send, so entries not reached when the context ends stay queued without
    // losing an attempt.
    if (ctx.Done()) {
      out.err = ctx.Err();
      return out;
    }
    const std::string& id = entry.Request.DisconnectEventID;
    auto sent = connectionService_.ReportDisconnect(ctx, entry.Request);
    const base::Error sendErr = sent ? base::Error() : sent.error();
    if (sendErr) {
      // This comes before the ordinary error handling: a 404 or 409 for a replaced guest settles
      // the entry, and the replay goes on without reporting an error.
      auto discarded = discardReplacedGuestDisconnect(sendErr, entry.ReplacedGuest, entry.Request);
      if (!discarded) {
        out.err = discarded.error();
        return out;
      }
      if (*discarded) continue;
    }
    // The outcome is stored before the next send. If it cannot be stored, the replay stops rather
    // than sending more reports whose results would be lost.
    if (base::Error e = updatePendingDisconnect(id, sendErr)) {
      out.err = e;
      return out;
    }
    if (sendErr) {
      // entry is the copy from before the update, so the same "+ 1" test tells whether
      // updatePendingDisconnect has just erased it.
      if (!shouldRetryDisconnect(sendErr) || entry.Attempts + 1 >= DisconnectQueueState::kMaxAttempts)
        writeDiagnosticLog("queued disconnect report dropped: " + sendErr.Text());
      // One failed report does not hold back the later ones. The last send error is kept even if a
      // later entry succeeds, so a result can carry both an answer and an error.
      out.err = sendErr;
      continue;
    }
    // If the first answer has a traffic state and the second has none, the result is the second
    // answer with the first one's state.
    out.answer = withTrafficState(*sent, out.answer);
    out.answered = true;
  }
  return out;
}

DisconnectReplay App::replayPendingDisconnects(const base::Context& ctx) {
  // replayMu is taken before queueMu on every path that uses both. Keep that order, or two threads
  // can block each other.
  std::lock_guard replay(disconnectQueue_.replayMu);
  return retryPendingDisconnectsLocked(ctx);
}

base::Result<api::DisconnectResponse> App::retryPendingDisconnects(const base::Context& ctx) {
  DisconnectReplay r = replayPendingDisconnects(ctx);
  // An error from any entry hides the answers of those that were delivered; callers that need both
  // use replayPendingDisconnects.
  if (r.err) return base::Fail(r.err);
  return r.answer;
}

DisconnectReplay App::reportDisconnectWithQueue(const base::Context& ctx, const api::DisconnectRequest& report) {
  // Held across the replay and the new send, so queued reports go out before this one and no other
  // sender gets in between.
  std::lock_guard replay(disconnectQueue_.replayMu);
  DisconnectReplay replayed = retryPendingDisconnectsLocked(ctx);
  // The replay may have just discarded a queued copy of this very event. Sending it again would
  // only repeat the refusal.
  if (guestDisconnectDiscarded(report.DisconnectEventID)) return DisconnectReplay{replayed.answer, replayed.answered, {}};
  auto sent = connectionService_.ReportDisconnect(ctx, report);
  // A replay error is not passed on once the new report is delivered; entries worth retrying are
  // still in the queue.
  if (sent) return DisconnectReplay{withTrafficState(*sent, replayed.answer), true, {}};
  const base::Error sendErr = sent.error();
  // A report sent directly has no queue entry to carry the mark, hence false; the event ID in
  // guestEvents decides.
  auto discarded = discardReplacedGuestDisconnect(sendErr, false, report);
  if (!discarded) return DisconnectReplay{replayed.answer, replayed.answered, discarded.error()};
  if (*discarded) return DisconnectReplay{replayed.answer, replayed.answered, {}};
  if (shouldRetryDisconnect(sendErr)) {
    if (base::Error e = enqueuePendingDisconnect(sendErr, report)) return DisconnectReplay{{}, false, e};
  } else {
    writeDiagnosticLog("disconnect report dropped (permanent error): " + sendErr.Text());
  }
  // The replay's error takes precedence over this report's own, and no answer is returned even if
  // some queued reports got one.
  return DisconnectReplay{{}, false, replayed.err ? replayed.err : sendErr};
}

base::Error App::settleDisconnect(const base::Context& ctx, const api::DisconnectRequest& report) {
  const std::string& id = report.DisconnectEventID;
  // Sends until the report is accepted, discarded or refused for good, or ctx ends. It does not
  // queue the report itself, but clears a queued copy when the matter is settled.
  if (guestDisconnectDiscarded(id)) return {};
  base::Duration delay = kSettleFirstDelay;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    base::Error sendErr;
    {
      // Held for this send only: a connect or a replay that needs the lock
      // goes ahead while this report waits out its back-off.
      std::lock_guard replay(disconnectQueue_.replayMu);
      auto sent = connectionService_.ReportDisconnect(ctx, report);
      if (sent) {
        // Done while replayMu is still held, so no replay can pick up the queued copy and send the
        // delivered report again.
        removePendingDisconnect(id);
        return {};
      }
      sendErr = sent.error();
      auto discarded = discardReplacedGuestDisconnect(sendErr, false, report);
      if (!discarded) return discarded.error();
      if (*discarded) return {};
      if (!shouldRetryDisconnect(sendErr)) {
        removePendingDisconnect(id);
        writeDiagnosticLog("disconnect report dropped (permanent error): " + sendErr.Text());
        return sendErr;
      }
    }
    // The device network source of this platform never knows the state, so
    // an offline device is never detected here: the loop runs until ctx ends.
    if (base::Error e = clock_->Sleep(ctx, delay)) return base::WrapAll({sendErr, e}, sendErr.Text() + "\n" + e.Text());
    delay = std::min<base::Duration>(delay * 2, kSettleMaxDelay);
  }
}

// ---- Replaced guest accounts ----

void App::rememberGuestDisconnectEventLocked(const std::string& eventID, bool discarded) {
  // The caller holds queueMu. Each event ID has one record, and its discarded flag only goes from
  // false to true: a later call with false does not reset it. A repeat does not move the record to
  // the back either, so age counts from the first mention.
  auto& events = disconnectQueue_.guestEvents;
  for (auto& ev : events) {
    if (ev.id != eventID) continue;
    if (discarded) ev.discarded = true;
    return;
  }
  events.push_back(GuestDisconnectEvent{eventID, discarded});
  keepNewest(events, DisconnectQueueState::kMaxGuestMemory);
}

bool App::guestDisconnectDiscarded(const std::string& eventID) {
  std::lock_guard lock(disconnectQueue_.queueMu);
  for (const auto& ev : disconnectQueue_.guestEvents) {
    if (ev.id == eventID) return ev.discarded;
  }
  return false;
}

void App::markGuestDisconnectEvent(const ActiveConnection& record, const std::string& eventID) {
  const GuestDisconnectConnection identity{record.NodeID, record.ConnectionID, record.RequestID, record.Generation};
  std::lock_guard lock(disconnectQueue_.queueMu);
  const auto& known = disconnectQueue_.guestConnections;
  // Ties an event to a replaced guest only if its connection was recorded by
  // markGuestDisconnectsForReplacement; for other connections nothing is stored.
  if (std::find(known.begin(), known.end(), identity) != known.end()) rememberGuestDisconnectEventLocked(eventID, false);
}

void App::markGuestDisconnectsForReplacement() {
  // The pending automatic switch of connection health holds no report on
  // this platform yet; the active connection is the one identity.
  std::vector<GuestDisconnectConnection> identities;
  // Works in two directions: the connection is remembered for events created later, and reports of
  // it already in the queue are marked now.
  if (auto current = currentActiveConnection()) {
    identities.push_back({current->NodeID, current->ConnectionID, current->RequestID, current->Generation});
  }
  if (identities.empty()) return;

  // Held until the save below, so no entry can be added or removed between the load and the write
  // of the marked list.
  std::lock_guard lock(disconnectQueue_.queueMu);
  auto& known = disconnectQueue_.guestConnections;
  for (const auto& id : identities) {
    if (std::find(known.begin(), known.end(), id) == known.end()) known.push_back(id);
  }
  // The identity is recorded before the file is read, so later events are still recognised if the
  // load fails.
  keepNewest(known, DisconnectQueueState::kMaxGuestMemory);
  auto entries = loadPendingDisconnectsLocked();
  if (!entries) {
    writeDiagnosticLog("guest disconnect queue load failed: " + entries.error().Text());
    return;
  }
  bool marked = false;
  for (auto& entry : *entries) {
    if (entry.ReplacedGuest) continue;
    if (std::none_of(identities.begin(), identities.end(),
                     [&](const GuestDisconnectConnection& c) { return c.Owns(entry.Request); }))
      continue;
    entry.ReplacedGuest = true;
    // The event is remembered in memory as well, because a direct send of the same report does not
    // look at the queue entry's mark.
    rememberGuestDisconnectEventLocked(entry.Request.DisconnectEventID, false);
    marked = true;
  }
  if (!marked) return;
  if (base::Error e = savePendingDisconnectsLocked(*entries))
    writeDiagnosticLog("guest disconnect queue mark failed: " + e.Text());
}

base::Result<bool> App::discardReplacedGuestDisconnect(const base::Error& sendErr, bool replacedGuest,
                                                       const api::DisconnectRequest& report) {
  // True means the report was discarded and needs nothing more, false that the caller handles the
  // error as usual, and an error that the queue could not be updated.
  auto apiErr = api::AsAPIError(sendErr);
  if (!apiErr || (apiErr->StatusCode != 404 && apiErr->StatusCode != 409)) return false;
  const std::string& id = report.DisconnectEventID;
  {
    // The lock is confined to this block because updatePendingDisconnect below takes queueMu
    // itself.
    std::lock_guard lock(disconnectQueue_.queueMu);
    const auto& events = disconnectQueue_.guestEvents;
    const bool known =
        std::any_of(events.begin(), events.end(), [&](const GuestDisconnectEvent& ev) { return ev.id == id; });
    // Either mark is enough. A 404 for an event with neither returns false, and the caller then
    // drops it as a permanent error.
    if (!replacedGuest && !known) return false;
  }
  // The empty error makes updatePendingDisconnect erase the entry. Only after that succeeds is the
  // event recorded as discarded, which stops later sends of the same ID.
  if (base::Error e = updatePendingDisconnect(id, {})) return base::Fail(e);
  {
    std::lock_guard lock(disconnectQueue_.queueMu);
    rememberGuestDisconnectEventLocked(id, true);
  }
  logging::Record rec;
  rec.Level = "info";
  rec.Cat = "recovery";
  rec.Event = "backend_disconnect_discarded";
  rec.Fields = json::Value{{"disconnect_reason", report.DisconnectReason}, {"status", apiErr->StatusCode}};
  recordDiagnostic(rec);
  return true;
}

}  // namespace tavro::desktop
