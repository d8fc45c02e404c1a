// The command line of the desktop process: the whole-argument flags and the
// "zelmar://" deep links, from this launch or handed over by a second one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "bridge.h"

namespace tavro::shell {

inline constexpr std::string_view kAcceptanceControlFlag = "--acceptance-control-stdin";
inline constexpr std::string_view kAutostartFlag = "--autostart";

// Whether any argument equals flag exactly.
bool HasArg(const std::vector<std::string>& args, std::string_view flag);
// The trimmed argument when, lower-cased, it begins with "zelmar://"; else empty.
std::string DeepLinkArg(std::string_view arg);

// Hands every deep link among args to the backend's HandleDeepLink (2-second
// deadline each, on clock); a refused link is logged and dropped. Returns whether any
// link was classified as a checkout return. Does nothing when not enabled.
bool handleDeepLinkArgs(BridgeBackend& receiver, const std::vector<std::string>& args, bool enabled,
                        base::Clock& clock);

// Runs in the first instance with a second launch's arguments: deep links
// first, then show unless "--autostart" is among them, then "checkout:return"
// when a checkout return came in.
void handleSecondInstanceLaunch(BridgeBackend& receiver, const std::vector<std::string>& args, bool enabled,
                                const std::function<void()>& show,
                                const std::function<void(std::string_view)>& emit, base::Clock& clock);

}  // namespace tavro::shell
