// Folders of the background daemon on Linux. Each function takes the
// test-channel flag: the test build's daemon lives in "zelmar-test" folders so
// that it can run beside the released one.
#pragma once

#include <string>

namespace tavro::linuxpaths {

// "/run/zelmar" or "/run/zelmar-test": holds the daemon's socket.
std::string RunDir(bool test_channel);
// "/var/lib/zelmar" or "/var/lib/zelmar-test": the daemon's crash and exit records live in its "crash" folder.
std::string StateDir(bool test_channel);
// "/var/log/zelmar" or "/var/log/zelmar-test": the daemon's diagnostics journal.
std::string LogDir(bool test_channel);
// RunDir joined with "rodudu.sock".
std::string SocketPath(bool test_channel);

}  // namespace tavro::linuxpaths
