// What a failed step of the connect road becomes before the user sees it.
//
// The functions here only choose which error is returned; they never fail.
// Errors meant for the interface carry a UserError payload: App's error
// mapping turns that payload into its AppError field for field (it ranks with
// "holds an AppError", the first rule of the mapping). Everything else is left
// to that mapping as usual.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/policy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "desktop/app_error.h"
#include "networkstatus/network_status.h"

namespace tavro::desktop {

// The fields of the interface's error record that an error of this package
// fixes. Kind is never empty.
struct UserError {
  std::string Kind;
  std::string Code;
  int HelpID = 0;
  std::string Message;
  bool Retryable = false;
  bool OtherVPN = false;
};

// An error whose text is `text`, that answers Is() for `sentinel` and every
// tag given, and carries `shown` as its payload.
base::Error MakeUserError(const base::Error& sentinel, UserError shown, std::vector<base::Error> tags = {});

// The record the user sees when the daemon does not answer: kind
// "service_unavailable", code "LOCAL_SERVICE_UNAVAILABLE", help 59, message
// "background service is not running", retryable.
UserError BackgroundServiceUserError();

// "background service is not running". The error made by
// BackgroundServiceUnavailable answers Is() for it and for
// ipc::ErrServiceUnavailable, so the plain mapping gives the same record.
extern const base::Error ErrBackgroundServiceUnavailable;

// Why the daemon is taken to be unavailable, kept for the support log. It is a
// payload only: it is not part of the error chain, so a cancellation or a
// permission error inside it never changes how the error is shown.
struct UnavailableCause {
  base::Error Cause;
};

// The daemon-unavailable error; `cause` (may be empty) is kept as an
// UnavailableCause payload of a wrapping node.
base::Error BackgroundServiceUnavailable(const base::Error& cause = {});

// The failure that moves a connect to its next candidate.
extern const base::Error ErrTunnelProbeFailed;  // "tunnel reachability probe failed"
// The daemon could not finish cleaning a tunnel up.
extern const base::Error ErrTunnelCleanupIncomplete;  // "tunnel cleanup incomplete"

// base::JoinErrors, by the name the connect road uses.
inline base::Error joinErrors(const std::vector<base::Error>& errs) { return base::JoinErrors(errs); }

// What the classification may consult. Every member may be absent.
struct ConnectFailureContext {
  // The API client's failure classifier (it may probe the network). Absent:
  // the App has no API client.
  std::function<base::Error(const base::Context&, const base::Error&)> classify;
  // The device network state; absent: the unknown state.
  std::function<networkstatus::State()> networkState;
  // The API client's active base address.
  std::function<std::string()> activeBaseURL;
  // Logs a network failure and returns the form the connect road hands on;
  // absent: the failure's error as it is.
  std::function<base::Error(const networkstatus::FailurePtr&)> networkFailure;
  // Whether the error already is the interface's own error record (App's
  // AppError, which keeps no chain).
  std::function<bool(const base::Error&)> isAppError;
  // Further errors kept as they are (the session coordinator's "login
  // required").
  std::vector<base::Error> keep;
};

// A failed connect step (session, server list, preparation): kept as it is
// when it is a probe failure, an incomplete clean-up, a cancellation, a kept
// error, a network failure, a sandbox verdict, an error for the interface or
// a service reply; otherwise the classifier's network failure, else as it is.
// A deadline expiry is classified.
base::Error ClassifyConnectFailure(const base::Context& ctx, const base::Error& err, const ConnectFailureContext& fc);

// A failed tunnel start: the daemon-unavailable error when the daemon could
// not be reached (or there is no API client to ask); a sandbox verdict as it
// is; otherwise the classifier's network failure, a cancellation as it is, and
// anything else a "V1" network failure whose cause is the start's error.
base::Error ClassifyTunnelStartFailure(const base::Context& ctx, const base::Error& err,
                                       const ConnectFailureContext& fc);

// The error is, or wraps, a network failure.
bool IsNetworkFailure(const base::Error& err);

// Whole seconds from start to end: 0 when start is unset or end lies before it.
int64_t ElapsedSeconds(const base::Time& start, const base::Time& end);

// The key of the first section, in section order, holding a server whose
// node identifier is exactly nodeID; empty when none does.
std::string SectionKeyOf(const std::vector<access::Section>& sections, std::string_view nodeID);
// The same over a published server snapshot (its `sections`); empty without one.
template <class Snapshot>
std::string SectionKeyOf(const std::shared_ptr<const Snapshot>& snapshot, std::string_view nodeID) {
  return snapshot ? SectionKeyOf(snapshot->sections, nodeID) : std::string();
}

// A stable name of the error's own kind, without unwrapping it: the record it
// carries itself ("desktop.AppError", "api.APIError", "networkstatus.Failure",
// "sandbox.PermissionError", "desktop.UserError", "desktop.UnavailableCause"),
// else "base.joinError" for several causes, "base.wrapError" for one and
// "base.errorString" for none.
std::string ErrorTypeName(const base::Error& err);

// What the journal of a failed connect preflight says of the server snapshot
// in memory.
struct PreflightSnapshot {
  base::Time fetchedAt;  // zero: an expired snapshot
  std::string userID;
};

// The fields of the "connect_preflight_failed" journal event, in order:
// "stage", "kind", "network_code", "reason", "err_type", and with a snapshot
// "snapshot_age_ms" (milliseconds since its fetch; an expired one reads as the
// largest age) and "snapshot_user_matches".
json::Value PreflightFields(std::string_view stage, const base::Error& err, const AppError& shown,
                            const std::optional<PreflightSnapshot>& snapshot, std::string_view sessionUserID,
                            const base::Time& now);

}  // namespace tavro::desktop
