/*
 * Holds the connect progress and the last known connection state behind two separate locks, so a
 * reader of one does not wait for a writer of the other; readers get copies.
 */
#include "desktop/connect/progress_board.h"

namespace tavro::desktop {

void ProgressBoard::Set(const std::function<void(ConnectProgress&)>& mutate) {
  std::lock_guard lock(mu_);
  mutate(progress_);
  if (watch_) watch_(progress_);
}

ConnectProgress ProgressBoard::Snapshot() {
  std::lock_guard lock(mu_);
  return progress_;
}

bool ProgressBoard::Busy() {
  std::lock_guard lock(mu_);
  const ConnectPhase phase = progress_.Phase;
  // The resting phases are named and the rest count as busy, so a phase added later is busy unless
  // it is excluded here.
  return phase != ConnectPhase::kNone && phase != ConnectPhase::kIdle && phase != ConnectPhase::kFailed;
}

void ProgressBoard::SetWatch(Watch watch) {
  std::lock_guard lock(mu_);
  watch_ = std::move(watch);
}

void ProgressBoard::RememberState(const ConnectionStateValue& state) {
  std::lock_guard lock(stateMu_);
  lastState_ = state;
}

std::optional<ConnectionStateValue> ProgressBoard::LastState() {
  std::lock_guard lock(stateMu_);
  return lastState_;
}

}  // namespace tavro::desktop
