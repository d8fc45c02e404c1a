#include "socks_entry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro::standin {

namespace {

bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

base::Error SocksEntry::Start() {
  if (pid_ > 0) return {};
  if (::access(program_.c_str(), X_OK) != 0) return base::Errorf("{}: {}", program_, std::strerror(errno));
  if (accepting(port_)) return base::Errorf("127.0.0.1:{} is already in use", port_);
  const std::string port = std::to_string(port_);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (devnull >= 0) ::close(devnull);
    return base::Errorf("fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    // The child starts with default signal handling: the parent may block or
    // ignore signals that the proxy must obey.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
    }
    const char* argv[] = {program_.c_str(), "-i", "127.0.0.1", "-p", port.c_str(), nullptr};
    ::execv(program_.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  pid_ = pid;
  for (int i = 0; i < 300; ++i) {
    if (accepting(port_)) return {};
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Errorf("{} exited at start (status {})", program_, status);
    }
    ::poll(nullptr, 0, 10);
  }
  Stop();
  return base::Errorf("{} did not listen on 127.0.0.1:{}", program_, port_);
}

void SocksEntry::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::poll(nullptr, 0, 10);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tavro::standin
