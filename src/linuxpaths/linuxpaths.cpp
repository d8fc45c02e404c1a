/*
 * Builds the daemon's folder names by putting one leaf name, chosen by the channel flag, under
 * fixed system roots; the socket path extends the run folder.
 */
#include "linuxpaths/linuxpaths.h"

namespace tavro::linuxpaths {

namespace {
std::string leaf(bool test_channel) {
  return test_channel ? "zelmar-test" : "zelmar";
}
}  // namespace

std::string RunDir(bool test_channel) {
  return "/run/" + leaf(test_channel);
}
std::string StateDir(bool test_channel) {
  return "/var/lib/" + leaf(test_channel);
}
std::string LogDir(bool test_channel) {
  return "/var/log/" + leaf(test_channel);
}
std::string SocketPath(bool test_channel) {
  return RunDir(test_channel) + "/rodudu.sock";
}

}  // namespace tavro::linuxpaths
