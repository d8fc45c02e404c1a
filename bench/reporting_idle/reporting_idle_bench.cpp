// Cost of reporting at rest: the process's wake-ups (voluntary context
// switches of all its threads) while idle, first without reporting, then
// with the reporting manager and the crash reporter running with consent
// given. Usage: bench_reporting_idle [seconds per phase, default 600].
#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "reporting/crash_reporter.h"
#include "reporting/manager.h"

namespace {

// Voluntary context switches of every thread of this process.
long wakeups() {
  long total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  closedir(d);
  return total;
}

long idleFor(int seconds) {
  const long before = wakeups();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return wakeups() - before - 1;  // the measuring thread's own sleep
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  char tmpl[] = "/tmp/reporting-idle-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;

  const long bare = idleFor(seconds);

  tavro::reporting::Options o;
  o.Directory = std::string(dir) + "/reporting";
  o.Version = "1.1.7";
  o.Build = "bench";
  o.Channel = "dev";
  o.BaseURL = [] { return std::string("https://127.0.0.1:9/api/v1/"); };
  auto m = tavro::reporting::Manager::New(o);
  if (!m) return 1;
  tavro::reporting::Config c;
  c.Known = true;
  c.AnalyticsEnabled = true;
  c.CrashEnabled = true;
  (*m)->ApplyConfig(c);
  (void)(*m)->SetPreferences(true, true);
  (void)(*m)->AcknowledgeConsent();
  // The install event goes (or fails) at the first tick; then the queue is
  // empty or backing off, as on an idle client.
  auto crash = tavro::reporting::CrashReporter::New(*m);
  const long withReporting = idleFor(seconds);
  crash->Close();
  (*m)->Close();

  std::printf("idle %ds: %ld wake-ups without reporting, %ld with reporting (flush timer: %d ticks)\n", seconds,
              bare, withReporting, seconds / 10);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
