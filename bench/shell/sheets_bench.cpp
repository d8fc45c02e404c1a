// What the lazily loaded account and settings screens cost at start: the
// client's start-up (exec to the home screen drawn) and memory (PSS of the
// process tree 10 s after start) as built, side by side with the same client
// serving its page without those screens' files (they answer "not found", as
// if the page had been built without them). Launches alternate; medians are
// printed with the ratio. It also prints the page's scripts and style sheets
// loaded by the time the home screen is up, and fails when a withheld file is
// among them. The uncounted first launch signs in and answers the reporting
// consent, as a returning user has (the consent dialog is one of the screens
// measured here).
//
//   bench_shell_sheets [launches per side, default 5] [withheld file-name prefixes, default "account-"]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "desk.h"
#include "method_table.h"

using namespace tavro::bench;

namespace {

struct Launch {
  double startup_ms = -1, pss_mib = -1;
  std::string loaded;  // the page files served by the time the home screen was up, one per line
};

Launch launch(const std::string& data, const std::vector<std::string>& env) {
  Launch l;
  Child c = Start(ClientArgv(false), ClientEnv(data, "", env));
  // The shell marks every page file it serves ("asset:<file>").
  auto marks = WaitMarks(c, kHomeReady, 30000);
  if (marks.count(kHomeReady)) {
    l.startup_ms = (marks[kHomeReady] - c.start_ns) / 1e6;
    for (const auto& [name, ns] : marks) {
      if (name.rfind("asset:", 0) == 0) l.loaded += name.substr(6) + "\n";
    }
    const long long due = c.start_ns + 10'000'000'000LL;
    while (MonotonicNs() < due) usleep(50000);
    l.pss_mib = TreePssKiB(c.pid) / 1024.0;
  }
  Stop(c);
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string withheld = argc > 2 ? argv[2] : "account-";
  const std::string dir = TempDir();
  StandIns peers(dir);
  if (!peers.ok()) {
    std::fprintf(stderr, "sheets: %s\n", peers.error().c_str());
    return 1;
  }
  TrayWatcher watcher;
  const std::string data = dir + "/client";
  std::vector<std::string> without = peers.Env();
  without.push_back("ZELMAR_SHELL_BENCH_WITHHOLD=" + withheld);
  // A returning user: one uncounted launch signs in and answers the consent.
  {
    const std::string hook = dir + "/hook.sock";
    Child warm = Start(ClientArgv(false), ClientEnv(data, hook, peers.Env()));
    const bool up = WaitMark(warm, kHomeReady, 60000) >= 0;
    const std::string call = "const r = await fetch('zelmar-ui://app/call', {method: 'POST', headers: {'Content-Type': "
                             "'application/json'}, body: JSON.stringify({id: " +
                             std::to_string(tavro::shell::MethodId("AcknowledgeReportingConsent")) +
                             ", args: []})}); return r.status;";
    const std::string answered = up ? HookEval(hook, call) : "";
    Stop(warm);
    if (answered != "200") {
      std::fprintf(stderr, "sheets: the first launch did not come up and answer the consent (%s)\n", answered.c_str());
      return 1;
    }
  }
  std::vector<double> withStart, withoutStart, withMem, withoutMem;
  std::string loaded;
  for (int i = 0; i < runs; ++i) {
    Launch a = launch(data, peers.Env());
    Launch b = launch(data, without);
    if (a.startup_ms >= 0) withStart.push_back(a.startup_ms);
    if (a.pss_mib >= 0) withMem.push_back(a.pss_mib);
    if (b.startup_ms >= 0) withoutStart.push_back(b.startup_ms);
    if (b.pss_mib >= 0) withoutMem.push_back(b.pss_mib);
    if (loaded.empty()) loaded = a.loaded;
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  if (withStart.empty() || withoutStart.empty() || withMem.empty() || withoutMem.empty()) {
    std::fprintf(stderr, "sheets: no measurement (with %zu, without %zu)\n", withStart.size(), withoutStart.size());
    return 1;
  }
  // The withheld prefixes must name no file the start loaded.
  bool clean = !loaded.empty();
  for (size_t at = 0; at < withheld.size();) {
    size_t comma = withheld.find(',', at);
    if (comma == std::string::npos) comma = withheld.size();
    const std::string prefix = withheld.substr(at, comma - at);
    if (!prefix.empty() && (loaded.rfind(prefix, 0) == 0 || loaded.find("\n" + prefix) != std::string::npos)) clean = false;
    at = comma + 1;
  }
  std::string list = loaded;
  for (char& ch : list) ch = ch == '\n' ? ' ' : ch;
  std::printf("page files served by the time the home screen was up: %s\n", list.empty() ? "(none seen)" : list.c_str());
  std::printf("withheld \"%s\": %s\n", withheld.c_str(), clean ? "none of them loaded at start" : "LOADED AT START");
  const double s1 = Median(withStart), s0 = Median(withoutStart), m1 = Median(withMem), m0 = Median(withoutMem);
  std::printf("start-up (median of %d): with the screens %.1f ms, without %.1f ms, ratio %.3f (goal <= 1.02)\n", runs,
              s1, s0, s1 / s0);
  std::printf("memory (PSS at 10 s, median of %d): with the screens %.1f MiB, without %.1f MiB, ratio %.3f (goal <= "
              "1.02)\n",
              runs, m1, m0, m1 / m0);
  Row("start-up with account screens vs without (ms)", Fmt("%.1f", s1), Fmt("%.1f", s0), Fmt("%.3f", s1 / s0),
      "<= 1.02");
  Row("memory with account screens vs without (MiB)", Fmt("%.1f", m1), Fmt("%.1f", m0), Fmt("%.3f", m1 / m0),
      "<= 1.02");
  if (!clean) Row("account screens' files loaded at start", "yes", "-", "-", "no");
  return clean ? 0 : 1;
}
