// Memory of the desktop client: proportional set size of its whole process
// tree (shell, web and network processes) 10 s after start, signed in with
// the home screen up, against the bare window with a small static page.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "desk.h"

using namespace tavro::bench;

namespace {

double measure(const std::vector<std::string>& argv, const std::vector<std::string>& env, const char* mark) {
  Child c = Start(argv, env);
  if (WaitMark(c, mark, 30000) < 0) {
    Stop(c);
    return -1;
  }
  const long long due = c.start_ns + 10'000'000'000LL;
  while (MonotonicNs() < due) usleep(50000);
  double mib = TreePssKiB(c.pid) / 1024.0;
  if (std::getenv("BENCH_PROCS")) PrintTreeMemory(c.pid, mark);
  Stop(c);
  return mib;
}

}  // namespace

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string dir = TempDir();
  StandIns peers(dir);
  if (!peers.ok()) {
    std::fprintf(stderr, "memory: %s\n", peers.error().c_str());
    return 1;
  }
  TrayWatcher watcher;
  std::vector<double> ours, floor;
  for (int i = 0; i < runs; ++i) {
    double o = measure(ClientArgv(false), ClientEnv(dir + "/client", "", peers.Env()), kHomeReady);
    double f = measure(FloorArgv(false, false, false), FloorEnv(dir + "/floor"), "load-finished");
    if (o > 0) ours.push_back(o);
    if (f > 0) floor.push_back(f);
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  if (ours.empty() || floor.empty()) {
    std::fprintf(stderr, "no measurement\n");
    return 1;
  }
  double o = Median(ours), fl = Median(floor);
  std::printf(
      "memory (PSS of the process tree 10 s after start, median of %d): ours %.1f MiB, floor %.1f MiB, "
      "ratio %.3f (goal <= 1.10)\n",
      runs, o, fl, o / fl);
  Row("memory PSS at 10 s (MiB)", Fmt("%.1f", o), Fmt("%.1f", fl), Fmt("%.3f", o / fl), "<= 1.10");
  return 0;
}
