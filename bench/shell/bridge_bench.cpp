// A bound call's round trip from the page (GetAppInfo, through the bridge and
// a worker thread), against the page fetching a static resource of the same
// size from the same scheme. Both are timed inside the real web engine.
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "process.h"
#include "testing/hook_client.h"

using namespace tavro::bench;
using nlohmann::json;

int main(int argc, char** argv) {
  EnsureDisplay(argc, argv);
  // The script works in batches of 100 and finishes the last one, so 250 asks for three batches on
  // each side. Each batch gives one average per call, and the medians are taken over those
  // averages.
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string bin = BinDir();
  std::string dir = TempDir();
  std::string sock = dir + "/hook.sock";
  Child c = Start({bin + "/app/desktop/zelmar-vpn"},
                  {"TAVRO_DATA_DIR=" + dir, "ZELMAR_SHELL_BENCH=1", "ZELMAR_SHELL_TEST_SOCKET=" + sock, "NO_AT_BRIDGE=1"});
  // The script needs a client that already answers calls, so nothing is sent to the hook before
  // this mark appears.
  if (WaitMark(c, "first-call", 30000) < 0) {
    std::fprintf(stderr, "the client did not answer its first call\n");
    Stop(c);
    return 1;
  }
  // Interleaved batches, so that drift hits both sides alike.
  const std::string js =
      "const N = " + std::to_string(calls) + ", B = 100;"
      "const call = () => fetch('/call', {method: 'POST', body: JSON.stringify({id: 2521177579, args: []})})"
      "  .then(r => r.text());"
      "const size = (await call()).length;"
      "const stat = () => fetch('/_bench/static/' + size).then(r => r.text());"
      "if ((await stat()).length !== size) throw new Error('sizes differ');"
      "for (let i = 0; i < 200; i++) { await call(); await stat(); }"
      "const ours = [], floor = [];"
      "for (let done = 0; done < N; done += B) {"
      "  let t = performance.now(); for (let i = 0; i < B; i++) await call(); ours.push((performance.now() - t) / B);"
      "  t = performance.now(); for (let i = 0; i < B; i++) await stat(); floor.push((performance.now() - t) / B);"
      "}"
      "const med = a => { a.sort((x, y) => x - y); return a[a.length >> 1]; };"
      "return {size, ours: med(ours) * 1000, floor: med(floor) * 1000};";
  std::string reply;
  // Only an empty reply is tried again, up to 100 times with 100 ms between tries. A reply that
  // reports an error ends the loop and is printed below.
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    reply = tavro::shell::testing::HookCommand(sock, json{{"op", "eval"}, {"js", js}}.dump(), 120);
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The client goes before its data folder does, so that it cannot write there during the removal.
  Stop(c);
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  // Parsing without exceptions turns an empty or broken reply into a value that is not an object,
  // which the next check reports.
  json r = json::parse(reply, nullptr, false);
  if (!r.is_object() || r.value("ok", false) != true) {
    std::fprintf(stderr, "measurement failed: %s\n", reply.c_str());
    return 1;
  }
  json v = r["value"];
  // The script has already turned milliseconds into microseconds: 0.25 ms per call arrives as 250.
  double o = v["ours"], f = v["floor"];
  std::printf("bridge call (median per call over %d, %d-byte answer): ours %.1f us (GetAppInfo round trip), floor "
              "%.1f us (static fetch of the same size), ratio %.3f (goal <= 1.5)\n",
              calls, v["size"].get<int>(), o, f, o / f);
  return 0;
}
