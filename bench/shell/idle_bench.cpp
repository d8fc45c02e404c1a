// The client at rest: wake-ups (voluntary and involuntary context switches of
// every thread of its process tree) and CPU time per minute, hidden and
// connected, hidden and disconnected, and shown and idle, against the bare
// window running the client's always-on page polls (hidden and shown alike).
// While a window is shown, repaints are counted from the X server's damage
// reports on it (a 60 Hz repaint shows as about 60 reports a second).
//
//   bench_shell_idle [seconds per state, default 60]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "desk.h"

using namespace tavro::bench;

namespace {

struct Rest {
  double wakeups = -1, cpu_ms = -1, repaints = -1;  // per minute
};

// Measures a started process tree over the given seconds once it is up.
Rest observe(Child& c, XWatch& x, bool shown, int seconds) {
  Rest r;
  const TreeCounters a = ReadTreeCounters(c.pid);
  const bool perThread = std::getenv("BENCH_THREADS") != nullptr;
  std::map<std::string, ThreadCounters> threadsBefore;
  if (perThread) threadsBefore = ReadThreadCounters(c.pid);
  const long long t0 = MonotonicNs();
  long long damage = -1;
  if (shown) {
    Window w = x.MappedWindowOf(c.pid);
    if (w) damage = x.CountDamage(w, seconds * 1000);
  }
  DrainUntil(c, t0 + seconds * 1000000000LL);
  const TreeCounters b = ReadTreeCounters(c.pid);
  const double minutes = (MonotonicNs() - t0) / 60e9;
  r.wakeups = (b.switches - a.switches) / minutes;
  r.cpu_ms = (b.cpu_ns - a.cpu_ns) / 1e6 / minutes;
  if (damage >= 0) r.repaints = damage / minutes;
  if (perThread) {
    // Which threads woke and worked, busiest first (per minute).
    struct Row {
      double wakes, cpuMs;
      std::string name;
      bool operator<(const Row& o) const { return wakes < o.wakes; }
    };
    std::vector<Row> rows;
    for (const auto& [name, n] : ReadThreadCounters(c.pid)) {
      auto it = threadsBefore.find(name);
      const ThreadCounters before = it == threadsBefore.end() ? ThreadCounters{} : it->second;
      const long long d = n.switches - before.switches;
      if (d > 0) rows.push_back({d / minutes, (n.cpu_ns - before.cpu_ns) / 1e6 / minutes, name});
    }
    std::sort(rows.rbegin(), rows.rend());
    if (std::string(std::getenv("BENCH_THREADS")) == "gdb") {
      // Where each thread of the process waits, to name the busy ones.
      const std::string cmd = "gdb -p " + std::to_string(c.pid) +
                              " -batch -ex 'thread apply all bt 12' 2>/dev/null | grep -E '^Thread|^#' >&2";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "no stacks\n");
    }
    for (const Row& row : rows) {
      std::fprintf(stderr, "  %8.0f/min %6.0f ms/min  %s\n", row.wakes, row.cpuMs, row.name.c_str());
    }
  }
  return r;
}

// What the page does while it idles, over 5 s: running animations, DOM
// mutations, the calls it sends (by path) and the timers it sets.
void pageAtRest(const std::string& hook) {
  std::fprintf(stderr, "page at rest: %s\n",
               HookEval(hook, "const seen = []; const mo = new MutationObserver((l) => { for (const m of l) "
                              "seen.push(m.type + ':' + (m.target.className || m.target.nodeName) + ':' + "
                              "(m.attributeName || '')); }); mo.observe(document.documentElement, {subtree: true, "
                              "childList: true, attributes: true, characterData: true}); const calls = {}; "
                              "const f = window.fetch; window.fetch = (u, o) => { const k = String(u); "
                              "calls[k] = (calls[k] || 0) + 1; return f(u, o); }; const st = window.setTimeout; "
                              "let timers = 0; window.setTimeout = (fn, ms, ...a) => { timers++; return st(fn, ms, ...a); }; "
                              "await new Promise((r) => st(r, 5000)); window.fetch = f; window.setTimeout = st; "
                              "mo.disconnect(); const counts = {}; for (const k of seen) counts[k] = (counts[k] || 0) + 1; "
                              "return {animations: document.getAnimations().map((a) => (a.effect && a.effect.target && "
                              "a.effect.target.className) + ':' + a.animationName), mutations: counts, calls, timers, "
                              "hidden: document.hidden};")
                   .c_str());
}

