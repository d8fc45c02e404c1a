// Client of the shell's developer and test hook: one JSON command line to the
// hook's Unix socket, one JSON reply line back. Used by the window tests and
// the shell benchmarks; never part of the shipped client.
#pragma once

#include <string>

namespace tavro::shell::testing {

// The reply line; empty when the hook is not there or does not answer within
// timeout_s seconds.
std::string HookCommand(const std::string& socket_path, const std::string& json_line, int timeout_s = 10);

}  // namespace tavro::shell::testing
