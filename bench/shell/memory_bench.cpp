// Memory of the desktop client: proportional set size of its process tree
// (shell, web and network processes) 10 s after start, against the same bare
// window as the start-up floor.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "process.h"

using namespace tavro::bench;

namespace {

double measure(const std::vector<std::string>& argv, const std::vector<std::string>& env, const char* mark) {
  Child c = Start(argv, env);
  if (WaitMark(c, mark, 30000) < 0) {
    Stop(c);
    return -1;
  }
  long long due = c.start_ns + 10'000'000'000LL;
  while (MonotonicNs() < due) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double mib = TreePssKiB(c.pid) / 1024.0;
  Stop(c);
  return mib;
}

}  // namespace

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string bin = BinDir();
  std::vector<double> ours, floor;
  for (int i = 0; i < runs; ++i) {
    std::string dir = TempDir();
    double o = measure({bin + "/app/desktop/zelmar-vpn"}, {"TAVRO_DATA_DIR=" + dir, "ZELMAR_SHELL_BENCH=1", "NO_AT_BRIDGE=1"},
                       "first-call");
    double f = measure({bin + "/bench/shell/bench_shell_floor"}, {"FLOOR_DATA_DIR=" + dir, "NO_AT_BRIDGE=1"},
                       "load-finished");
    if (o > 0) ours.push_back(o);
    if (f > 0) floor.push_back(f);
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
  if (ours.empty() || floor.empty()) {
    std::fprintf(stderr, "no measurement\n");
    return 1;
  }
  double o = Median(ours), fl = Median(floor);
  std::printf("memory (PSS of the process tree 10 s after start, median of %d): ours %.1f MiB, floor %.1f MiB, "
              "ratio %.3f (goal <= 1.15)\n",
              runs, o, fl, o / fl);
  return 0;
}
