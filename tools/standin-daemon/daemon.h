// The stand-in daemon: a peer that speaks the daemon protocol on a Unix
// socket, keeps an in-memory tunnel and runs a real SOCKS5 entry while that
// tunnel is connected. Used by tests (in process) and by the standin-daemon
// program (local runs of the desktop client).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "ipc/records.h"
#include "scenario.h"
#include "socks_entry.h"

namespace tavro::standin {

struct DaemonOptions {
  std::string socket_path;
  Scenario scenario;
  bool run_socks = true;
  int socks_port = 10808;
  // The engine's second entry (the quality report's, 10810 for the program),
  // run beside the first one; 0: none.
  int quality_socks_port = 0;
  std::string socks_program = "/usr/bin/microsocks";
  // Clock of the per-call waits (a fault's "delayMs", "startReplyDelayMs"):
  // a test's fake clock holds such a reply until the test moves it past.
  base::Clock* clock = &base::SystemClock();  // never null
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions opts);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Binds and listens on the socket path (a stale socket file is replaced).
  base::Error Start();
  // Stops accepting, closes every connection, stops the tunnel and its proxy.
  void Stop();

  // Replaces the scripted faults and behaviour (fault counters start afresh).
  // A connected tunnel takes up a new stall, failure, recovery or teardown
  // script at once; a recovery under way takes the new script's wait from now.
  void SetScenario(Scenario sc);

  // Request lines as received, newline removed, in arrival order.
  std::vector<std::string> Requests() const;
  // Blocks until at least n requests arrived (false after `limit`).
  bool AwaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Connections the daemon held without answering ("noReply", "noNewline")
  // that the client closed.
  size_t PeerClosed() const;
  bool AwaitPeerClosed(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The tunnel's status right now.
  ipc::Status TunnelStatus() const;
  bool SocksRunning() const;

  struct Tunnel;  // the in-memory tunnel

 private:
  struct Reply {
    bool send = true;        // false: hold or close without a reply
    bool hold_open = false;  // keep the connection until the client closes it
    std::string bytes;       // what to write
  };

  void acceptLoop(const base::Context& ctx);
  void serve(const base::Context& ctx, int fd);
  void stateLoop(std::stop_token stop);
  Reply answer(const base::Context& ctx, const std::string& line);
  // Runs one method; sets ok/result or the error code and message.
  void dispatch(const std::string& method, const json::Value& params, bool& ok, json::Value& result, std::string& code,
                std::string& message);
  ipc::StatusResult statusLocked() const;
  ipc::TrafficStats statsLocked() const;
  ipc::GeoAssetStatusResult geoLocked() const;
  void stopTunnelLocked(std::unique_lock<std::mutex>& lock, const std::string& trigger);
  // Runs the scenario's one-shot events (recovery, system teardown) on a
  // connected tunnel; they wait for the next connect otherwise.
  void applyEventsLocked();
  void finishRecoveryLocked();
  void waitForPeerClose(const base::Context& ctx, int fd);

  DaemonOptions opts_;
  int listen_fd_ = -1;
  base::TaskGroup tasks_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int64_t> fault_seen_;
  std::vector<std::string> requests_;
  size_t peer_closed_ = 0;
  std::unique_ptr<Tunnel> tunnel_;
  uint64_t attempts_ = 0;
  bool keep_connected_ = false;
  bool kill_switch_ = false;
  std::string kill_switch_mode_ = "disconnected";
  std::string geo_updated_at_;
  bool socks_running_ = false;
  size_t status_replies_seen_ = 0;
  bool events_pending_ = true;  // the scenario's one-shot events have not run yet
  bool stopping_ = false;
  std::jthread state_thread_;
};

}  // namespace tavro::standin
