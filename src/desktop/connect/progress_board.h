// ProgressBoard: the connect progress that the interface polls, and the
// connection state last answered from a successful daemon status.
//
// Set is the progress record's only writer: the edit and the watch (which
// sees each record written, for tests that follow every phase) both run
// under the board's lock (progressMu), so an edit and a watch must not call
// back into the board. The last state has a lock of its own; both are held
// only for a copy or one edit, never across a daemon or service call.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/connection_state.h"
#include "desktop/records/connection_records.h"

namespace tavro::desktop {

class ProgressBoard {
 public:
  using Watch = std::function<void(const ConnectProgress&)>;

  // Edits the record, then shows the result to the watch.
  void Set(const std::function<void(ConnectProgress&)>& mutate);
  ConnectProgress Snapshot();
  // A connect is under way: a phase other than none, idle or failed.
  bool Busy();
  // Replaces the watch (null: none).
  void SetWatch(Watch watch);

  // The connection state last answered from a daemon status; none before
  // the first.
  void RememberState(const ConnectionStateValue& state);
  std::optional<ConnectionStateValue> LastState();

 private:
  std::mutex mu_;  // progressMu
  ConnectProgress progress_{.Phase = ConnectPhase::kNone};
  Watch watch_;

  std::mutex stateMu_;  // connectionStateMu, a leaf
  std::optional<ConnectionStateValue> lastState_;
};

}  // namespace tavro::desktop
