/*
 * Decides once whether an installation is fresh or an upgrade, then queues its first start,
 * permission events and first counted connection in the persisted outbox. Load must come first, as
 * it settles and saves the state the other methods test. A connection is bracketed by beginConnect
 * and either finishConnect or abandonConnect, with inFlight_ letting one attempt count at a time.
 * The free functions at the end turn a run's error into the choice between those two and into the
 * reported result. Changes go through updateLocked, so a failed save leaves the step open.
 */
#include "desktop/engagement/first_connect_funnel.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/sandbox_preflight.h"
#include "ids/ids.h"

namespace tavro::desktop {

namespace {

// The callback hands over the AppError kind, or an empty string for an error that is not an
// AppError.
bool isSandboxPermissionError(const base::Error& err) {
  return IsSandboxPermission(err, [](const base::Error& e) {
    const AppError* a = AsAppError(e);
    return a ? a->Kind : std::string();
  });
}

}  // namespace

base::Result<bool> hasLegacyUserData(const std::string& dataDir) {
  for (const char* name : kLegacyUserDataFiles) {
    const std::string path = base::JoinPath(dataDir, name);
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link with one of these names counts
    // as present.
    if (::lstat(path.c_str(), &st) == 0) return true;
    // Only plain absence moves on to the next name. Taking a refused look-up for absence could
    // label an upgraded installation as fresh.
    if (errno != ENOENT) return base::Fail(base::PathError("stat", path, errno));
  }
  return false;
}

// "upgrade" alone already blocks recordFirstOpen and windowOpenLocked; the two done flags say the
// same in the file.
FunnelState closedFunnelState() {
  FunnelState s;
  s.Version = 1;
  s.Install = "upgrade";
  s.FirstOpenDone = true;
  s.ConnectDone = true;
  return s;
}

base::Result<std::shared_ptr<FirstConnectFunnel>> FirstConnectFunnel::Load(
    const std::string& dataDir, base::Clock* clock, std::function<void(const std::string&)> log) {
  Options o;
  o.kind = FunnelKind::kFirstConnect;
  o.path = base::JoinPath(dataDir, kFirstConnectFunnelFile);
  o.clock = clock ? clock : &base::SystemClock();
  o.log = std::move(log);
  // Must be owned by a shared_ptr, because scheduleRetry calls weak_from_this.
  auto f = std::make_shared<FirstConnectFunnel>(std::move(o));

  FunnelState state;
  auto bytes = base::ReadFile(f->opts_.path);
  if (!bytes) {
    // A missing file means the funnel has never run here, the one case in which the legacy files
    // decide.
    if (base::Is(bytes.error(), base::ErrNotExist)) {
      auto legacy = hasLegacyUserData(dataDir);
      if (!legacy) return base::Fail(legacy.error());
      if (*legacy) {
        state = closedFunnelState();
      } else {
        state.Version = 1;
        state.Install = "fresh";
      }
    } else {
      return base::Fail(bytes.error());
    }
  } else {
    std::string_view text = *bytes;
    // Skips a UTF-8 byte order mark before the text is parsed.
    if (base::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    auto decoded = DecodeFunnelState(FunnelKind::kFirstConnect, text);
    // DecodeFunnelState checks neither value, so it is done here: version 2 or an empty install
    // falls through to the closed state.
    if (decoded && decoded->Version == 1 && (decoded->Install == "fresh" || decoded->Install == "upgrade")) {
      state = std::move(*decoded);
    } else {
      // A damaged file closes the funnel. Starting again as fresh could queue "first_open" a
      // second time.
      state = closedFunnelState();
    }
  }

  Lock lock(f->mu_);
  f->state_ = std::move(state);
  f->dropExpiredLocked(lock);
  // Makes the decision durable before anything uses it. Otherwise a fresh installation that has
  // since written session.json would be taken for an upgrade at the next start.
  if (base::Error e = f->saveLocked(lock, f->state_)) return base::Fail(e);
  lock.unlock();
  return f;
}

bool FirstConnectFunnel::windowOpenLocked() const { return state_.Install == "fresh" && !state_.ConnectDone; }

FunnelEvent FirstConnectFunnel::newEvent(const std::string& event, const std::string& result,
                                         base::SysTime at) const {
  FunnelEvent e;
  e.Event = event;
  e.Result = result;
  e.EventID = ids::NewUUID();
  e.OccurredAt = FunnelTime(at);
  return e;
}

bool FirstConnectFunnel::recordFirstOpen() {
  Lock lock(mu_);
  if (state_.Install != "fresh" || state_.FirstOpenDone) return false;
  const FunnelEvent e = newEvent("first_open", "", opts_.clock->Now());
  // updateLocked returns an error, so a true condition means the save failed. Flag and event are
  // saved together; after a failure both are absent and the next start tries again.
  if (updateLocked(lock, [&](FunnelState& s) {
        s.FirstOpenDone = true;
        s.Outbox.push_back(e);
      })) {
    return false;
  }
  log("funnel queued " + e.Event);
  return true;
}

bool FirstConnectFunnel::recordPermission(const std::string& event, const std::string& result) {
  Lock lock(mu_);
  if (!windowOpenLocked()) return false;
  const FunnelEvent e = newEvent(event, result, opts_.clock->Now());
  if (updateLocked(lock, [&](FunnelState& s) { s.Outbox.push_back(e); })) return false;
  log("funnel queued " + e.Event);
  return true;
}

FirstConnectFunnel::ConnectStart FirstConnectFunnel::beginConnect() {
  Lock lock(mu_);
  // A second connect during a counted one gets counted = false and must not call finishConnect or
  // abandonConnect.
  if (!windowOpenLocked() || inFlight_) return {};
  inFlight_ = true;
  return {opts_.clock->Now(), true};
}

void FirstConnectFunnel::abandonConnect() {
  Lock lock(mu_);
  inFlight_ = false;
}

bool FirstConnectFunnel::finishConnect(base::SysTime start, const std::string& result) {
  Lock lock(mu_);
  // Cleared before the window check, so that no outcome leaves the funnel stuck in flight.
  inFlight_ = false;
  if (!windowOpenLocked()) return false;
  // The attempt carries the start and the result carries the present: a run from 10:00:00 to
  // 10:00:07 queues two events seven seconds apart. Both are saved together with ConnectDone, so
  // after a failed save the next connect can count instead.
  const FunnelEvent attempt = newEvent("first_connect_attempt", "", start);
  const FunnelEvent outcome = newEvent("first_connect_result", result, opts_.clock->Now());
  if (updateLocked(lock, [&](FunnelState& s) {
        s.ConnectDone = true;
        s.Outbox.push_back(attempt);
        s.Outbox.push_back(outcome);
      })) {
    return false;
  }
  log("funnel queued " + attempt.Event);
  log("funnel queued " + outcome.Event);
  return true;
}

bool countsAsConnectAttempt(const base::Error& err) {
  if (!err) return true;
  if (isSandboxPermissionError(err)) return false;
  return mapError(err).Code != "LOCAL_SERVICE_UNAVAILABLE";
}

// Cancellation is tested before timeout, so a cancelled error from a run whose deadline has also
// passed gives "cancelled". The run's own end counts as well, since the error may not carry it: a
// plain error after the deadline gives "timeout". A network error other than "N4" gives "failed"
// unless the run itself ended.
std::string firstConnectResult(const base::Context& run, const base::Error& err) {
  if (!err) return "success";
  const bool runCancelled = run.Done() && base::Is(run.Err(), base::ErrCanceled);
  const bool runTimedOut = run.Done() && base::Is(run.Err(), base::ErrDeadlineExceeded);
  if (base::Is(err, base::ErrCanceled) || runCancelled) return "cancelled";
  const AppError* a = AsAppError(err);
  if (a && a->Kind == "cancelled") return "cancelled";
  if (base::Is(err, base::ErrDeadlineExceeded) || runTimedOut) return "timeout";
  if (a && a->Kind == "network" && a->NetworkCode == "N4") return "timeout";
  return "failed";
}

}  // namespace tavro::desktop
