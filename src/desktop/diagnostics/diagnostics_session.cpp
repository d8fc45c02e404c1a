/*
 * Runs uploads, answers to a request and feedback one at a time, and reports the state that
 * configuration snapshots leave behind. beginDiagnosticsOperation sets busy_ and hands out a
 * context with a deadline, the session generation and a done callback that frees the slot. mu_
 * guards the state but is released around service calls, so the generation is compared again
 * afterwards and a reply for an earlier session ends as a stale error. A 501 reply sets disabled_,
 * which outweighs the configuration until the session state is reset.
 */
#include "desktop/diagnostics/diagnostics_session.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "api/client.h"
#include "apirecords/errors.h"
#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/app_info.h"

namespace tavro::desktop {

namespace {

base::Error fixedError(std::string kind, int64_t status, std::string code, bool retryable) {
  AppError e;
  e.Kind = std::move(kind);
  e.Status = status;
  e.Code = std::move(code);
  e.Retryable = retryable;
  return e.AsError();
}

base::Error validationError() {
  AppError e;
  e.Kind = "validation";
  return e.AsError();
}

// Returned when the session generation moved on while an operation was under way.
base::Error staleError() { return wrapError(apirecords::ErrStaleResponse); }

// An API reply with status 404 or 409: the request is gone at the service.
bool requestGone(const base::Error& err) {
  const auto* api = base::As<apirecords::APIError>(err);
  return api && (api->StatusCode == 404 || api->StatusCode == 409);
}

bool knownSource(const std::string& s) {
  return s == "user" || s == "feedback" || s == "requested" || s == "error_page";
}

}  // namespace

base::Error diagnosticsDisabledError() { return fixedError("not_implemented", 501, "DIAGNOSTICS_DISABLED", false); }
base::Error diagnosticsBusyError() { return fixedError("conflict", 0, "DIAGNOSTICS_BUSY", true); }
base::Error diagnosticsFeedbackSessionError() {
  return fixedError("conflict", 409, "DIAGNOSTICS_FEEDBACK_SESSION", false);
}
base::Error diagnosticsRequestClosedError() {
  return fixedError("conflict", 409, "DIAGNOSTICS_REQUEST_CLOSED", false);
}

std::string goArch(std::string_view machine) {
  const std::string m = base::ToLower(base::TrimSpace(machine));
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64" || m == "aarch64_be") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "386";
  // The prefix covers names such as "armv6l" and "armv7l"; the 64-bit names were matched above.
  if (base::HasPrefix(m, "armv") || m == "arm") return "arm";
  if (m == "riscv64") return "riscv64";
  if (m == "ppc64le") return "ppc64le";
  if (m == "ppc64") return "ppc64";
  if (m == "s390x") return "s390x";
  if (m == "mips64") return "mips64";
  if (m == "loongarch64") return "loong64";
  return m.empty() ? "unknown" : m;
}

std::string deviceInfo() {
  utsname u{};
  if (uname(&u) != 0) return "linux/unknown";
  return "linux/" + goArch(u.machine);
}

// The sign is taken apart from the digits because an offset under an hour has zero hours: -1800
// seconds gives a = 1800, so 0 hours and 30 minutes, printed "-00:30". If the local time can't be
// read, the offset stays 0 and the text is "+00:00".
std::string utcOffsetText(const base::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm local{};
  long offset = 0;
  if (localtime_r(&secs, &local)) offset = local.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  const long a = std::labs(offset);
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
}

DiagnosticsSession::DiagnosticsSession(DiagnosticsSessionOptions opts) : opts_(std::move(opts)) {
  generation_ = currentGeneration();
}

base::Time DiagnosticsSession::now() const { return base::Time::FromSys(opts_.clock->Now()); }

// Without the hook the generation is constantly 0, so the stale checks never trigger.
uint64_t DiagnosticsSession::currentGeneration() const { return opts_.generation ? opts_.generation() : 0; }

// Needs mu_ held. The request and its verbose window end together, and the zero time closes the
// journal's window as well.
void DiagnosticsSession::dropRequestLocked() {
  request_.reset();
  verboseUntil_ = base::Time();
  if (opts_.setVerboseUntil) opts_.setVerboseUntil(base::Time());
}

// Needs mu_ held. Cancelling only signals the running operation; busy_ stays set until that
// operation unwinds and calls done, so no second one can overlap it.
void DiagnosticsSession::resetForGenerationLocked(uint64_t generation) {
  if (cancel_) cancel_();
  dropRequestLocked();
  generation_ = generation;
  feedback_.clear();
  disabled_ = false;
}

void DiagnosticsSession::applyDiagnosticsConfig(const appconfig::Snapshot& snap, std::optional<uint64_t> generation) {
  std::lock_guard lock(mu_);
  const uint64_t current = currentGeneration();
  // A snapshot fetched for an earlier session must not bring its request into the current one.
  if (generation && *generation != current) return;
  enabled_ = snap.Flags.DiagnosticsUploadEnabled;
  generation_ = current;
  // State is rebuilt from the snapshot, so a request or window it no longer carries disappears
  // here.
  request_.reset();
  verboseUntil_ = base::Time();
  const base::Time t = now();
  if (enabled_ && !disabled_) {
    // Only a request that is unexpired and still pending or accepted is held; one with another
    // status counts as none.
    if (const auto& r = snap.DiagnosticsRequest;
        r && r->ExpiresAt.After(t) && (r->Status == "pending" || r->Status == "accepted")) {
      request_ = *r;
    }
    if (snap.DiagnosticsVerboseUntil && snap.DiagnosticsVerboseUntil->After(t)) {
      verboseUntil_ = *snap.DiagnosticsVerboseUntil;
    }
  }
  // Called even when the window is zero, which closes a window left open by an earlier snapshot.
  if (opts_.setVerboseUntil) opts_.setVerboseUntil(verboseUntil_);
}

void DiagnosticsSession::clearDiagnosticsSession() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_();
  dropRequestLocked();
  generation_ = currentGeneration();
  feedback_.clear();
  disabled_ = false;
  // The zero time makes the next signed-in status call fetch at once instead of waiting out the
  // interval.
  fetchAt_ = base::Time();
}

