/*
 * Sends one line over a Unix stream socket and gathers the answer until a newline, a closed peer
 * or a failed read. Each call uses its own connection, so calls share no state.
 */
#include "testing/hook_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace tavro::shell::testing {

std::string HookCommand(const std::string& socketPath, const std::string& line, int timeout_s) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  timeval tv{timeout_s, 0};
  // A read that waits longer fails and ends the loop below; zero would mean waiting without limit.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  std::string out = line + "\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
    char buf[4096];
    while (reply.empty() || reply.back() != '\n') {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

}  // namespace tavro::shell::testing
