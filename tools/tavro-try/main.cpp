// tavro-try: walks one connect through the client's App and prints one line
// per step.
//   TAVRO_API_BASE_URL=https://127.0.0.1:N tavro-try --socket PATH [--ca FILE]
//       [--data-dir DIR] [--node ID] [--stay]
// Guest sign-in, server list, access choice, tunnel description, tunnel start
// through the daemon, status until connected, one page through the daemon's
// SOCKS5 entry, stop. Exit 0 when every step worked, else 1. A failure after
// the start stops the tunnel again.
// Tokens, node credentials and tunnel documents are never printed.
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/policy.h"
#include "api/client.h"
#include "api/endpoints.h"
#include "httptransport/transport.h"
#include "httptransport/url.h"
#include "auth/session_coordinator.h"
#include "base/strings.h"
#include "config/preparer.h"
#include "desktop/app.h"
#include "ipc/transport.h"

namespace {

using namespace tavro;

constexpr const char* kSocksProxy = "socks5h://127.0.0.1:10808";

struct Options {
  std::string socket, ca, dataDir, node;
  bool stay = false;
};

void step(const std::string& name, const std::string& text) {
  std::printf("%-9s %s\n", (name + ":").c_str(), text.c_str());
  std::fflush(stdout);
}

int fail(const std::string& name, const std::string& text) {
  std::printf("%-9s FAILED: %s\n", (name + ":").c_str(), text.c_str());
  std::fflush(stdout);
  return 1;
}

// The VLESS node of an allowed location: the named one, else the first.
struct Choice {
  std::string node;
  std::string location;
};

std::optional<std::string> vlessNodeOf(const apirecords::GroupedServer& s, const std::string& wanted) {
  if (auto e = access::PreferredVLESSProtocol(s.Protocols)) {
    if (wanted.empty() || e->NodeID == wanted) return e->NodeID;
  }
  for (const auto& n : s.Servers) {
    if (n.IsWireGuard() || base::EqualFold(base::TrimSpace(n.Status), "offline")) continue;
    if (wanted.empty() || n.ID == wanted) return n.ID;
  }
  return std::nullopt;
}

base::Result<Choice> chooseNode(const apirecords::GroupedServersResponse& list, const std::string& wanted) {
  access::AccessContext actx;
  actx.NetworkAccess = list.NetworkAccess;
  for (const auto& s : list.Servers) {
    auto node = vlessNodeOf(s, wanted);
    if (!node) continue;
    auto verdict = access::EvaluateNodeAccess(actx, s);
    if (verdict.Allowed) return Choice{*node, s.Name};
    if (!wanted.empty())
      return base::Fail(
          base::Error::New("node " + wanted + " is not allowed: " + std::string(base::ToWire(verdict.Reason))));
  }
  if (!wanted.empty()) return base::Fail(base::Error::New("no VLESS node " + wanted + " in the server list"));
  return base::Fail(base::Error::New("no allowed VLESS node in the server list"));
}

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

// GET url through the daemon's SOCKS5 entry; the HTTP status.
base::Result<long> fetchThroughSocks(const std::string& url, const std::string& caFile) {
  CURL* h = curl_easy_init();
  if (!h) return base::Fail(base::Error::New("curl_easy_init failed"));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, kSocksProxy);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return base::Fail(base::Error::New(curl_easy_strerror(rc)));
  return status;
}

int usage(const char* prog) {
  std::fprintf(stderr, "usage: %s --socket PATH [--ca FILE] [--data-dir DIR] [--node ID] [--stay]\n", prog);
  return 1;
}

