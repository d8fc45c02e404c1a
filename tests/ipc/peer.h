// A stand-in daemon on a socket in a private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon.h"
#include "ipc/client.h"
#include "test_support/temp_dir.h"

namespace tavro::test {

class DaemonPeer {
 public:
  // clock: the daemon's per-call waits (null: the system clock).
  explicit DaemonPeer(standin::Scenario sc = {}, std::string name = "d.sock", base::Clock* clock = nullptr)
      : path_(dir_.File(name)) {
    standin::DaemonOptions o;
    if (clock) o.clock = clock;
    o.socket_path = path_;
    o.scenario = std::move(sc);
    o.run_socks = false;
    daemon_ = std::make_unique<standin::Daemon>(std::move(o));
  }
  void Start() {
    base::Error e = daemon_->Start();
    // A fatal assertion leaves only this method, so the calling test runs on after a failed start.
    ASSERT_FALSE(e) << e.Text();
  }
  standin::Daemon& daemon() { return *daemon_; }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

  std::shared_ptr<ipc::Transport> MakeTransport(ipc::ExchangeLimits limits = {}) const {
    return std::make_shared<ipc::NamedPipeTransport>(
        path_, ipc::NamedPipeTransport::DefaultTarget{"/nonexistent/default.sock", 0}, limits);
  }
  ipc::Client MakeClient(ipc::ExchangeLimits limits = {}) const { return ipc::Client(MakeTransport(limits)); }

 private:
  // Declared first: path_ is built from it, and members are destroyed in reverse, so the daemon
  // goes before the folder that holds its socket.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<standin::Daemon> daemon_;
};

inline standin::Fault FaultFor(std::string method) {
  standin::Fault f;
  f.method = std::move(method);
  return f;
}

inline standin::Scenario WithFaults(std::vector<standin::Fault> faults) {
  standin::Scenario sc;
  sc.connect_delay_ms = 0;
  sc.faults = std::move(faults);
  return sc;
}

}  // namespace tavro::test
