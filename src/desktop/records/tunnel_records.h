// What the orphan check and the path confirmation answer the page.
#pragma once

#include <span>

#include "base/json.h"
#include "base/wire_enum.h"

namespace tavro::desktop {

// The orphan check's answer.
enum class OrphanAnswer { kUnknown, kNone, kSkipped, kCleaned, kFailed };
inline constexpr base::WireName<OrphanAnswer> kOrphanAnswerNames[] = {
    {OrphanAnswer::kUnknown, "unknown"}, {OrphanAnswer::kNone, "none"},     {OrphanAnswer::kSkipped, "skipped"},
    {OrphanAnswer::kCleaned, "cleaned"}, {OrphanAnswer::kFailed, "failed"},
};
constexpr auto WireNames(OrphanAnswer) {
  return std::span(kOrphanAnswerNames);
}

// The path confirmation's answer.
enum class ConfirmAnswer { kSkipped, kFresh, kConfirmed, kFailed };
inline constexpr base::WireName<ConfirmAnswer> kConfirmAnswerNames[] = {
    {ConfirmAnswer::kSkipped, "skipped"},
    {ConfirmAnswer::kFresh, "fresh"},
    {ConfirmAnswer::kConfirmed, "confirmed"},
    {ConfirmAnswer::kFailed, "failed"},
};
constexpr auto WireNames(ConfirmAnswer) {
  return std::span(kConfirmAnswerNames);
}

struct OrphanTunnelOutput {
  OrphanAnswer State = OrphanAnswer::kUnknown;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("state", &OrphanTunnelOutput::State)); }
};
struct TunnelConfirmOutput {
  ConfirmAnswer State = ConfirmAnswer::kSkipped;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("state", &TunnelConfirmOutput::State)); }
};

// The system tunnel as the daemon last told it; kUnknown when nothing fresh
// was observed.
enum class SystemTunnel { kUnknown, kPresent, kAbsent };
inline constexpr base::WireName<SystemTunnel> kSystemTunnelNames[] = {
    {SystemTunnel::kUnknown, "unknown"},
    {SystemTunnel::kPresent, "present"},
    {SystemTunnel::kAbsent, "absent"},
};
constexpr auto WireNames(SystemTunnel) {
  return std::span(kSystemTunnelNames);
}

// The client's own tunnel as the daemon last told it.
enum class AppTunnel { kConnected, kConnecting, kDisconnecting, kReasserting, kDisconnected };
inline constexpr base::WireName<AppTunnel> kAppTunnelNames[] = {
    {AppTunnel::kConnected, "connected"},
    {AppTunnel::kConnecting, "connecting"},
    {AppTunnel::kDisconnecting, "disconnecting"},
    {AppTunnel::kReasserting, "reasserting"},
    {AppTunnel::kDisconnected, "disconnected"},
};
constexpr auto WireNames(AppTunnel) {
  return std::span(kAppTunnelNames);
}

}  // namespace tavro::desktop
