// Whole-process measuring helpers for the shell benchmarks: start a program
// with extra environment, read its "bench-mark" lines, sum the proportional
// memory of its process tree, end it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavro::bench {

long long MonotonicNs();

struct Child {
  int pid = -1;
  int err_fd = -1;         // the child's standard error
  long long start_ns = 0;  // just before the exec
  std::string buffered;
};

Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);
// Waits for "bench-mark <name> <ns>" on the child's standard error; -1 after
// the time-out or when the child ends first.
long long WaitMark(Child& child, const std::string& name, int timeout_ms);
// Every mark (name -> ns) seen until the named one; that one is missing after
// the time-out or when the child ends first.
std::map<std::string, long long> WaitMarks(Child& child, const std::string& until, int timeout_ms);
// Waits until the monotonic time given, reading and dropping what the child
// writes to its standard error meanwhile: a child that logs during a long
// measurement never blocks on a full pipe.
void DrainUntil(Child& child, long long until_ns);
// The process and all its descendants (web and network processes included).
std::vector<int> TreePids(int root);
// Each process of the tree with its proportional set size (all, anonymous,
// file-backed), on standard error, for finding which process holds what.
void PrintTreeMemory(int root, const char* label);
// Proportional set size of the process and all its descendants, in KiB.
long long TreePssKiB(int pid);
// Proportional anonymous memory (Pss_Anon of smaps_rollup) of the tree, KiB.
long long TreeAnonKiB(int pid);
// The same for each process of the tree, by "name [pid]".
std::map<std::string, long long> AnonKiBByProcess(int root);
// Counters of the whole tree: context switches (voluntary + involuntary) of
// every thread alive now, and CPU time (user + system) of every process, ns.
struct TreeCounters {
  long long switches = 0;
  long long cpu_ns = 0;
  int processes = 0;
  int threads = 0;
};
TreeCounters ReadTreeCounters(int root);
// Context switches and CPU time of every thread of the tree by
// "process/thread [tid]", for finding which threads wake and work.
struct ThreadCounters {
  long long switches = 0;
  long long cpu_ns = 0;
};
std::map<std::string, ThreadCounters> ReadThreadCounters(int root);
void Stop(Child& child);

// A helper peer (stand-in service or daemon) writing its output to log.
struct Peer {
  int pid = -1;
  std::string log;
};
Peer StartPeer(const std::vector<std::string>& argv, const std::string& log);
// The rest of the first line of the peer's output that begins with prefix;
// empty after the time-out.
std::string WaitLine(const Peer& peer, const std::string& prefix, int timeout_ms);
void StopPeer(Peer& peer);

// Re-runs this program under Xvfb and a private session bus when there is no
// display; returns only when a display is there.
void EnsureDisplay(int argc, char** argv);

std::string BinDir();  // folder of the build tree (from the program's path)
std::string TempDir();
double Median(std::vector<double> v);

}  // namespace tavro::bench