Rest floorRun(const std::string& dir, XWatch& x, bool hidden, int seconds) {
  Child f = Start(FloorArgv(true, hidden, false), FloorEnv(dir));
  Rest r;
  if (WaitMark(f, "load-finished", 30000) >= 0) {
    usleep(3000000);  // settle past the first layout
    r = observe(f, x, !hidden, seconds);
  }
  Stop(f);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const std::string dir = TempDir();
  StandIns peers(dir);
  if (!peers.ok()) {
    std::fprintf(stderr, "at rest: %s\n", peers.error().c_str());
    return 1;
  }
  TrayWatcher watcher;
  XWatch x;
  const std::string hook = dir + "/hook.sock";
  struct State {
    const char* name;
    bool hidden, connected;
  };
  const State states[] = {{"hidden+connected", true, true},
                          {"hidden+disconnected", true, false},
                          {"shown+idle", false, false}};
  Rest floorHidden = floorRun(dir + "/floor", x, true, seconds);
  Rest floorShown;
  bool failed = false;
  for (const State& s : states) {
    if (!s.hidden) floorShown = floorRun(dir + "/floor", x, false, seconds);
    Child c = Start(ClientArgv(s.hidden), ClientEnv(dir + "/client", hook, peers.Env()));
    Rest r;
    bool up = WaitMark(c, kHomeReady, 60000) >= 0;
    if (up && s.connected) {
      up = WaitPage(hook, "return !!document.querySelector('.home[data-state=disconnected]');", 20000) &&
           HookEval(hook, "const e = document.querySelector('.powerControl'); if (!e || e.disabled) return false; "
                          "e.click(); return true;") == "true" &&
           WaitPage(hook, "return !!document.querySelector('.home[data-state=connected]');", 30000);
    }
    if (up && s.connected) {
      // Leave it connected and disconnected alike for the next state's start.
      usleep(3000000);
      if (std::getenv("BENCH_THREADS")) pageAtRest(hook);
      r = observe(c, x, false, seconds);
      (void)HookEval(hook, "document.querySelector('.powerControl').click(); return true;");
      (void)WaitPage(hook, "return !!document.querySelector('.home[data-state=disconnected]');", 20000);
    } else if (up) {
      usleep(3000000);
      if (std::getenv("BENCH_THREADS")) pageAtRest(hook);
      r = observe(c, x, !s.hidden, seconds);
    } else {
      std::fprintf(stderr, "at rest: the client did not reach %s\n", s.name);
      failed = true;
    }
    Stop(c);
    if (r.wakeups < 0) continue;
    const Rest& fl = s.hidden ? floorHidden : floorShown;
    std::printf("%s over %d s: ours %.0f wake-ups/min, %.0f ms CPU/min; floor (%s, polls) %.0f wake-ups/min, %.0f ms "
                "CPU/min",
                s.name, seconds, r.wakeups, r.cpu_ms, s.hidden ? "hidden" : "shown", fl.wakeups, fl.cpu_ms);
    if (!s.hidden) std::printf("; repaints ours %.1f/min, floor %.1f/min", r.repaints, fl.repaints);
    std::printf("\n");
    Row(std::string("at rest ") + s.name + " wake-ups/min", Fmt("%.0f", r.wakeups), Fmt("%.0f", fl.wakeups),
        Fmt("%.2f", fl.wakeups > 0 ? r.wakeups / fl.wakeups : 0), "<= 1.5");
    Row(std::string("at rest ") + s.name + " CPU ms/min", Fmt("%.0f", r.cpu_ms), Fmt("%.0f", fl.cpu_ms),
        Fmt("%.2f", fl.cpu_ms > 0 ? r.cpu_ms / fl.cpu_ms : 0), "<= 1.5");
    if (!s.hidden) {
      Row("shown+idle repaints/min (X damage)", Fmt("%.1f", r.repaints), Fmt("%.1f", fl.repaints),
          r.repaints >= 3000 ? "60 Hz" : "no 60 Hz", "no 60 Hz");
    }
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return failed ? 1 : 0;
}
