#include "servicecrash/fatal_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/files.h"

namespace tavro::servicecrash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

std::mutex g_mu;
std::atomic<int> g_fd{-1};
bool g_installed = false;
struct sigaction g_previous[kSignalCount];
std::terminate_handler g_previousTerminate = nullptr;
alignas(16) char g_altStack[64 * 1024];

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return "unknown";
  }
}

// Only async-signal-safe calls from here on.
void put(int fd, const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void putDecimal(int fd, long v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && i > 1);
  if (neg) buf[--i] = '-';
  put(fd, buf + i);
}

void writeStack(int fd) {
  put(fd, "\nthread ");
  putDecimal(fd, static_cast<long>(::syscall(SYS_gettid)));
  put(fd, " [crashed]:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
}

void onFatalSignal(int sig, siginfo_t*, void*) {
  int fd = g_fd.exchange(-1);
  if (fd >= 0) {
    put(fd, "fatal error: signal ");
    put(fd, signalName(sig));
    put(fd, "\n");
    writeStack(fd);
  }
  // Die of the same signal with its default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void onTerminate() {
  int fd = g_fd.exchange(-1);
  if (fd >= 0) {
    put(fd, "panic: ");
    try {
      std::exception_ptr e = std::current_exception();
      if (e) std::rethrow_exception(e);
      put(fd, "terminate called without an active exception");
    } catch (const std::exception& ex) {
      put(fd, ex.what());
    } catch (...) {
      put(fd, "unknown exception");
    }
    put(fd, "\n");
    writeStack(fd);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGABRT, &dfl, nullptr);
  std::abort();
}

}  // namespace

base::Error registerFatalReport(int fd) {
  std::lock_guard<std::mutex> l(g_mu);
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return base::PathError("dup", "crash log", errno);
  // backtrace() loads its unwinder on first use, which may allocate; do it now.
  void* warm[4];
  ::backtrace(warm, 4);
  if (!g_installed) {
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
      if (::sigaction(kSignals[i], &sa, &g_previous[i]) != 0) {
        int e = errno;
        for (int k = 0; k < i; ++k) ::sigaction(kSignals[k], &g_previous[k], nullptr);
        ::close(dup);
        return base::Errorf("register fatal-error report: {}", std::strerror(e));
      }
    }
    g_previousTerminate = std::set_terminate(onTerminate);
    g_installed = true;
  }
  int old = g_fd.exchange(dup);
  if (old >= 0) ::close(old);
  return {};
}

base::Error unregisterFatalReport() {
  std::lock_guard<std::mutex> l(g_mu);
  int old = g_fd.exchange(-1);
  if (old >= 0) ::close(old);
  if (g_installed) {
    for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    std::set_terminate(g_previousTerminate);
    g_installed = false;
  }
  return {};
}

}  // namespace tavro::servicecrash
