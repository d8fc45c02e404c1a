// 1,000 GET requests through Client::Do against the stand-in service on
// loopback, beside the same requests through bare libcurl on one reused easy
// handle; prints both and their ratio.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "api/client.h"
#include "apirecords/records_commerce.h"
#include "netintel/network_intel_gate.h"
#include "version/version.h"
#include "standin_service.h"

namespace {

using namespace tavro;

constexpr int kRequests = 1000;
std::unique_ptr<standin::Service> gService;

size_t sink(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

// Runs n requests through the frame; false on the first failure.
class FrameRunner {
 public:
  FrameRunner() {
    httptransport::TransportConfig cfg;
    cfg.ca_pem = gService->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    auto client = api::NewClient({netintel::WithNetworkIntelligence(), 
        api::WithTransport(std::make_shared<httptransport::Transport>(cfg)),
        api::WithBuiltInBaseURLs({gService->BaseURL()}),
        api::WithTokenProvider([](const api::Context&) -> base::Result<std::string> { return std::string("tok"); }),
        api::WithDeviceIDProvider(
            [](const api::Context&) -> base::Result<std::string> { return std::string("dev-1"); }),
        api::WithGenerationProvider([] { return uint64_t{1}; }),
    });
    if (client) client_ = *client;
    ep_.Path = "/client/referral/status";
    ep_.RequiresAuth = true;
  }
  std::string Run(int n) {
    if (!client_) return "client construction failed";
    for (int i = 0; i < n; i++) {
      apirecords::ReferralStatusResponse out;
      if (auto e = client_->Do(api::Context(), ep_, api::kGET, std::nullopt, api::DecodeInto(&out))) return e.Text();
      benchmark::DoNotOptimize(out);
    }
    return {};
  }

 private:
  std::shared_ptr<api::Client> client_;
  api::Endpoint ep_;
};

// The same requests on one reused easy handle.
class BareRunner {
 public:
  BareRunner() {
    e = curl_easy_init();
    ca = curl_blob{const_cast<char*>(gService->CACertPEM().data()), gService->CACertPEM().size(), CURL_BLOB_COPY};
    // The header set the frame sends, so that both sides carry the same bytes.
    const std::string userAgent = "User-Agent: " + version::UserAgent();
    const std::string appVersion = "X-Client-Version: " + version::AppVersion();
    const std::string anchor = "X-Device-Anchor: " + api::DeviceAnchor("dev-1");
    for (const char* line :
         {"Accept: application/json", "Content-Type: application/json", "Authorization: Bearer tok",
          userAgent.c_str(), "X-Client-Product: tavro", "X-Client-Platform: linux", "X-Client-Channel: direct",
          appVersion.c_str(), "X-Device-ID: dev-1", anchor.c_str(),
          "X-Client-Capabilities: free_shared_nodes_v1, auth_hardening_v1",
          "X-Request-ID: 00000000-0000-4000-8000-000000000000"}) {
      h = curl_slist_append(h, line);
    }
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  }
  ~BareRunner() {
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
  }
  std::string Run(int n) {
    for (int i = 0; i < n; i++) {
      body.clear();
      if (CURLcode rc = curl_easy_perform(e); rc != CURLE_OK) return curl_easy_strerror(rc);
      benchmark::DoNotOptimize(body);
    }
    return {};
  }

 private:
  CURL* e = nullptr;
  curl_slist* h = nullptr;
  std::string url = gService->BaseURL() + "client/referral/status";
  curl_blob ca{};
  std::string body;
};

void BM_ClientDo(benchmark::State& state) {
  FrameRunner r;
  for (auto _ : state) {
    if (auto err = r.Run(kRequests); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
}

void BM_BareCurl(benchmark::State& state) {
  BareRunner r;
  for (auto _ : state) {
    if (auto err = r.Run(kRequests); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
}

// Both sides in alternating slices of 100 requests, so that the load of the
// machine weighs on both alike; the ratio of the total times.
double interleavedRatio(double* frameMs, double* bareMs) {
  FrameRunner f;
  BareRunner b;
  f.Run(50);  // warm both connections
  b.Run(50);
  std::chrono::nanoseconds tf{0}, tb{0};
  for (int round = 0; round < kRequests / 100; round++) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f.Run(100).empty()) return 0;
    auto t1 = std::chrono::steady_clock::now();
    if (!b.Run(100).empty()) return 0;
    auto t2 = std::chrono::steady_clock::now();
    tf += t1 - t0;
    tb += t2 - t1;
  }
  *frameMs = std::chrono::duration<double, std::milli>(tf).count();
  *bareMs = std::chrono::duration<double, std::milli>(tb).count();
  return *frameMs / *bareMs;
}

BENCHMARK(BM_ClientDo)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BareCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Keeps each benchmark's time per iteration (1,000 requests) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  auto svc = standin::Service::Start({});
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().Text().c_str());
    return 1;
  }
  gService = std::move(*svc);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double frame = 0, bare = 0;
  for (const auto& [name, t] : reporter.times_) {
    if (name.rfind("BM_ClientDo", 0) == 0) frame = t;
    if (name.rfind("BM_BareCurl", 0) == 0) bare = t;
  }
  if (frame > 0 && bare > 0) {
    std::printf("\n%d GET requests, one after the other: Client::Do %.1f ms, bare libcurl %.1f ms, ratio %.3fx\n",
                kRequests, frame, bare, frame / bare);
  }
  double f = 0, b = 0;
  if (double ratio = interleavedRatio(&f, &b); ratio > 0) {
    std::printf(
        "%d GET requests, interleaved:      Client::Do %.1f ms, bare libcurl %.1f ms, ratio %.3fx (target 1.15x)\n",
        kRequests, f, b, ratio);
  }
  gService->Stop();
  gService.reset();
  benchmark::Shutdown();
  return 0;
}
