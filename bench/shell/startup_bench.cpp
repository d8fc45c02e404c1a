// Start-up of the desktop client as a user sees it: from exec to the first
// frame of the home screen drawn with the boot done (the client signed in to
// the stand-in service), against the floor: a bare window of the same size
// loading a small static page to load-finished. A returning user: one
// uncounted launch signs in first. Runs alternate; medians are printed, with
// the client's own marks on the way.
#include <algorithm>
#include <cstdio>
#include <map>

#include "desk.h"

using namespace tavro::bench;

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::string dir = TempDir();
  StandIns peers(dir);
  if (!peers.ok()) {
    std::fprintf(stderr, "start-up: %s\n", peers.error().c_str());
    return 1;
  }
  TrayWatcher watcher;
  const std::string data = dir + "/client";
  {
    Child warm = Start(ClientArgv(false), ClientEnv(data, "", peers.Env()));
    if (WaitMark(warm, kHomeReady, 60000) < 0) {
      std::fprintf(stderr, "start-up: the client's home screen never came up\n");
      Stop(warm);
      return 1;
    }
    Stop(warm);
  }
  std::vector<double> ours, floor, visible;
  // The marks on the way, ms after exec: the client's, and the floor's same steps.
  std::map<std::string, std::vector<double>> steps, floorSteps;
  for (int i = 0; i < runs; ++i) {
    Child c = Start(ClientArgv(false), ClientEnv(data, "", peers.Env()));
    auto marks = WaitMarks(c, kHomeReady, 30000);
    if (marks.count(kHomeReady)) {
      ours.push_back((marks[kHomeReady] - c.start_ns) / 1e6);
      for (auto& [name, ns] : marks) steps[name].push_back((ns - c.start_ns) / 1e6);
    }
    Stop(c);
    Child f = Start(FloorArgv(false, false, false), FloorEnv(dir + "/floor"));
    auto fm = WaitMarks(f, "load-finished", 30000);
    if (fm.count("load-finished")) {
      floor.push_back((fm["load-finished"] - f.start_ns) / 1e6);
      for (auto& [name, ns] : fm) floorSteps[name].push_back((ns - f.start_ns) / 1e6);
    }
    Stop(f);
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  if (ours.empty() || floor.empty()) {
    std::fprintf(stderr, "no start-up marks (ours %zu, floor %zu)\n", ours.size(), floor.size());
    return 1;
  }
  auto print = [](const char* who, const std::map<std::string, std::vector<double>>& marks) {
    std::vector<std::pair<double, std::string>> order;
    for (auto& [name, ms] : marks) {
      if (name.rfind("asset:", 0) != 0) order.emplace_back(Median(ms), name);  // page files served: not steps
    }
    std::sort(order.begin(), order.end());
    std::printf("%s marks (median ms after exec):", who);
    for (auto& [ms, name] : order) std::printf(" %s %.1f", name.c_str(), ms);
    std::printf("\n");
  };
  print("client", steps);
  print("floor", floorSteps);
  double o = Median(ours), fl = Median(floor);
  std::printf("start-up (median of %d): ours %.1f ms (exec to home screen drawn), floor %.1f ms (bare window, small "
              "page, to load-finished), ratio %.3f (goal <= 1.15)\n",
              runs, o, fl, o / fl);
  Row("start-up to home shown (ms)", Fmt("%.1f", o), Fmt("%.1f", fl), Fmt("%.3f", o / fl), "<= 1.15");
  return 0;
}
