/*
 * Starts the measured programs and their helper processes, waits for what they print, and reads
 * their memory, CPU time and context switches from /proc. A measured program's stderr comes back
 * through a pipe held in its Child, where timing marks are parsed, while a Peer writes to a log
 * file that is polled for a line. The readings start from TreePids, which finds a root process and
 * its descendants anew for each reading. A started Child or Peer has to be stopped by the caller,
 * which also reaps it.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace tavro::bench {

// The measured programs stamp their marks with the same system-wide clock, so marks, start_ns and
// deadlines can be compared without conversion.
long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The child's stderr goes to the pipe and its stdout to /dev/null. The caller must keep reading
// the pipe, with WaitMarks or DrainUntil, or a talkative child blocks once the pipe is full.
Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> av, ev;
  // The spawn interface wants char pointers but does not write through them, so casting away const
  // changes nothing for the caller.
  for (auto& a : const_cast<std::vector<std::string>&>(argv)) av.push_back(a.data());
  av.push_back(nullptr);
  // Pointers are taken only once env is complete; adding strings later could move them and leave
  // these dangling.
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  int fds[2];
  // Both ends close on exec, so the child keeps just the copy that adddup2 puts on descriptor 2,
  // and processes started later do not inherit the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  Child c;
  // Read just before the spawn, so times measured from start_ns include creating the process.
  c.start_ns = MonotonicNs();
  pid_t pid = -1;
  // There is no PATH search here: argv[0] must be a path to the program.
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up the write end, or read would never report end of file after the child
  // exits.
  close(fds[1]);
  c.pid = pid;
  c.err_fd = fds[0];
  return c;
}

// Returns the marks read up to and including until, or those seen so far on a time-out or end of
// file, so callers must check that until is present. Lines after it stay in c.buffered for the
// next call.
std::map<std::string, long long> WaitMarks(Child& c, const std::string& until, int timeout_ms) {
  const std::string prefix = "bench-mark ";
  std::map<std::string, long long> marks;
  long long end = MonotonicNs() + static_cast<long long>(timeout_ms) * 1000000;
  for (;;) {
    size_t pos;
    while ((pos = c.buffered.find('\n')) != std::string::npos) {
      std::string line = c.buffered.substr(0, pos);
      c.buffered.erase(0, pos + 1);
      // For "bench-mark main 123" the prefix is 11 characters, the name is "main" and the value
      // 123. Other stderr output is dropped.
      if (line.rfind(prefix, 0) != 0) continue;
      auto space = line.find(' ', prefix.size());
      if (space == std::string::npos) continue;
      std::string name = line.substr(prefix.size(), space - prefix.size());
      // emplace keeps the first time when a mark repeats within one call.
      marks.emplace(name, std::atoll(line.c_str() + space + 1));
      if (name == until) return marks;
    }
    long long left = (end - MonotonicNs()) / 1000000;
    if (left <= 0) return marks;
    pollfd p{c.err_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return marks;
    char buf[4096];
    ssize_t n = read(c.err_fd, buf, sizeof buf);
    if (n <= 0) return marks;
    c.buffered.append(buf, static_cast<size_t>(n));
  }
}

// Other marks read on the way are discarded, so waiting later for one that was printed earlier
// times out.
long long WaitMark(Child& c, const std::string& name, int timeout_ms) {
  auto marks = WaitMarks(c, name, timeout_ms);
  auto it = marks.find(name);
  return it == marks.end() ? -1 : it->second;
}

// Keeps the pipe empty while a measurement runs, so the child is not held up writing to stderr.
// What it reads is thrown away, marks included.
void DrainUntil(Child& c, long long until_ns) {
  for (long long left_ms; (left_ms = (until_ns - MonotonicNs()) / 1000000) > 0;) {
    const int wait_ms = static_cast<int>(std::min<long long>(left_ms, 1000));
    if (c.err_fd < 0) {
      usleep(static_cast<useconds_t>(wait_ms) * 1000);
      continue;
    }
    pollfd p{c.err_fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) continue;
    char buf[4096];
    if (read(c.err_fd, buf, sizeof buf) <= 0) {  // the child closed it: nothing more to drain
      // A closed pipe polls as ready at once, which would make this loop spin. With -1 the
      // remaining time is slept instead, and Stop does not close the descriptor twice.
      close(c.err_fd);
      c.err_fd = -1;
    }
  }
}

// Returns root and its living descendants in ascending pid order. /proc is read entry by entry,
// not as one snapshot, so processes may come and go meanwhile; an empty stat file is skipped.
std::vector<int> TreePids(int root) {
  std::map<int, int> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The name in parentheses may itself contain spaces and parentheses, so the last one marks
      // its end. From "42 (a) b) S 7" the rest is "S 7", giving parent 7.
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  std::vector<int> tree;
  for (auto [pid, ppid] : parent) {
    // Climbs from each process towards root. The count check avoids inserting into the map being
    // iterated, and the hop limit ends the climb if inconsistent readings form a loop.
    for (int p = pid, hops = 0; p > 1 && hops < 64; p = parent.count(p) ? parent[p] : 0, ++hops) {
      if (p == root) {
        tree.push_back(pid);
        break;
      }
    }
  }
  return tree;
}

namespace {

// The key must include its colon, so that "Pss:" does not also match "Pss_Anon:". A line "Pss:
// 2048 kB" adds 2048; a file that cannot be read adds nothing.
long long sumRollup(int root, const char* key) {
  const size_t n = std::strlen(key);
  long long total = 0;
  for (int pid : TreePids(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.compare(0, n, key) == 0) total += std::atoll(line.c_str() + n);
    }
  }
  return total;
}

}  // namespace

// Proportional size divides each shared page among its users, so adding up processes does not
// count shared libraries several times.
long long TreePssKiB(int root) {
  return sumRollup(root, "Pss:");
}

void PrintTreeMemory(int root, const char* label) {
  for (int pid : TreePids(root)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line, row;
    while (std::getline(rollup, line)) {
      for (const char* key : {"Pss:", "Pss_Anon:", "Pss_File:"}) {
        if (line.rfind(key, 0) == 0)
          row += " " + std::string(key) + " " + std::to_string(std::atoll(line.c_str() + std::strlen(key)) / 1024) +
                 " MiB";
      }
    }
    std::fprintf(stderr, "  %s %s [%d]:%s\n", label, name.c_str(), pid, row.c_str());
  }
}
long long TreeAnonKiB(int root) {
  return sumRollup(root, "Pss_Anon:");
}

// The pid in the key keeps processes with the same name apart. A process whose rollup cannot be
// read has no entry.
std::map<std::string, long long> AnonKiBByProcess(int root) {
  std::map<std::string, long long> out;
  for (int pid : TreePids(root)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss_Anon:", 0) == 0) out[name + " [" + std::to_string(pid) + "]"] = std::atoll(line.c_str() + 9);
    }
  }
  return out;
}

namespace {

// User and system time of a process or thread from its stat file; -1 when it is gone.
long long cpuNsOf(const std::string& statPath) {
  // The kernel counts in clock ticks. At 100 ticks a second, 250 user and 50 system ticks become
  // 3,000,000,000 ns, in steps of 10 ms.
  static const long tick = sysconf(_SC_CLK_TCK);
  std::ifstream stat(statPath);
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state (3) ... utime (14), stime (15).
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Counting starts at 3 because the pid and the name, fields 1 and 2, were cut off above.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return (utime + stime) * 1000000000LL / tick;
}

}  // namespace

// Totals since each process began, so callers subtract two readings. CPU time comes from the
// process's stat file, but switches are summed over its living threads, since a status file covers
// one thread.
TreeCounters ReadTreeCounters(int root) {
  TreeCounters c;
  for (int pid : TreePids(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const long long cpu = cpuNsOf(dir + "/stat");
    if (cpu < 0) continue;
    c.cpu_ns += cpu;
    ++c.processes;
    if (DIR* d = opendir((dir + "/task").c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(dir + "/task/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
          // The match is anchored at the line start, so this does not also catch the nonvoluntary
          // line. 24 and 27 are the lengths of the two labels.
          if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.switches += std::atoll(line.c_str() + 24);
          if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) c.switches += std::atoll(line.c_str() + 27);
        }
        ++c.threads;
      }
      closedir(d);
    }
  }
  return c;
}

namespace {
std::string commOf(const std::string& path) {
  std::ifstream f(path);
  std::string name;
  std::getline(f, name);
  return name;
}
}  // namespace

std::map<std::string, ThreadCounters> ReadThreadCounters(int root) {
  std::map<std::string, ThreadCounters> out;
  for (int pid : TreePids(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string proc = commOf(dir + "/comm");
    if (DIR* d = opendir((dir + "/task").c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/task/" + e->d_name;
        std::ifstream status(task + "/status");
        std::string line;
        long long n = 0;
        while (std::getline(status, line)) {
          if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::atoll(line.c_str() + 24);
          if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) n += std::atoll(line.c_str() + 27);
        }
        // Keys look like "process/thread [tid]"; the thread id separates threads of the same name
        // and lets two readings be matched.
        ThreadCounters& t = out[proc + "/" + commOf(task + "/comm") + " [" + e->d_name + "]"];
        t.switches += n;
        // A thread that has just ended reads as -1, which must not lower the sum.
        t.cpu_ns += std::max(0LL, cpuNsOf(task + "/stat"));
      }
      closedir(d);
    }
  }
  return out;
}

Peer StartPeer(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> av;
  for (auto& a : const_cast<std::vector<std::string>&>(argv)) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open: it copies descriptor 1, which by then is the log. Sharing one open file
  // also keeps the two streams from overwriting each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  Peer p;
  p.log = log;
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  p.pid = pid;
  return p;
}

// Rereads the log from the start every 20 ms and returns what follows the prefix on the first
// matching line. The log is read before the clock is checked, so even a zero time-out looks once.
std::string WaitLine(const Peer& peer, const std::string& prefix, int timeout_ms) {
  long long end = MonotonicNs() + static_cast<long long>(timeout_ms) * 1000000;
  for (;;) {
    std::ifstream in(peer.log);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    if (MonotonicNs() > end) return "";
    usleep(20000);
  }
}

// SIGTERM lets the peer clean up, and the wait lasts until it has exited. Clearing the pid makes a
// second call do nothing.
void StopPeer(Peer& p) {
  if (p.pid > 0) {
    kill(p.pid, SIGTERM);
    waitpid(p.pid, nullptr, 0);
  }
  p.pid = -1;
}

// SIGKILL cannot be handled, so the wait does not depend on the program's cooperation. The reset
// also drops buffered text, so nothing leaks into the next run.
void Stop(Child& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  if (c.err_fd >= 0) close(c.err_fd);
  c = Child{};
}

// Without a display, replaces this process by the same command under a virtual X server and a
// private session bus. The program then starts again from main with DISPLAY set and returns at
// once here, so call it before any other work.
void EnsureDisplay(int argc, char** argv) {
  if (std::getenv("DISPLAY")) return;
  std::vector<char*> av;
  const char* pre[] = {"xvfb-run", "-a", "-s", "-screen 0 1024x800x24", "dbus-run-session", "--"};
  for (const char* p : pre) av.push_back(const_cast<char*>(p));
  for (int i = 0; i < argc; ++i) av.push_back(argv[i]);
  av.push_back(nullptr);
  setenv("NO_AT_BRIDGE", "1", 1);
  execvp("xvfb-run", av.data());
  std::perror("xvfb-run");
  std::exit(1);
}

std::string BinDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the length comes from n. On failure the string is empty
  // and stays so through the cuts below; /b/bench/shell/prog becomes /b.
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // <build>/bench/shell/<program>
  for (int i = 0; i < 3; ++i) self = self.substr(0, self.rfind('/'));
  return self;
}

std::string TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/zelmar-bench-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "/tmp";
}

// Takes a copy, so sorting leaves the caller's order alone. For 10, 1, 3, 2 the middle pair is 2
// and 3, giving 2.5; an empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace tavro::bench
