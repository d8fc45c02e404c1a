// The tray: from the status-notifier item's Activate over D-Bus to the
// client's own window mapped (as the X server reports it), against a bare
// program that handles the same call by presenting its window. The bench is
// the session's status-notifier watcher; between rounds it closes each window
// the way a window manager does (the client and the floor hide on close).
// Rounds alternate; the first show of each is reported apart.
//
//   bench_shell_tray [rounds, default 30]
#include <unistd.h>

#include <cstdio>

#include "desk.h"

using namespace tavro::bench;

namespace {

struct Target {
  Child child;
  std::string item;
  std::vector<double> ms;
  double first = -1;
};

bool round(XWatch& x, TrayWatcher& w, Target& t) {
  x.Drain();
  const long long t0 = MonotonicNs();
  w.Activate(t.item);
  Window win = 0;
  const long long at = x.WaitMap(t.child.pid, 10000, &win);
  if (at < 0) return false;
  const double ms = (at - t0) / 1e6;
  if (t.first < 0) t.first = ms;
  else t.ms.push_back(ms);
  usleep(300000);  // the window's first frames
  x.Close(win);
  if (!x.WaitUnmap(win, 10000)) return false;
  usleep(200000);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string dir = TempDir();
  StandIns peers(dir);
  if (!peers.ok()) {
    std::fprintf(stderr, "tray: %s\n", peers.error().c_str());
    return 1;
  }
  TrayWatcher watcher;
  XWatch x;
  Target client, floor;
  client.child = Start(ClientArgv(true), ClientEnv(dir + "/client", "", peers.Env()));
  floor.child = Start(FloorArgv(false, true, true), FloorEnv(dir + "/floor"));
  bool up = WaitMark(client.child, kHomeReady, 60000) >= 0 && WaitMark(floor.child, "load-finished", 30000) >= 0;
  if (up) {
    client.item = watcher.WaitItem(client.child.pid, 20000);
    floor.item = watcher.WaitItem(floor.child.pid, 20000);
    up = !client.item.empty() && !floor.item.empty();
  }
  bool ok = up;
  for (int i = 0; ok && i <= rounds; ++i) ok = round(x, watcher, client) && round(x, watcher, floor);
  Stop(client.child);
  Stop(floor.child);
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  if (!ok || client.ms.empty() || floor.ms.empty()) {
    std::fprintf(stderr, "tray: no measurement (%s)\n", up ? "a window did not map or unmap" : "nothing came up");
    return 1;
  }
  double o = Median(client.ms), fl = Median(floor.ms);
  std::printf("tray Activate to window mapped (median of %zu): ours %.2f ms, floor %.2f ms, ratio %.3f (goal <= 1.3); "
              "first show ours %.2f ms, floor %.2f ms\n",
              client.ms.size(), o, fl, o / fl, client.first, floor.first);
  Row("tray Activate to mapped (ms)", Fmt("%.2f", o), Fmt("%.2f", fl), Fmt("%.3f", o / fl), "<= 1.3");
  return 0;
}