// Expiry is tested again on reading, so a request or window that lapses between two snapshots
// vanishes from the status without anything being changed.
DiagnosticsStatusOutput DiagnosticsSession::diagnosticsStatusLocked() const {
  DiagnosticsStatusOutput out;
  out.Enabled = uploadsEnabledLocked();
  if (!out.Enabled) return out;
  const base::Time t = now();
  if (verboseUntil_.After(t)) out.VerboseUntil = formatTime(verboseUntil_);
  if (request_ && request_->ExpiresAt.After(t)) {
    DiagnosticsRequestOutput r;
    r.ID = request_->ID;
    r.Status = request_->Status;
    r.ExpiresAt = formatTime(request_->ExpiresAt);
    if (request_->VerboseUntil && !request_->VerboseUntil->IsZero()) r.VerboseUntil = formatTime(*request_->VerboseUntil);
    out.Request = std::move(r);
  }
  return out;
}

// Refreshes the configuration when it is due, then answers from the held state. The fetch runs
// without mu_, and its result is applied only if generation g is still current.
DiagnosticsStatusOutput DiagnosticsSession::GetDiagnosticsStatus(const base::Context& ctx) {
  const uint64_t g = currentGeneration();
  // Read before diagnosticsMu: the session's hooks clear this state while
  // they hold the coordinator's lock.
  const bool signedIn = opts_.signedIn && opts_.signedIn();
  bool due = false;
  {
    std::lock_guard lock(mu_);
    const base::Time t = now();
    // With the default interval of 60 seconds, a call 59 seconds after the last fetch uses the
    // held state and one at 60 seconds fetches.
    if (signedIn && (fetchAt_.IsZero() || t.Sub(fetchAt_) >= opts_.fetchInterval)) {
      due = true;
      // Noted before the fetch starts, so a parallel call does not fetch too and a failed fetch is
      // not retried until the interval has passed.
      fetchAt_ = t;
    }
  }
  if (due && opts_.fetchConfig) {
    auto [fctx, cancel] = base::WithTimeout(api::WithExpectedGeneration(ctx, g), opts_.fetchTimeout, *opts_.clock);
    base::ScopedCancel scoped(cancel);
    // A failed fetch is ignored: the page still gets a status from what is held.
    if (auto snap = opts_.fetchConfig(fctx)) applyDiagnosticsConfig(*snap, g);
  }
  std::lock_guard lock(mu_);
  const uint64_t current = currentGeneration();
  // The session can change during the fetch; state of the earlier one is dropped before it could
  // be shown.
  if (current != generation_) resetForGenerationLocked(current);
  return diagnosticsStatusLocked();
}

