// Soak: the client hidden and connected for N minutes; the anonymous memory
// of its process tree (Pss_Anon of smaps_rollup, web processes included) is
// sampled every interval and its slope fitted by least squares, in MiB/h:
// the tree's, then each process's.
//
//   bench_shell_soak [minutes, default 60] [interval seconds, default 60]
#include <unistd.h>

#include <cstdio>
#include <map>
#include <vector>

#include "desk.h"

using namespace tavro::bench;

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  // Fractions work, so 0.5 runs for thirty seconds. Text that isn't a number gives 0, which takes
  // one sample and prints a slope of 0.
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
  // At least one second, because the sampling loop advances by this amount and would never end on
  // 0.
  const int interval = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  const std::string dir = TempDir();
  StandIns peers(dir);
  if (!peers.ok()) {
    std::fprintf(stderr, "soak: %s\n", peers.error().c_str());
    return 1;
  }
  TrayWatcher watcher;
  const std::string hook = dir + "/hook.sock";
  Child c = Start(ClientArgv(true), ClientEnv(dir + "/client", hook, peers.Env()));
  // Each step needs the one before it, and the first failure skips the rest: home screen drawn,
  // page showing disconnected, power control clicked, page showing connected. Sampling therefore
  // starts only once the client is connected.
  bool up = WaitMark(c, kHomeReady, 60000) >= 0 &&
            WaitPage(hook, "return !!document.querySelector('.home[data-state=disconnected]');", 20000) &&
            HookEval(hook, "const e = document.querySelector('.powerControl'); if (!e || e.disabled) return false; "
                           "e.click(); return true;") == "true" &&
            WaitPage(hook, "return !!document.querySelector('.home[data-state=connected]');", 30000);
  if (!up) {
    std::fprintf(stderr, "soak: the client did not connect\n");
    Stop(c);
    return 1;
  }
  std::vector<double> t, mib;
  std::map<std::string, std::vector<std::pair<double, double>>> perProcess;  // name -> (hours, MiB)
  const long long t0 = MonotonicNs();
  const long long end = t0 + static_cast<long long>(minutes * 60e9);
  // Sample times are counted from t0, not from the end of the last sample, so the time spent
  // reading memory doesn't add up as drift. Both ends are included: 60 minutes at 60 seconds gives
  // 61 samples.
  for (long long next = t0; next <= end; next += interval * 1000000000LL) {
    DrainUntil(c, next);
    // The time really reached, in hours, rather than the planned one, so a late sample doesn't
    // bend the slope.
    t.push_back((MonotonicNs() - t0) / 3600e9);
    const auto byProcess = AnonKiBByProcess(c.pid);
    double total = 0;
    std::string parts;
    for (const auto& [name, kib] : byProcess) {
      total += kib / 1024.0;
      // A process that appears midway gets a shorter series of its own, which is why sample counts
      // are printed per process.
      perProcess[name].emplace_back(t.back(), kib / 1024.0);
      parts += Fmt(" %.2f", kib / 1024.0) + " " + name;
    }
    mib.push_back(total);
    std::printf("soak %.1f min: %.2f MiB anonymous (%s )\n", t.back() * 60, mib.back(), parts.c_str());
    std::fflush(stdout);
  }
  Stop(c);
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  // Least-squares slope of (x, y), 0 with fewer than two points.
  auto slopeOf = [](const std::vector<std::pair<double, double>>& xy) {
    const double n = static_cast<double>(xy.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : xy) {
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    // Zero when all x are equal, where no slope exists. Example: (0 h, 100 MiB) and (1 h, 102 MiB)
    // give den = 2*1 - 1*1 = 1 and slope (2*102 - 1*202) / 1 = 2 MiB/h.
    const double den = n * sxx - sx * sx;
    return xy.size() >= 2 && den > 0 ? (n * sxy - sx * sy) / den : 0.0;
  };
  std::vector<std::pair<double, double>> tree;
  for (size_t i = 0; i < t.size(); ++i) tree.emplace_back(t[i], mib[i]);
  const double slope = slopeOf(tree);
  const size_t n = t.size();
  for (const auto& [name, xy] : perProcess) {
    std::printf("soak %s: %.3f MiB/h over %zu samples\n", name.c_str(), slopeOf(xy), xy.size());
  }
  std::printf("soak over %.0f min (%zu samples): anonymous memory slope %.3f MiB/h (goal < 1)\n", minutes, n, slope);
  Row("soak anonymous memory slope (MiB/h)", Fmt("%.3f", slope), "-", "-", "< 1");
  return 0;
}
