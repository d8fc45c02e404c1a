// Start-up of the desktop client, from exec to the page's first answered
// bridge call, against the floor: a bare window of the same size loading the
// same embedded page to load-finished. Runs alternate; medians are printed.
#include <cstdio>

#include "process.h"

using namespace tavro::bench;

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::string bin = BinDir();
  std::vector<double> ours, floor;
  for (int i = 0; i < runs; ++i) {
    std::string dir = TempDir();
    Child c = Start({bin + "/app/desktop/zelmar-vpn"}, {"TAVRO_DATA_DIR=" + dir, "ZELMAR_SHELL_BENCH=1", "NO_AT_BRIDGE=1"});
    long long mark = WaitMark(c, "first-call", 30000);
    if (mark > 0) ours.push_back((mark - c.start_ns) / 1e6);
    Stop(c);
    Child f = Start({bin + "/bench/shell/bench_shell_floor"}, {"FLOOR_DATA_DIR=" + dir, "NO_AT_BRIDGE=1"});
    mark = WaitMark(f, "load-finished", 30000);
    if (mark > 0) floor.push_back((mark - f.start_ns) / 1e6);
    Stop(f);
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
  if (ours.empty() || floor.empty()) {
    std::fprintf(stderr, "no start-up marks (ours %zu, floor %zu)\n", ours.size(), floor.size());
    return 1;
  }
  double o = Median(ours), fl = Median(floor);
  std::printf("start-up (median of %d): ours %.1f ms (exec to first answered bridge call), floor %.1f ms (bare window "
              "to load-finished), ratio %.3f (goal <= 1.10)\n",
              runs, o, fl, o / fl);
  return 0;
}