// Claims the single operation slot. On success the caller must run done once, on whatever path it
// leaves, or later operations get the busy error.
base::Result<DiagnosticsSession::Operation> DiagnosticsSession::beginDiagnosticsOperation(const base::Context& ctx,
                                                                                         bool requireEnabled) {
  std::lock_guard lock(mu_);
  if (requireEnabled && !uploadsEnabledLocked()) return base::Fail(diagnosticsDisabledError());
  if (busy_) return base::Fail(diagnosticsBusyError());
  busy_ = true;
  const uint64_t g = currentGeneration();
  auto [opCtx, opCancel] = base::WithTimeout(ctx, opts_.operationTimeout, *opts_.clock);
  // Kept as a member so that clearing or resetting the session can stop the operation.
  cancel_ = opCancel;
  Operation op;
  op.ctx = api::WithExpectedGeneration(opCtx, g);
  op.generation = g;
  // Takes mu_ itself, so it must not be called with mu_ held. It holds its own copy of the cancel
  // function because cancel_ is shared state.
  op.done = [this, cancel = opCancel] {
    cancel();
    std::lock_guard l(mu_);
    busy_ = false;
    cancel_ = nullptr;
  };
  return op;
}

base::Result<DiagnosticsUploadOutput> DiagnosticsSession::UploadDiagnostics(const base::Context& ctx,
                                                                            const std::string& source,
                                                                            const std::string& feedbackID,
                                                                            const std::string& requestID) {
  auto op = beginDiagnosticsOperation(ctx, true);
  if (!op) return base::Fail(op.error());
  auto out = uploadDiagnostics(op->ctx, op->generation, source, feedbackID, requestID);
  op->done();
  return out;
}

// The upload itself, for a caller that already owns the operation slot. SubmitFeedback uses it
// directly, since the public method would find busy_ set and fail.
base::Result<DiagnosticsUploadOutput> DiagnosticsSession::uploadDiagnostics(const base::Context& ctx, uint64_t g,
                                                                            const std::string& source,
                                                                            const std::string& feedbackID,
                                                                            const std::string& requestID) {
  bool enabled = false;
  bool feedbackOK = true;
  {
    std::lock_guard lock(mu_);
    // Tested again because a snapshot or a 501 reply may have changed it since the operation
    // began.
    enabled = uploadsEnabledLocked();
    if (source == "feedback") {
      auto it = feedback_.find(feedbackID);
      // The feedback must have been created in this same session generation; an unknown or empty
      // ID is refused.
      feedbackOK = !feedbackID.empty() && it != feedback_.end() && it->second == g;
    }
  }
  if (!enabled) return base::Fail(diagnosticsDisabledError());
  if (!feedbackOK) return base::Fail(diagnosticsFeedbackSessionError());
  if (!knownSource(source)) return base::Fail(validationError());
  // Naming a request ties the upload to it whatever the source: a "user" upload with a request ID
  // also needs that request to be accepted and unexpired.
  if (!requestID.empty() || source == "requested") {
    std::lock_guard lock(mu_);
    const bool open = request_ && request_->ID == requestID && request_->Status == "accepted" &&
                      request_->ExpiresAt.After(now()) && g == generation_;
    if (!open) return base::Fail(diagnosticsRequestClosedError());
  }
  if (currentGeneration() != g) return base::Fail(staleError());

  auto archive = opts_.buildArchive ? opts_.buildArchive(ctx) : base::Result<std::string>(base::Fail(
                                                                    base::Error::New("diagnostic archive unavailable")));
  if (!archive) return base::Fail(wrapError(archive.error()));
  // Building the archive takes time without the lock, so the session and the deadline are checked
  // once more before the data is sent.
  if (currentGeneration() != g) return base::Fail(staleError());
  if (base::Error e = ctx.Err()) return base::Fail(wrapError(e));

  auto resp = opts_.upload ? opts_.upload(ctx, *archive, source, feedbackID, requestID)
                           : base::Result<api::DiagnosticsUploadResponse>(
                                 base::Fail(base::Error::New("diagnostics service unavailable")));
  // Comes before the reply is looked at, so neither success nor failure of an old session touches
  // the new one's state.
  if (currentGeneration() != g) return base::Fail(staleError());
  if (!resp) {
    if (!requestID.empty() && requestGone(resp.error())) {
      std::lock_guard lock(mu_);
      // A snapshot may have replaced the request during the upload, so it is dropped only if it
      // still has the same ID.
      if (currentGeneration() == g && request_ && request_->ID == requestID) dropRequestLocked();
    }
    handleDiagnosticsError(resp.error(), g);
    handleDiagnosticsAuthError(ctx, resp.error(), g);
    return base::Fail(wrapError(resp.error()));
  }
  if (!requestID.empty()) {
    std::lock_guard lock(mu_);
    if (currentGeneration() != g) return base::Fail(staleError());
    // A successful upload fulfils the request, so the request goes and its verbose window closes.
    if (request_ && request_->ID == requestID) dropRequestLocked();
  }
  if (opts_.record) {
    logging::Record r;
    r.Level = "info";
    r.Cat = "app";
    r.Event = "diagnostics_uploaded";
    opts_.record(r);
  }
  return DiagnosticsUploadOutput{resp->Code, resp->ExpiresAt};
}

