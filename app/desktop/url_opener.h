// The one way the shell opens an address outside the app: https only, with a
// host and no user part, handed to xdg-open (by absolute path, the address as
// its single argument, no shell), without waiting for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavro::shell {

// The trimmed address when it may be opened; an error saying why not.
base::Result<std::string> CheckOpenableURL(std::string_view text);

struct UrlOpenerOptions {
  std::string program = "/usr/bin/xdg-open";  // absolute path
};

// Starts the opener for an address that CheckOpenableURL accepts. The error
// is a refused address or a failed start; when the opener starts but then
// fails (no browser, refused), failed is called with the reason on the main
// loop.
base::Error OpenExternalURL(const UrlOpenerOptions& opts, std::string_view text,
                            std::function<void(const base::Error&)> failed = {});

}  // namespace tavro::shell
