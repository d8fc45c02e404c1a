// Probe-failure diagnostics: when the tunnel's reachability probe of a connect
// fails, a short fixed set of support-log lines describes the probe and the
// daemon's view at that moment, while the new tunnel still runs. Every error
// is reduced to a short label, so the lines carry no addresses or raw texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "ipc/records.h"
#include "reachability/prober.h"

namespace tavro::desktop {

// A short label for an error text: "none" for an empty text, else the first
// matching row of a fixed table ("timeout", "refused", "unreachable",
// "denied", "cancelled", "proxy_handshake", "tls", "eof"), else "unknown".
std::string diagnosticProbeError(std::string_view text);
// The host name of one of the built-in default probe targets (equal
// character for character), else "configured".
std::string diagnosticProbeTarget(std::string_view target);

// The desktop settings these lines read.
struct ProbeDiagnosticSettings {
  bool diagnosticLogs = false;
  bool killSwitch = false;
  bool allowLAN = false;
};

struct ProbeDiagnosticsOptions {
  // The saved desktop settings; an error: nothing is written.
  std::function<base::Result<ProbeDiagnosticSettings>()> settings;
  // The daemon's "GetStatus".
  std::function<base::Result<ipc::StatusResult>(const base::Context&)> status;
  // One support-log line.
  std::function<void(const std::string&)> write;
  base::Clock* clock = &base::SystemClock();  // never null
};

class ProbeFailureDiagnostics {
 public:
  static constexpr int kRounds = 2;
  static constexpr int kTargetsPerRound = 3;
  static constexpr base::Duration kStatusLimit = std::chrono::seconds(2);

  explicit ProbeFailureDiagnostics(ProbeDiagnosticsOptions opts);

  // With diagnostic logs on: the summary line, the first two rounds' first
  // three target lines, and the daemon's status line. Otherwise nothing, and
  // the daemon is not asked.
  void Capture(const base::Context& ctx, const reachability::Result& result) const;

 private:
  ProbeDiagnosticsOptions opts_;
};

}  // namespace tavro::desktop