int run(const Options& opt) {
  const base::Context ctx = base::Background();

  // The whole client: App over the daemon's socket, its API client trusting
  // the given CA, its data in the given folder.
  const char* env = std::getenv("TAVRO_API_BASE_URL");
  if (!env || !*env) return fail("api", "TAVRO_API_BASE_URL is not set");
  ::setenv("TAVRO_DATA_DIR", opt.dataDir.c_str(), 1);
  httptransport::TransportConfig tc;
  tc.ca_file = opt.ca;
  tc.proxy = [](const std::string&) { return std::string(); };
  desktop::AppOptions options;
  options.apiTransport = std::make_shared<httptransport::Transport>(tc);
  auto built = desktop::NewApp(std::make_shared<ipc::NamedPipeTransport>(opt.socket), options);
  if (!built) return fail("api", built.error().Text());
  desktop::App& app = **built;
  step("api", "client for " + app.apiClient().ActiveBaseURL());

  // Guest sign-in through the App's session coordinator.
  auth::SessionCoordinator& coord = app.sessionCoordinator();
  if (auto r = coord.Restore(ctx); !r) return fail("session", r.error().Text());
  auto session = coord.EnsureSession(ctx);
  if (!session) return fail("session", session.error().Text());
  step("session", std::string(session->IsGuest ? "guest" : "account") + " session, phase " +
                      std::string(base::ToWire(coord.State().phase)) + ", data in " + opt.dataDir);

  // Server list and the node the access policy allows.
  auto list = app.serverService().FetchGroupedServers(ctx);
  if (!list) return fail("servers", list.error().Text());
  step("servers", std::to_string(list->Servers.size()) + " locations");
  auto choice = chooseNode(*list, opt.node);
  if (!choice) return fail("node", choice.error().Text());
  step("node", choice->node + " (" + choice->location + ")");

  // The tunnel description; the preparer fetches the node's configuration.
  auto prep = app.connectionPreparer().Prepare(ctx, choice->node);
  if (!prep) return fail("prepare", prep.error().Text());
  step("prepare", prep->String());
  if (prep->XrayConfig.empty()) return fail("prepare", "not a VLESS node");

  // Tunnel start through the App's internal start.
  auto started = app.StartTunnel(ctx, desktop::StartTunnelInput{prep->XrayConfig, prep->Connect.NodeID, ""});
  if (!started) return fail("start", started.error().Text());
  step("start", *started);
  // A later step that fails leaves no tunnel behind.
  auto failStarted = [&](const std::string& name, const std::string& text) {
    fail(name, text);
    if (auto r = app.StopTunnel(ctx, "tavro-try")) {
      step("stop", r->Status);
    } else {
      fail("stop", r.error().Text());
    }
    return 1;
  };

  // The connection state every 250 ms until connected, for at most 10 s.
  base::Result<std::string> state;
  for (int i = 0; i <= 40; ++i) {
    state = app.GetConnectionState(ctx);
    if (!state) return failStarted("status", state.error().Text());
    if (*state == "connected" || *state == "failed") break;
    ::usleep(250 * 1000);
  }
  if (*state != "connected") return failStarted("status", *state);
  step("status", *state);

  // One page through the tunnel's local SOCKS5 entry.
  auto url = httptransport::appendPath(app.apiClient().ActiveBaseURL(), "/ping");
  if (!url) return failStarted("socks5", url.error().Text());
  auto page = fetchThroughSocks(*url, opt.ca);
  if (!page) return failStarted("socks5", "GET " + *url + " through " + kSocksProxy + ": " + page.error().Text());
  if (*page != 200) return failStarted("socks5", "GET " + *url + " answered " + std::to_string(*page));
  step("socks5", "GET " + *url + " through " + kSocksProxy + ": " + std::to_string(*page));

  if (opt.stay) {
    step("stay", "tunnel left running");
    (void)app.ServiceShutdown();
    return 0;
  }
  auto stopped = app.StopTunnel(ctx, "tavro-try");
  if (!stopped) return fail("stop", stopped.error().Text());
  step("stop", stopped->Status);
  (void)app.ServiceShutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--socket" && hasValue) {
      opt.socket = argv[++i];
    } else if (a == "--ca" && hasValue) {
      opt.ca = argv[++i];
    } else if (a == "--data-dir" && hasValue) {
      opt.dataDir = argv[++i];
    } else if (a == "--node" && hasValue) {
      opt.node = argv[++i];
    } else if (a == "--stay") {
      opt.stay = true;
    } else {
      return usage(argv[0]);
    }
  }
  if (opt.socket.empty()) return usage(argv[0]);

  std::string tempDir;
  if (opt.dataDir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-try-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail("data", std::strerror(errno));
    tempDir = opt.dataDir = tmpl;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rc = run(opt);
  curl_global_cleanup();
  if (!tempDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tempDir, ec);
  }
  return rc;
}
