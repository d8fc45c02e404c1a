#include "desktop/connect_failure.h"

#include <chrono>
#include <limits>
#include <utility>

#include "apirecords/errors.h"
#include "ipc/protocol.h"
#include "networkstatus/network_status.h"
#include "sandbox/sandbox.h"

namespace tavro::desktop {

using base::Error;

const Error ErrBackgroundServiceUnavailable = Error::New("background service is not running");
const Error ErrTunnelProbeFailed = Error::New("tunnel reachability probe failed");
const Error ErrTunnelCleanupIncomplete = Error::New("tunnel cleanup incomplete");

Error MakeUserError(const Error& sentinel, UserError shown, std::vector<Error> tags) {
  Error e = base::MakeError(sentinel.Text(), {}, std::move(shown)).Tagged(sentinel);
  for (const Error& t : tags) e = e.Tagged(t);
  return e;
}

UserError BackgroundServiceUserError() {
  UserError u;
  u.Kind = "service_unavailable";
  u.Code = "LOCAL_SERVICE_UNAVAILABLE";
  u.HelpID = 59;
  u.Message = "background service is not running";
  u.Retryable = true;
  return u;
}

Error BackgroundServiceUnavailable(const Error& cause) {
  Error e = MakeUserError(ErrBackgroundServiceUnavailable, BackgroundServiceUserError(), {ipc::ErrServiceUnavailable});
  if (!cause) return e;
  return base::MakeError(e.Text(), {e}, UnavailableCause{cause});
}

bool IsNetworkFailure(const Error& err) { return networkstatus::AsFailure(err) != nullptr; }

namespace {

bool isCancellation(const Error& err) { return base::Is(err, base::ErrCanceled); }

bool isSandboxVerdict(const Error& err) { return base::As<sandbox::PermissionError>(err) != nullptr; }

bool isForInterface(const Error& err, const ConnectFailureContext& fc) {
  if (base::As<UserError>(err)) return true;
  return fc.isAppError && fc.isAppError(err);
}

Error handOnNetworkFailure(const networkstatus::FailurePtr& f, const ConnectFailureContext& fc) {
  if (fc.networkFailure) return fc.networkFailure(f);
  return networkstatus::FailureError(f);
}

}  // namespace

Error ClassifyConnectFailure(const base::Context& ctx, const Error& err, const ConnectFailureContext& fc) {
  if (!err || !fc.classify) return err;
  if (base::Is(err, ErrTunnelProbeFailed) || base::Is(err, ErrTunnelCleanupIncomplete) || isCancellation(err) ||
      IsNetworkFailure(err) || isSandboxVerdict(err) || isForInterface(err, fc) ||
      base::As<apirecords::APIError>(err) != nullptr) {
    return err;
  }
  for (const Error& k : fc.keep) {
    if (base::Is(err, k)) return err;
  }
  Error classified = fc.classify(ctx, err);
  if (IsNetworkFailure(classified)) return classified;
  return err;
}

Error ClassifyTunnelStartFailure(const base::Context& ctx, const Error& err, const ConnectFailureContext& fc) {
  if (!err) return err;
  if (base::Is(err, ipc::ErrServiceUnavailable)) return BackgroundServiceUnavailable(err);
  // A verdict of the sandbox check names what to grant; it is no network
  // condition of the node.
  if (isSandboxVerdict(err) || isForInterface(err, fc)) return err;
  if (!fc.classify) return err;
  Error classified = fc.classify(ctx, err);
  if (networkstatus::FailurePtr f = networkstatus::AsFailure(classified)) return handOnNetworkFailure(f, fc);
  if (isCancellation(classified)) return classified;
  networkstatus::State state = fc.networkState ? fc.networkState() : networkstatus::State{};
  std::string entry = fc.activeBaseURL ? fc.activeBaseURL() : std::string();
  return handOnNetworkFailure(
      networkstatus::NewFailure(networkstatus::Code::kTunnelStart, state, std::move(entry), err), fc);
}

std::string SectionKeyOf(const std::vector<access::Section>& sections, std::string_view nodeID) {
  for (const access::Section& section : sections) {
    for (const apirecords::GroupedServer& server : section.Servers) {
      if (access::NodeID(server) == nodeID) return section.Key;
    }
  }
  return {};
}

namespace {

// The payload of type T when err carries it itself, not through a cause.
template <class T>
bool carriesItself(const Error& err) {
  const std::any* own = base::FindPayload(err, typeid(T));
  if (!own) return false;
  for (const Error& cause : err.Wrapped()) {
    if (base::FindPayload(cause, typeid(T)) == own) return false;
  }
  return true;
}

}  // namespace

std::string ErrorTypeName(const Error& err) {
  if (!err) return "";
  if (carriesItself<AppError>(err)) return "desktop.AppError";
  if (carriesItself<apirecords::APIError>(err)) return "api.APIError";
  if (carriesItself<networkstatus::FailurePtr>(err)) return "networkstatus.Failure";
  if (carriesItself<sandbox::PermissionError>(err)) return "sandbox.PermissionError";
  if (carriesItself<UserError>(err)) return "desktop.UserError";
  if (carriesItself<UnavailableCause>(err)) return "desktop.UnavailableCause";
  const size_t causes = err.Wrapped().size();
  if (causes > 1) return "base.joinError";
  if (causes == 1) return "base.wrapError";
  return "base.errorString";
}

json::Value PreflightFields(std::string_view stage, const Error& err, const AppError& shown,
                            const std::optional<PreflightSnapshot>& snapshot, std::string_view sessionUserID,
                            const base::Time& now) {
  json::Value f = json::Value::object();
  f["stage"] = std::string(stage);
  f["kind"] = shown.Kind;
  f["network_code"] = shown.NetworkCode;
  f["reason"] = shown.Reason;
  f["err_type"] = ErrorTypeName(err);
  if (snapshot) {
    int64_t ageMs = std::numeric_limits<int64_t>::max() / 1000000;  // no fetch time: the largest age
    if (!snapshot->fetchedAt.IsZero()) {
      ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(snapshot->fetchedAt)).count();
    }
    f["snapshot_age_ms"] = ageMs;
    f["snapshot_user_matches"] = snapshot->userID == sessionUserID;
  }
  return f;
}

int64_t ElapsedSeconds(const base::Time& start, const base::Time& end) {
  if (start.IsZero() || end.Before(start)) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(end.Sub(start)).count();
}

}  // namespace tavro::desktop
