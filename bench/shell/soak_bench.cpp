// Soak: the client hidden and connected for N minutes; the anonymous memory
// of its process tree (Pss_Anon of smaps_rollup, web processes included) is
// sampled every interval and its slope fitted by least squares, in MiB/h.
//
//   bench_shell_soak [minutes, default 60] [interval seconds, default 60]
#include <unistd.h>

#include <cstdio>

#include "desk.h"

using namespace tavro::bench;

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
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
  const long long t0 = MonotonicNs();
  const long long end = t0 + static_cast<long long>(minutes * 60e9);
  for (long long next = t0; next <= end; next += interval * 1000000000LL) {
    while (MonotonicNs() < next) usleep(200000);
    t.push_back((MonotonicNs() - t0) / 3600e9);
    mib.push_back(TreeAnonKiB(c.pid) / 1024.0);
    std::printf("soak %.1f min: %.2f MiB anonymous\n", t.back() * 60, mib.back());
    std::fflush(stdout);
  }
  Stop(c);
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  const size_t n = t.size();
  double st = 0, sm = 0, stt = 0, stm = 0;
  for (size_t i = 0; i < n; ++i) {
    st += t[i];
    sm += mib[i];
    stt += t[i] * t[i];
    stm += t[i] * mib[i];
  }
  const double den = n * stt - st * st;
  const double slope = n >= 2 && den > 0 ? (n * stm - st * sm) / den : 0;
  std::printf("soak over %.0f min (%zu samples): anonymous memory slope %.3f MiB/h (goal < 1)\n", minutes, n, slope);
  Row("soak anonymous memory slope (MiB/h)", Fmt("%.3f", slope), "-", "-", "< 1");
  return 0;
}
