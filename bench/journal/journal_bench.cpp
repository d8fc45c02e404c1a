// Journal writes with redaction against the floor: the same serialised lines
// appended to a file with write(2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "ids/ids.h"
#include "logging/journal.h"

namespace {

using namespace tavro;

// Both benchmarks work on this many records, so their rates compare like with like.
constexpr int kRecords = 100000;

// Records of the shape the connect road writes.
const std::vector<logging::Record>& records() {
  // Built on the first call and shared from then on. The first call comes from main, ahead of the
  // benchmarks, so building the records is never timed.
  static const std::vector<logging::Record> all = [] {
    std::vector<logging::Record> out;
    out.reserve(kRecords);
    const std::string conn = ids::NewUUID();
    for (int i = 0; i < kRecords; ++i) {
      logging::Record r;
      // The remainders give a fixed mix. Record 30 is a "warn" and a "probe", sits on node-30, and
      // has elapsed_ms 50, attempt 1, status 503, the timeout text and ratio 0.25 + 2/8 = 0.5.
      r.Level = i % 10 == 0 ? "warn" : "info";
      r.Cat = i % 3 == 0 ? "probe" : "connect";
      r.Event = i % 3 == 0 ? "probe_result" : "connect_step";
      r.ConnID = conn;
      r.NodeID = "node-" + std::to_string(i % 40);
      r.ReqID = ids::NewUUID();
      r.Fields = json::Value{{"elapsed_ms", 20 + i % 900},
                             {"attempt", 1 + i % 3},
                             {"target", "https://api.example.com/client/ping?token=abc" + std::to_string(i)},
                             {"status", i % 10 == 0 ? 503 : 200},
                             {"error", i % 10 == 0 ? "dial tcp 203.0.113.5:443: i/o timeout" : ""},
                             {"ratio", 0.25 + (i % 7) / 8.0}};
      out.push_back(std::move(r));
    }
    return out;
  }();
  return all;
}

std::string tempFolder() {
  // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
  // string, not a literal.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// The stored lines, serialised once by the journal itself.
const std::vector<std::string>& serialisedLines() {
  static const std::vector<std::string> lines = [] {
    std::string dir = tempFolder();
    std::string path = dir + "/j.jsonl";
    // The shift starts from int64_t because shifting a plain int by 40 places would be undefined.
    logging::DiagnosticStore store(path, int64_t{1} << 40);
    for (const auto& r : records()) {
      // A missing line would make the floor cheaper than the journal's work, so a failed write
      // ends the program.
      if (base::Error e = store.Record(r)) std::abort();
    }
    std::vector<std::string> out;
    // The store is still open here, so this relies on Record having put its line in the file by
    // the time it returns.
    std::string text = *base::ReadFile(path, size_t{1} << 32);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      // The + 1 keeps the newline, so the floor writes the same bytes. For "a\nb\n" the first pass
      // finds nl = 1, takes two characters and moves start to 2.
      out.push_back(text.substr(start, nl - start + 1));
      start = nl + 1;
    }
    std::filesystem::remove_all(dir);
    return out;
  }();
  return lines;
}

void BM_JournalRecord(benchmark::State& state) {
  const auto& rs = records();
  for (auto _ : state) {
    // Creating the folder and the store is kept off the clock, and each iteration starts with a
    // new file.
    state.PauseTiming();
    std::string dir = tempFolder();
    logging::DiagnosticStore store(dir + "/j.jsonl", int64_t{1} << 40);
    state.ResumeTiming();
    for (const auto& r : rs) {
      if (auto err = store.Record(r)) state.SkipWithError(err.Text().c_str());
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  // Yields the items_per_second counter that Collector picks up. Neither registration asks for
  // real time, so the rate is per second of CPU time.
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_WriteFloor(benchmark::State& state) {
  const auto& lines = serialisedLines();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = tempFolder();
    int fd = ::open((dir + "/j.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    state.ResumeTiming();
    for (const auto& l : lines) {
      // One system call per line, as an unbuffered appender would do. The signed comparison
      // catches both -1 and a short write.
      if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) state.SkipWithError("write failed");
    }
    state.PauseTiming();
    ::close(fd);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}

BENCHMARK(BM_JournalRecord)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps the records-per-second figure of every run for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  // The base class still prints its usual table. Runs are keyed by name, so a later report under
  // the same name replaces the earlier figure.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // Both inputs are built before any benchmark starts, and serialisedLines itself needs the
  // records.
  records();
  serialisedLines();
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  double journal = 0, floor = 0;
  for (const auto& [name, rate] : collector.rates) {
    // Matched by prefix because the library appends settings such as the iteration count to the
    // registered name.
    if (name.rfind("BM_JournalRecord", 0) == 0) journal = rate;
    if (name.rfind("BM_WriteFloor", 0) == 0) floor = rate;
  }
  std::printf("\n%-34s %14s\n", "", "records/s");
  std::printf("%-34s %14.0f\n", "journal Record (redacted)", journal);
  std::printf("%-34s %14.0f\n", "write(2) of the same lines", floor);
  // The journal's rate stays 0 when its benchmark was filtered out, and the ratio is then left
  // unprinted. Rates of 2,000,000 for the floor and 500,000 for the journal would print 4.0x.
  if (journal > 0) std::printf("%-34s %14.1fx\n", "floor / journal", floor / journal);
  benchmark::Shutdown();
  return 0;
}
