/*
 * Writes support-log lines about a connect probe: a summary, a line per probed target and a line
 * on the daemon's status. Error texts pass through diagnosticProbeError and targets through
 * diagnosticProbeTarget, so only labels, built-in host names or "configured" reach the log. The
 * target lines come first because they need nothing but the result, while the status line may have
 * to wait for the daemon.
 */
#include "desktop/health/probe_diagnostics.h"

#include <chrono>

#include <fmt/format.h>

#include "appconfig/snapshot.h"
#include "base/strings.h"
#include "base/wire_enum.h"

namespace tavro::desktop {

namespace {

struct LabelRow {
  std::string_view contains;
  std::string_view label;
};
// Order matters: the first row whose text the error contains wins.
constexpr LabelRow kErrorLabels[] = {
    {"deadline exceeded", "timeout"},
    {"timeout", "timeout"},
    {"timed out", "timeout"},
    {"connection refused", "refused"},
    {"network is unreachable", "unreachable"},
    {"no route to host", "unreachable"},
    {"permission denied", "denied"},
    {"context canceled", "cancelled"},
    {"socks5", "proxy_handshake"},
    {"tls", "tls"},
    {"eof", "eof"},
};

const char* boolText(bool b) { return b ? "true" : "false"; }

int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The host of an absolute URL ("https://host:port/path" gives "host").
std::string hostOf(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // Brackets are handled before the cut at ':', which would otherwise stop inside an IPv6 address:
  // "[::1]:443" gives "::1".
  if (!url.empty() && url.front() == '[') return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

}  // namespace

std::string diagnosticProbeError(std::string_view text) {
  if (text.empty()) return "none";
  const std::string lower = base::ToLower(text);
  // The rows are lower case, hence the lowered copy. "SOCKS5: i/o timeout" gives "timeout",
  // because the timeout rows stand before "socks5".
  for (const auto& row : kErrorLabels) {
    if (lower.find(row.contains) != std::string::npos) return std::string(row.label);
  }
  return "unknown";
}

std::string diagnosticProbeTarget(std::string_view target) {
  for (const auto& t : appconfig::DefaultProbeTargets()) {
    if (t == target) return hostOf(t);
  }
  return "configured";
}

ProbeFailureDiagnostics::ProbeFailureDiagnostics(ProbeDiagnosticsOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

void ProbeFailureDiagnostics::Capture(const base::Context& ctx, const reachability::Result& result) const {
  if (!opts_.settings || !opts_.write) return;
  // Read afresh on each call, so a changed setting applies from the next capture.
  auto settings = opts_.settings();
  if (!settings || !settings->diagnosticLogs) return;
  const auto& write = opts_.write;
  write(fmt::format(
      "connect capture=before_probe_stop proxy=127.0.0.1:10808 kill_switch_requested={} allow_lan_requested={} "
      "passed={} successes={} duration_ms={}",
      boolText(settings->killSwitch), boolText(settings->allowLAN), boolText(result.passed), result.SuccessCount(),
      millis(result.total_duration)));
  for (size_t r = 0; r < result.rounds.size() && r < kRounds; ++r) {
    const auto& round = result.rounds[r];
    for (size_t i = 0; i < round.results.size() && i < kTargetsPerRound; ++i) {
      const auto& t = round.results[i];
      // Rounds are numbered from 1 but targets from 0; with both limits there are at most 2 x 3 =
      // 6 of these lines.
      write(fmt::format("connect probe round={} target_index={} target={} ok={} http_status={} duration_ms={} error={}",
                        r + 1, i, diagnosticProbeTarget(t.target), boolText(t.ok), t.status, millis(t.duration),
                        diagnosticProbeError(t.error)));
    }
  }
  // A status call under a finished context could not succeed, so the line is written at once with
  // the context's own error as the reason.
  if (ctx.Done()) {
    write("connect before_probe_stop service_status=unavailable error=" + diagnosticProbeError(ctx.Err().Text()));
    return;
  }
  // Starts as a failure, so an absent status callback ends in the "unavailable" line below; this
  // text matches no table row and is logged as "unknown".
  base::Result<ipc::StatusResult> status = base::Fail(base::Error::New("background service unavailable"));
  if (opts_.status) {
    auto [c, cancel] = base::WithTimeout(ctx, kStatusLimit, *opts_.clock);
    base::ScopedCancel done(cancel);
    status = opts_.status(c);
  }
  if (!status) {
    write("connect before_probe_stop service_status=unavailable error=" + diagnosticProbeError(status.error().Text()));
    return;
  }
  const ipc::Status s = status->status.Value();
  // kUnknown gets its text here and is not passed to ToWire.
  const std::string_view text = s == ipc::Status::kUnknown ? std::string_view("unknown") : base::ToWire(s);
  write(fmt::format("connect before_probe_stop service_status={} recovering={} service_error={}", text,
                    boolText(status->recovering), diagnosticProbeError(status->error)));
}

}  // namespace tavro::desktop
