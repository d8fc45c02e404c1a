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
#include <optional>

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

namespace {

// posix_spawn's file actions, destroyed with the owner.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts the program with stdin from /dev/null, stdout (and stderr when
// merged) into `out`, and no other inherited descriptor.
base::Result<pid_t> spawnChild(const Command& cmd, int out) {
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out, 1);
  if (cmd.merge_stderr) {
    posix_spawn_file_actions_adddup2(actions.get(), out, 2);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors opened elsewhere in the process without close-on-exec must
  // not reach the program.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  std::vector<std::string> argvStore;
  argvStore.push_back(cmd.path);
  for (const auto& a : cmd.args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return base::Fail(Errorf("run {}: {}", cmd.path, std::strerror(rc)));
  return pid;
}

// Keeps at most max_output bytes of what the program wrote.
void appendBounded(const Command& cmd, Exit& result, const char* data, size_t got) {
  size_t room = cmd.max_output > result.output.size() ? cmd.max_output - result.output.size() : 0;
  size_t take = std::min(room, got);
  result.output.append(data, take);
  if (take < got) result.truncated = true;
}

// Reads what is already buffered without blocking on descendants that keep
// the pipe open.
void drainBuffered(const Command& cmd, int fd, Exit& result) {
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    appendBounded(cmd, result, buf, static_cast<size_t>(got));
  }
}

// An eventfd written when the context ends, so the poll loop wakes.
struct ContextWake {
  base::UniqueFd fd;
  base::DoneRegistration reg;
  explicit ContextWake(const base::Context& ctx) : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd.get() < 0 || !ctx.CanBeDone()) return;
    int wfd = fd.get();
    reg = ctx.OnDone([wfd] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
    });
  }
  ~ContextWake() { reg.Stop(); }
};

// Collects the output until the program has exited (killing it when the
// context ends); the wait status, or nothing when polling failed.
std::optional<int> collect(const base::Context& ctx, const Command& cmd, pid_t pid, int out, Exit& result) {
  ContextWake wake(ctx);
  base::UniqueFd pidfd(pidfdOpen(pid));
  bool outputOpen = true;
  bool killed = false;
  int status = 0;
  char buf[8192];
  for (;;) {
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1;
    if (outputOpen) {
      outIdx = static_cast<int>(n);
      fds[n++] = {out, POLLIN, 0};
    }
    if (!killed && wake.fd.get() >= 0) fds[n++] = {wake.fd.get(), POLLIN, 0};
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    int timeout = killed ? (pidfd.get() >= 0 ? -1 : 20) : pollTimeout(ctx, pidfd.get() >= 0);
    int pr = ::poll(fds, n, timeout);
    if (pr < 0 && errno != EINTR) return std::nullopt;
    if (pr > 0 && outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(out, buf, sizeof buf);
      if (got > 0) {
        appendBounded(cmd, result, buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        outputOpen = false;
      }
    }
    // Reap once the output is closed (or the program is gone and keeps a
    // descendant holding the pipe: then stop reading).
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (outputOpen) drainBuffered(cmd, out, result);
      return status;
    }
  }
}

}  // namespace

base::Result<Exit> Run(const base::Context& ctx, const Command& cmd) {
  if (cmd.path.empty() || cmd.path.front() != '/') {
    return base::Fail(Errorf("run {}: not an absolute path", base::Quote(cmd.path)));
  }
  if (ctx.Done()) return base::Fail(Error(ctx.Err()));

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::Fail(Errorf("run {}: pipe: {}", cmd.path, std::strerror(errno)));
  base::UniqueFd readEnd(pipeFds[0]);
  base::UniqueFd writeEnd(pipeFds[1]);
  auto pid = spawnChild(cmd, writeEnd.get());
  writeEnd.reset();
  if (!pid) return base::Fail(pid.error());

  Exit result;
  std::optional<int> status = collect(ctx, cmd, *pid, readEnd.get(), result);
  if (!status) {
    int reaped = 0;
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, &reaped, 0);
    status = reaped;
  }
  if (WIFEXITED(*status)) {
    result.code = WEXITSTATUS(*status);
  } else {
    result.code = -1;
    result.signaled = true;
  }
  return result;
}

}  // namespace tavro::process
