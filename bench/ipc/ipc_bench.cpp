// One "GetStatus" call through the daemon client against a raw exchange of the
// same bytes on the same socket (connect, write, read the reply line, close).
// Both run against one in-process peer that answers every connection with a
// fixed status reply; the figure of interest is the client's overhead ratio.
// A third figure, the raw exchange followed by decoding the reply, separates
// the JSON work from the socket work.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.h"
#include "ipc/reply.h"
#include "test_support/temp_dir.h"

namespace {

using namespace tavro;

const char kReply[] =
    R"({"id":"req-1","ok":true,"result":{"lastPayloadAt":"2026-12-31T01:57:06.965203239Z","attempt_id":"attempt-1",)"
    R"("attempt":{"state":"connected","started_at":"2026-12-31T01:57:06.564035272Z",)"
    R"("startup_deadline":"2026-12-31T01:57:36.564035272Z","phase_ms":{"engine_start":200}},)"
    R"("routing":{"mode":"global","version":1,"requestId":"routing-1","sessionId":"attempt-1",)"
    R"("configDigest":"0d6a86fa00b5a0fb","ruleCount":0,"defaultOutbound":"proxy","sniffing":true,"geoReady":true},)"
    R"("lastProbeOkAt":"2026-12-31T01:57:06.77562944Z","status":"connected"}})"
    "\n";
const char kRequest[] = R"({"id":"req-1","method":"GetStatus"})"
                        "\n";

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Answers each connection: reads the request line, writes the reply, closes.
class Peer {
 public:
  Peer() : path_(dir_.File("bench.sock")) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = addressOf(path_);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 128) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        if (std::memchr(buf, '\n', static_cast<size_t>(n))) {
          ::send(c, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
          break;
        }
      }
      ::close(c);
    }
  }

  test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Peer& peer() {
  static Peer p;
  return p;
}

void BM_ClientGetStatus(benchmark::State& state) {
  ipc::Client client(std::make_shared<ipc::NamedPipeTransport>(peer().path()));
  const base::Context ctx;
  for (auto _ : state) {
    auto status = client.GetStatus(ctx);
    if (!status || status->status != ipc::Status::kConnected) {
      state.SkipWithError("GetStatus failed");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_ClientGetStatus)->UseRealTime();

// One request line written and one reply line read on a fresh connection,
// with nothing else around it: the floor of a daemon call.
bool rawExchange(const sockaddr_un& a, std::string& reply) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return false;
  }
  ::send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.back() == '\n') break;
  }
  ::close(fd);
  return true;
}

void BM_RawExchange(benchmark::State& state) {
  const sockaddr_un a = addressOf(peer().path());
  for (auto _ : state) {
    std::string reply;
    if (!rawExchange(a, reply)) {
      state.SkipWithError("connect failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_RawExchange)->UseRealTime();

// The raw exchange followed by the client's decoding of the reply: shows how
// much of the client's figure is the JSON work rather than the socket.
void BM_RawExchangeThenDecode(benchmark::State& state) {
  const sockaddr_un a = addressOf(peer().path());
  for (auto _ : state) {
    std::string reply;
    if (!rawExchange(a, reply)) {
      state.SkipWithError("connect failed");
      break;
    }
    ipc::Response resp;
    ipc::StatusResult status;
    if (ipc::ParseReply(reply, resp) || ipc::DecodeResult(resp, status)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_RawExchangeThenDecode)->UseRealTime();

// Prints the usual table, then both figures and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // The median over the interleaved repetitions, else the single run.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns_[r.run_name.function_name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration && !ns_.count(r.run_name.function_name)) {
        ns_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double client = ns_["BM_ClientGetStatus"];
    const double raw = ns_["BM_RawExchange"];
    const double decoded = ns_["BM_RawExchangeThenDecode"];
    if (client > 0 && raw > 0) {
      std::printf("\nGetStatus through the client: %.0f ns   raw exchange: %.0f ns   ratio: %.2fx (target 1.30x)\n",
                  client, raw, client / raw);
    }
    if (decoded > 0 && raw > 0) {
      std::printf("raw exchange then decoding the reply: %.0f ns   ratio to raw: %.2fx\n", decoded, decoded / raw);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the two benchmarks run interleaved, so that a change in the
  // machine's load during the run shifts both figures alike. Arguments given
  // on the command line come later and win.
  std::vector<char*> args = {argv[0], const_cast<char*>("--benchmark_repetitions=10"),
                             const_cast<char*>("--benchmark_enable_random_interleaving=true"),
                             const_cast<char*>("--benchmark_report_aggregates_only=true")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
