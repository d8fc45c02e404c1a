#include "process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/error.h"
#include "base/strings.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavro::process {
namespace {

using base::Error;
using base::Errorf;

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Milliseconds to wait in poll: bounded by the context's deadline, and short
// when no pidfd is available so that exit is noticed by polling.
int pollTimeout(const base::Context& ctx, bool havePidfd) {
  int ms = havePidfd ? -1 : 20;
  if (auto rem = ctx.Remaining()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count() + 1;
    if (left < 0) left = 0;
    if (ms < 0 || left < ms) ms = static_cast<int>(left);
  }
  return ms;
}

}  // namespace

std::string FirstExecutable(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

base::Result<Exit> Run(const base::Context& ctx, const Command& cmd) {
  if (cmd.path.empty() || cmd.path.front() != '/') {
    return base::Fail(Errorf("run {}: not an absolute path", base::Quote(cmd.path)));
  }
  if (ctx.Done()) return base::Fail(Error(ctx.Err()));

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::Fail(Errorf("run {}: pipe: {}", cmd.path, std::strerror(errno)));
  base::UniqueFd readEnd(pipeFds[0]);
  base::UniqueFd writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  if (cmd.merge_stderr) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors opened elsewhere in the process without close-on-exec must
  // not reach the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argvStore;
  argvStore.push_back(cmd.path);
  for (const auto& a : cmd.args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (rc != 0) return base::Fail(Errorf("run {}: {}", cmd.path, std::strerror(rc)));

  // Wake the poll loop when the context ends.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::DoneRegistration reg;
  if (wake.get() >= 0 && ctx.CanBeDone()) {
    int wfd = wake.get();
    reg = ctx.OnDone([wfd] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
    });
  }
  base::UniqueFd pidfd(pidfdOpen(pid));

  Exit result;
  bool outputOpen = true;
  bool exited = false;
  int status = 0;
  bool killed = false;
  char buf[8192];
  while (!exited) {
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1;
    if (outputOpen) {
      outIdx = static_cast<int>(n);
      fds[n++] = {readEnd.get(), POLLIN, 0};
    }
    if (!killed && wake.get() >= 0) {
      fds[n++] = {wake.get(), POLLIN, 0};
    }
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    int timeout = killed ? (pidfd.get() >= 0 ? -1 : 20) : pollTimeout(ctx, pidfd.get() >= 0);
    int pr = ::poll(fds, n, timeout);
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0 && outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
      if (got > 0) {
        size_t room = cmd.max_output > result.output.size() ? cmd.max_output - result.output.size() : 0;
        size_t take = std::min(room, static_cast<size_t>(got));
        result.output.append(buf, take);
        if (take < static_cast<size_t>(got)) result.truncated = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        outputOpen = false;
      }
    }
    // Reap once the output is closed (or the program is gone and keeps a
    // descendant holding the pipe: then stop reading).
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;
      // Drain what is already buffered without blocking on descendants.
      if (outputOpen) {
        int fl = ::fcntl(readEnd.get(), F_GETFL);
        ::fcntl(readEnd.get(), F_SETFL, fl | O_NONBLOCK);
        for (;;) {
          ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
          if (got <= 0) break;
          size_t room = cmd.max_output > result.output.size() ? cmd.max_output - result.output.size() : 0;
          size_t take = std::min(room, static_cast<size_t>(got));
          result.output.append(buf, take);
          if (take < static_cast<size_t>(got)) result.truncated = true;
        }
      }
    }
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  reg.Stop();
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else {
    result.code = -1;
    result.signaled = true;
  }
  return result;
}

}  // namespace tavro::process
