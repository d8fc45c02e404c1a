// 1,000 GET requests through Client::Do against the stand-in service on
// loopback, beside the same requests through bare libcurl on one reused easy
// handle; prints both and their ratio.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>

#include "api/client.h"
#include "api/records_commerce.h"
#include "standin_service.h"

namespace {

using namespace tavro;

constexpr int kRequests = 1000;
std::unique_ptr<standin::Service> gService;

size_t sink(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

void BM_ClientDo(benchmark::State& state) {
  api::TransportConfig cfg;
  cfg.ca_pem = gService->CACertPEM();
  cfg.proxy = [](const std::string&) { return std::string(); };
  auto client = api::NewClient({
      api::WithTransport(std::make_shared<api::Transport>(cfg)),
      api::WithBuiltInBaseURLs({gService->BaseURL()}),
      api::WithTokenProvider([](const api::Context&) -> base::Result<std::string> { return std::string("tok"); }),
      api::WithDeviceIDProvider([](const api::Context&) -> base::Result<std::string> { return std::string("dev-1"); }),
      api::WithGenerationProvider([] { return uint64_t{1}; }),
  });
  if (!client) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  api::Endpoint ep;
  ep.Path = "/client/referral/status";
  ep.RequiresAuth = true;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; i++) {
      api::ReferralStatusResponse out;
      if (auto e = (*client)->Do(api::Context(), ep, api::kGET, std::nullopt, api::DecodeInto(&out))) {
        state.SkipWithError(e.Text().c_str());
        return;
      }
      benchmark::DoNotOptimize(out);
    }
  }
}

void BM_BareCurl(benchmark::State& state) {
  CURL* e = curl_easy_init();
  std::string url = gService->BaseURL() + "client/referral/status";
  curl_blob ca{const_cast<char*>(gService->CACertPEM().data()), gService->CACertPEM().size(), CURL_BLOB_COPY};
  curl_slist* h = nullptr;
  for (const char* line :
       {"Accept: application/json", "Content-Type: application/json", "Authorization: Bearer tok",
        "X-Client-Product: tavro", "X-Client-Platform: linux", "X-Client-Channel: direct", "X-Client-Version: 1.1.7",
        "X-Device-ID: dev-1", "X-Client-Capabilities: free_shared_nodes_v1, auth_hardening_v1",
        "X-Request-ID: 00000000-0000-4000-8000-000000000000"}) {
    h = curl_slist_append(h, line);
  }
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; i++) {
      body.clear();
      if (CURLcode rc = curl_easy_perform(e); rc != CURLE_OK) {
        state.SkipWithError(curl_easy_strerror(rc));
        break;
      }
      benchmark::DoNotOptimize(body);
    }
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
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
    std::printf("\n%d GET requests: Client::Do %.1f ms, bare libcurl %.1f ms, ratio %.3fx (target 1.15x)\n", kRequests,
                frame, bare, frame / bare);
  }
  gService->Stop();
  gService.reset();
  benchmark::Shutdown();
  return 0;
}
