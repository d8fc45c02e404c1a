// Building the engine document for a node in rules mode with the largest
// built-in template (LAN allowed, kill switch on, on-link prefixes), against
// serialising an equal document that is already built (the floor). Prints
// both times and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "config/xray_builder.h"
#include "routing/routing.h"

namespace {

using namespace tavro;

config::XrayConnectionConfig Conn() {
  return {.ServerAddress = "203.0.113.10",
          .ServerPort = 443,
          .UUID = "11111111-2222-4333-8444-555555555555",
          .Flow = "xtls-rprx-vision",
          .Security = "reality",
          .SNI = "www.example.com",
          .PublicKey = "PUBKEY",
          .ShortID = "0123abcd",
          .Fingerprint = "chrome"};
}

// The literal lists hold at least one entry each, so the per-prefix, per-domain and per-host parts
// of the document are part of the measured work.
config::XrayBuilder Builder() {
  config::XrayBuilder b;
  b.AllowLAN = true;
  b.KillSwitch = true;
  b.LocalNetworkPrefixes = {"192.0.2.0/24", "fd00:1::/64"};
  b.LocalDNSSearchDomains = {"corp.example"};
  b.DNSServers = {"9.9.9.9", "1.1.1.1"};
  b.DirectInterface = "eth0";
  b.ControlPlaneHosts = {"api.example.com", "backup.example.net", "cdn.example.org"};
  return b;
}

// The largest built-in template by rule entries.
std::string LargestBuiltinID() {
  std::string best;
  size_t most = 0;
  for (const auto& t : routing::BuiltinTemplates()) {
    size_t n = 0;
    for (const auto& r : t.Rules) n += r.Domain.size() + r.IP.size();
    // The comma makes both assignments depend on the if. The strict comparison keeps the earlier
    // template on a tie: counts 5, 9, 9 pick the second. If no template has entries, the ID stays
    // empty.
    if (n > most) most = n, best = t.ID;
  }
  return best;
}

routing::ConfigBuilder Routing() {
  routing::ConfigBuilder rb;
  rb.Mode = routing::Mode::kRules;
  rb.Templates = routing::MergeTemplates({});
  rb.SelectedTemplateID = LargestBuiltinID();
  rb.UserRules = {routing::Rule{.Type = "field", .Domain = {"domain:example.org"}, .OutboundTag = "direct"}};
  // Same hosts as in Builder(); keep the two lists in step.
  rb.ControlPlaneHosts = {"api.example.com", "backup.example.net", "cdn.example.org"};
  return rb;
}

void BM_BuildEngineDocument(benchmark::State& state) {
  const auto conn = Conn();
  const auto builder = Builder();
  const auto rb = Routing();
  size_t bytes = 0;
  for (auto _ : state) {
    // rb.Build() runs inside the loop, so the routing part is timed together with the document;
    // only the inputs are prepared beforehand.
    auto doc = builder.Build(conn, rb.Build());
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildEngineDocument);

void BM_SerialisePrebuiltDocument(benchmark::State& state) {
  const auto text = *Builder().Build(Conn(), Routing().Build());
  const nlohmann::json prebuilt = nlohmann::json::parse(text);
  size_t bytes = 0;
  for (auto _ : state) {
    // Indent -1 writes compact text on one line, false leaves non-ASCII characters unescaped, and
    // replace substitutes invalid UTF-8 instead of throwing.
    std::string out = prebuilt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Compares lengths only, so a different key order passes, while other spacing or escaping that
  // changes the size marks the run as failed.
  if (bytes != text.size()) state.SkipWithError("pre-built document differs from the built one");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerialisePrebuiltDocument);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Aggregate rows are skipped; with repetitions, the last one overwrites the earlier ones.
      // The keys must match the names looked up in Finalize().
      if (r.run_type == Run::RT_Iteration) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A benchmark left out by a filter reads as 0 here, which suppresses the ratio line and the
    // division by zero. With 30000 and 20000 it prints 1.50x.
    const double build = ns_["BM_BuildEngineDocument"];
    const double floor = ns_["BM_SerialisePrebuiltDocument"];
    if (build > 0 && floor > 0) {
      std::printf("\nengine document build: %.0f ns   serialise pre-built (floor): %.0f ns   ratio: %.2fx\n", build,
                  floor, build / floor);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