base::Result<DiagnosticsStatusOutput> DiagnosticsSession::RespondDiagnosticsRequest(const base::Context& ctx,
                                                                                  const std::string& requestID,
                                                                                  bool accept) {
  auto op = beginDiagnosticsOperation(ctx, true);
  if (!op) return base::Fail(op.error());
  // Frees the slot on every return. It is declared before the locks below, so it is destroyed
  // after them; done locks mu_ and would otherwise block on a mutex this thread holds.
  struct Done {
    std::function<void()> fn;
    ~Done() { fn(); }
  } done{op->done};
  const uint64_t g = op->generation;

  // The identifier becomes a path segment: refused before any request.
  const std::string_view trimmed = base::TrimSpace(requestID);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return base::Fail(validationError());

  // A copy, because mu_ is released for the service call and request_ may change meanwhile.
  apirecords::DiagnosticsRequest held;
  {
    std::lock_guard lock(mu_);
    const bool open = request_ && request_->ID == requestID && request_->ExpiresAt.After(now()) && g == generation_;
    if (!open) return base::Fail(diagnosticsRequestClosedError());
    held = *request_;
  }
  auto reply = opts_.requestAction ? opts_.requestAction(op->ctx, requestID, accept)
                                   : base::Result<apirecords::DiagnosticsRequest>(
                                         base::Fail(base::Error::New("diagnostics service unavailable")));
  if (currentGeneration() != g) return base::Fail(staleError());
  // A 404 or 409 is not treated as a plain failure: the local request has to be dropped too.
  const bool gone = !reply && requestGone(reply.error());
  if (!reply && !gone) {
    handleDiagnosticsError(reply.error(), g);
    handleDiagnosticsAuthError(op->ctx, reply.error(), g);
    return base::Fail(wrapError(reply.error()));
  }
  std::lock_guard lock(mu_);
  if (currentGeneration() != g) return base::Fail(staleError());
  // A snapshot may have removed or replaced the request while the service was answering.
  if (!request_ || request_->ID != requestID) return base::Fail(diagnosticsRequestClosedError());
  // Declining a request that is already gone succeeds, as the outcome is the same.
  if (gone || !accept) {
    dropRequestLocked();
    // The service no longer holds the request: an acceptance did not happen.
    if (gone && accept) return base::Fail(diagnosticsRequestClosedError());
    return diagnosticsStatusLocked();
  }
  // ID and expiry stay those of the held request; only the verbose window comes from the reply.
  apirecords::DiagnosticsRequest accepted = held;
  accepted.Status = "accepted";
  accepted.VerboseUntil = reply->VerboseUntil;
  request_ = accepted;
  // A missing or past window in the reply leaves the current one as it is.
  if (reply->VerboseUntil && reply->VerboseUntil->After(now())) {
    verboseUntil_ = *reply->VerboseUntil;
    if (opts_.setVerboseUntil) opts_.setVerboseUntil(verboseUntil_);
  }
  return diagnosticsStatusLocked();
}

