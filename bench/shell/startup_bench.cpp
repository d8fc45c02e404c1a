// Start-up of the desktop client, from exec to the page's first answered
// bridge call, against the floor: a bare window of the same size loading the
// same embedded page to load-finished. Runs alternate; medians are printed,
// with the client's own start-up marks on the way.
#include <algorithm>
#include <cstdio>
#include <map>

#include "process.h"

using namespace tavro::bench;

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::string bin = BinDir();
  std::vector<double> ours, floor;
  std::map<std::string, std::vector<double>> steps;  // the client's marks, ms after exec
  std::vector<double> floorMain;                      // the floor's entry, ms after exec
  for (int i = 0; i < runs; ++i) {
    std::string dir = TempDir();
    Child c = Start({bin + "/app/desktop/zelmar-vpn"}, {"TAVRO_DATA_DIR=" + dir, "ZELMAR_SHELL_BENCH=1", "NO_AT_BRIDGE=1"});
    auto marks = WaitMarks(c, "first-call", 30000);
    if (marks.count("first-call")) {
      ours.push_back((marks["first-call"] - c.start_ns) / 1e6);
      for (auto& [name, ns] : marks) steps[name].push_back((ns - c.start_ns) / 1e6);
    }
    Stop(c);
    Child f = Start({bin + "/bench/shell/bench_shell_floor"}, {"FLOOR_DATA_DIR=" + dir, "NO_AT_BRIDGE=1"});
    auto fm = WaitMarks(f, "load-finished", 30000);
    if (fm.count("load-finished")) {
      floor.push_back((fm["load-finished"] - f.start_ns) / 1e6);
      if (fm.count("main")) floorMain.push_back((fm["main"] - f.start_ns) / 1e6);
    }
    Stop(f);
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
  if (ours.empty() || floor.empty()) {
    std::fprintf(stderr, "no start-up marks (ours %zu, floor %zu)\n", ours.size(), floor.size());
    return 1;
  }
  // The marks in the order they come.
  std::vector<std::pair<double, std::string>> order;
  for (auto& [name, ms] : steps) order.emplace_back(Median(ms), name);
  std::sort(order.begin(), order.end());
  std::printf("client marks (median ms after exec):");
  for (auto& [ms, name] : order) std::printf(" %s %.1f", name.c_str(), ms);
  std::printf("; floor main %.1f\n", Median(floorMain));
  double o = Median(ours), fl = Median(floor);
  std::printf("start-up (median of %d): ours %.1f ms (exec to first answered bridge call), floor %.1f ms (bare window "
              "to load-finished), ratio %.3f (goal <= 1.10)\n",
              runs, o, fl, o / fl);
  return 0;
}
