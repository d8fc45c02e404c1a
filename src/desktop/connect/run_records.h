// Connection runs and the connection mode: the context keys of a run, the
// run a connect holds, and the records of "connection-mode.json" and of the
// page's mode read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "desktop/connect_mode.h"

namespace tavro::desktop {

// The epoch a piece of work belongs to; beginConnectionRun prefers it over
// its epoch argument.
inline constexpr base::ContextKey<uint64_t> connectionEpochKey{"connectionEpoch"};
// Set (true) by the recovery paths on a switch they start.
inline constexpr base::ContextKey<bool> autoSwitchKey{"autoSwitch"};

// One connection run: its context (cancelled by a stop) and the function
// that ends it (cancels the context and ends the registration; later calls
// do nothing).
struct ConnectionRun {
  base::Context ctx;
  std::function<void()> finish;
};

// The content of "connection-mode.json": one compact object.
struct ConnectionModeFile {
  // As read: any text; ConnectionSelection::Load makes it "auto" or "manual".
  base::OpenEnum<ConnectMode> Mode = ConnectMode::kAuto;
  std::string NodeID;        // always empty in auto mode
  base::Time SuppressUntil;  // no auto-select prompt before it; zero: none

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = ConnectionModeFile;
    return std::make_tuple(F("mode", &S::Mode), F("nodeId", &S::NodeID, Omit::kEmpty),
                           F("suppressUntil", &S::SuppressUntil));
  }
};

struct ConnectionModeOutput {
  ConnectMode Mode = ConnectMode::kUnknown;
  std::string NodeID;
  bool AutoSelectAvailable = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = ConnectionModeOutput;
    return std::make_tuple(F("mode", &S::Mode), F("nodeId", &S::NodeID, Omit::kEmpty),
                           F("autoSelectAvailable", &S::AutoSelectAvailable));
  }
};

}  // namespace tavro::desktop
