#include "desktop/attempt_evidence.h"

#include "base/context.h"

namespace tavro::desktop {

std::string_view StartResultText(StartResult r) {
  switch (r) {
    case StartResult::kNone:
      return "";
    case StartResult::kAck:
      return "ack";
    case StartResult::kIPCError:
      return "ipc_error";
    case StartResult::kIPCTimeout:
      return "ipc_timeout";
  }
  return "";
}

StartResult StartResultOf(const base::Error& err) {
  if (!err) return StartResult::kAck;
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrCanceled)) return StartResult::kIPCTimeout;
  return StartResult::kIPCError;
}

void RecordServiceAttempt(AttemptTimeline& rec, const ipc::StatusResult& status) {
  if (!status.attempt_id.empty()) rec.AttemptID = status.attempt_id;
  if (!status.attempt) return;
  rec.ServiceAttempt = status.attempt;
  rec.TerminalState = base::OpenEnum<AttemptState>::FromText(status.attempt->state);
  if (!status.attempt->failure_reason.empty()) {
    rec.FailureReason = base::OpenEnum<AttemptFailure>::FromText(status.attempt->failure_reason);
  }
  rec.CleanupTrigger = status.attempt->cleanup_trigger;
}

}  // namespace tavro::desktop