base::Result<FeedbackOutput> DiagnosticsSession::SubmitFeedback(const base::Context& ctx, const FeedbackInput& in) {
  // Uploads need to be enabled only when diagnostics are attached; plain feedback goes through
  // without them.
  auto op = beginDiagnosticsOperation(ctx, in.AttachDiagnostics);
  if (!op) return base::Fail(op.error());
  struct Done {
    std::function<void()> fn;
    ~Done() { fn(); }
  } done{op->done};
  const uint64_t g = op->generation;

  api::FeedbackRequest req;
  req.Type = std::string(base::TrimSpace(in.Type));
  req.Subject = std::string(base::TrimSpace(in.Subject));
  req.Message = std::string(base::TrimSpace(in.Message));
  req.Platform = opts_.platform;
  req.AppVersion = opts_.appVersion;
  req.DeviceInfo = opts_.deviceInfo;
  auto sent = opts_.createFeedback ? opts_.createFeedback(op->ctx, req)
                                   : base::Result<api::FeedbackResponse>(
                                         base::Fail(base::Error::New("diagnostics service unavailable")));
  if (currentGeneration() != g) return base::Fail(staleError());
  if (!sent) {
    handleDiagnosticsAuthError(op->ctx, sent.error(), g);
    return base::Fail(wrapError(sent.error()));
  }
  {
    std::lock_guard lock(mu_);
    if (currentGeneration() != g) return base::Fail(staleError());
    // Keeps the map bounded: with the default limit of 64, the 65th ID clears the others and is
    // then stored alone. An upload naming a cleared ID gets the feedback session error.
    if (feedback_.size() >= opts_.maxFeedbackIDs) feedback_.clear();
    feedback_[sent->FeedbackID] = g;
  }
  FeedbackOutput out;
  out.FeedbackID = sent->FeedbackID;
  if (in.AttachDiagnostics) {
    // From here the feedback exists at the service, so a failed upload is reported inside the
    // result instead of failing the call. Only a changed session still does that.
    auto up = uploadDiagnostics(op->ctx, g, "feedback", sent->FeedbackID, "");
    if (currentGeneration() != g) return base::Fail(staleError());
    if (up) {
      out.Diagnostics = *up;
    } else {
      out.AttachmentError = mapError(up.error()).Error();
    }
  }
  return out;
}

// Reacts only to status 501, the service saying it does not offer diagnostics. Locks mu_, so
// callers must not hold it.
void DiagnosticsSession::handleDiagnosticsError(const base::Error& err, uint64_t g) {
  const auto* api = base::As<apirecords::APIError>(err);
  if (!api || api->StatusCode != 501) return;
  std::lock_guard lock(mu_);
  if (currentGeneration() != g) return;
  // Later snapshots do not undo this; clearing or resetting the session does.
  disabled_ = true;
  dropRequestLocked();
}

// Must be called without mu_, because the coordinator may clear this session's state in response,
// and that locks mu_.
void DiagnosticsSession::handleDiagnosticsAuthError(const base::Context& ctx, const base::Error& err, uint64_t g) {
  if (currentGeneration() != g || !opts_.handleAuthError) return;
  // Other errors say nothing about the sign-in and are left to the caller.
  if (!apirecords::IsSessionInvalid(err) && !apirecords::IsAuthHeaderRequired(err) && !base::Is(err, apirecords::ErrNoLocalToken)) return;
  // Detached from the operation's cancellation, since clearing the session cancels that operation
  // and would cut the handling short. Its own timeout bounds it instead.
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), opts_.authTimeout, *opts_.clock);
  base::ScopedCancel scoped(cancel);
  opts_.handleAuthError(c, err);
}

}  // namespace tavro::desktop
