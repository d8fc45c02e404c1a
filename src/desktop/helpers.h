// Small helpers many concerns share.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/result.h"

namespace tavro::desktop {

// The host of the neutral connectivity check whose plain address the
// network-login opener may open (a captive portal intercepts it).
inline constexpr const char* kCaptivePortalProbeHost = "www.msftconnecttest.com";

// No error for an address the opener may open: https, or the neutral check's
// plain address exactly.
base::Error checkExternalURL(std::string_view url);
bool isCaptivePortalProbeURL(std::string_view url);

// The request trigger labels that network-error events keep.
const std::set<std::string, std::less<>>& knownRequestTriggers();

// The first text that is not blank, trimmed; empty when none.
std::string firstNonEmpty(const std::vector<std::string>& texts);
// Every text trimmed, blanks dropped, order kept.
std::vector<std::string> compactStrings(const std::vector<std::string>& texts);

// Starts argv[0] (an absolute path) with the arguments, without a shell and
// without waiting; the caller reaps the child.
base::Result<pid_t> spawnProgram(const std::vector<std::string>& argv);

}  // namespace tavro::desktop
