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

}  // namespace tavro::desktop
