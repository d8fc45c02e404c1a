// The connection state the page, the tray and the launch read: the daemon's
// tunnel status, where a recovering tunnel or an automatic pick still under
// way reads as connecting.
#pragma once

#include <span>

#include "base/wire_enum.h"
#include "ipc/records.h"

namespace tavro::desktop {

// The daemon may add statuses: one the table lacks is kept as kUnknown with
// its text, so it reaches the page as the daemon sent it and compares equal
// to no known state.
enum class ConnectionState { kUnknown, kConnected, kConnecting, kRecovering, kDisconnecting, kDisconnected, kFailed };
inline constexpr base::WireName<ConnectionState> kConnectionStateNames[] = {
    {ConnectionState::kConnected, "connected"},
    {ConnectionState::kConnecting, "connecting"},
    {ConnectionState::kRecovering, "recovering"},
    {ConnectionState::kDisconnecting, "disconnecting"},
    {ConnectionState::kDisconnected, "disconnected"},
    {ConnectionState::kFailed, "failed"},
};
constexpr auto WireNames(ConnectionState) {
  return std::span(kConnectionStateNames);
}
using ConnectionStateValue = base::OpenEnum<ConnectionState>;

// The state a daemon status names, its text kept as it came.
inline ConnectionStateValue ConnectionStateOf(const ipc::StatusValue& status) {
  return ConnectionStateValue::FromText(status.Text());
}

}  // namespace tavro::desktop
