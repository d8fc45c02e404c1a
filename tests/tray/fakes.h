// A fake App and a fake shell for the tray and quit-flow tests: the backend
// answers from fields the test sets and records the calls it got; the shell
// records what the tray asked of it.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/tray/tray_backend.h"
#include "app/desktop/tray/tray_shell.h"
#include "test_support/eventually.h"

namespace tavro::tray::test {

using base::Context;
using base::Error;
using base::Result;

// Polls a condition (in real time, at most 10 s); true once it holds.
inline bool WaitUntil(const std::function<bool()>& cond) {
  // The condition may run many times, so it should only look and not change anything. The name
  // starts at the global scope because a plain test:: would mean this namespace,
  // tavro::tray::test.
  return ::tavro::test::Eventually(cond, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

// The kind is also attached as an AppErrorKind, so code can tell errors apart without reading the
// text.
inline Error AppError(const std::string& kind) {
  return base::MakeError("app error: " + kind, {}, AppErrorKind{kind});
}

// Calls may come from other threads, so the answers and the call log share one mutex. It is not
// recursive: a function given to With must set the fields directly and not call this object's
// locking methods.
class FakeBackend : public TrayBackend {
 public:
  // Answers; an error in the matching *Err field fails the call.
  std::string state = "disconnected";
  // A default Error means no failure, so each call succeeds until the test sets one.
  Error stateErr;
  ConnectionModeInfo mode{"manual", "", false};
  ConnectProgressInfo progress;
  CurrentConnectionInfo current;
  ServerListInfo servers;
  Error serversErr;
  std::vector<RecentServerInfo> recents;
  DesktopSettingsInfo settings{"en"};
  Error settingsErr;
  DiagnosticsStatusInfo diagnostics;
  Error diagnosticsErr;
  RecoveryStatusInfo recovery;
  Error recoveryErr;
  Error stopErr;
  Error connectErr;
  bool windowShown = false;

  Result<std::string> GetConnectionState(const Context&) override {
    std::lock_guard l(mu);
    // The call is noted before the error is looked at, so a failing call is counted too.
    note("GetConnectionState");
    if (stateErr) return base::Fail(stateErr);
    return state;
  }
  Result<ConnectionModeInfo> GetConnectionMode(const Context&) override {
    std::lock_guard l(mu);
    note("GetConnectionMode");
    return mode;
  }
  Result<ConnectProgressInfo> GetConnectProgress(const Context&) override {
    std::lock_guard l(mu);
    note("GetConnectProgress");
    return progress;
  }
  Result<CurrentConnectionInfo> GetCurrentConnection(const Context&) override {
    std::lock_guard l(mu);
    note("GetCurrentConnection");
    return current;
  }
  Result<ServerListInfo> GetCachedServers(const Context&) override {
    std::lock_guard l(mu);
    note("GetCachedServers");
    if (serversErr) return base::Fail(serversErr);
    return servers;
  }
  Error SetConnectionMode(const Context&, const std::string& m, const std::string& node) override {
    std::lock_guard l(mu);
    note("SetConnectionMode(" + m + "," + node + ")");
    // The choice goes into the server list answer only; GetConnectionMode keeps returning the mode
    // field as the test set it.
    servers.connectionMode = m;
    servers.selectedNodeId = node;
    return {};
  }
  Result<ConnectResultInfo> ConnectAuto(const Context&, const std::string& source) override {
    std::lock_guard l(mu);
    note("ConnectAuto(" + source + ")");
    // ConnectRecentServer fails with this same error. A successful connect does not touch the
    // state field, so a test that needs "connected" afterwards sets it itself.
    if (connectErr) return base::Fail(connectErr);
    return ConnectResultInfo{"connected", "n1"};
  }
  Result<StopTunnelInfo> StopTunnel(const Context&, const std::string& reason) override {
    std::lock_guard l(mu);
    note("StopTunnel(" + reason + ")");
    if (stopErr) return base::Fail(stopErr);
    return StopTunnelInfo{"disconnected", ""};
  }
  Result<std::vector<RecentServerInfo>> GetRecentServers(const Context&) override {
    std::lock_guard l(mu);
    note("GetRecentServers");
    return recents;
  }
  Result<ConnectResultInfo> ConnectRecentServer(const Context&, const std::string& key) override {
    std::lock_guard l(mu);
    note("ConnectRecentServer(" + key + ")");
    if (connectErr) return base::Fail(connectErr);
    return ConnectResultInfo{"connected", key};
  }
  Error ClearRecentServers(const Context&) override {
    std::lock_guard l(mu);
    note("ClearRecentServers");
    // A later GetRecentServers therefore returns an empty list, unless the test fills it again.
    recents.clear();
    return {};
  }
  Result<DesktopSettingsInfo> GetDesktopSettings(const Context&) override {
    std::lock_guard l(mu);
    note("GetDesktopSettings");
    if (settingsErr) return base::Fail(settingsErr);
    return settings;
  }
  Result<DiagnosticsStatusInfo> GetDiagnosticsStatus(const Context&) override {
    std::lock_guard l(mu);
    note("GetDiagnosticsStatus");
    if (diagnosticsErr) return base::Fail(diagnosticsErr);
    return diagnostics;
  }
  Result<RecoveryStatusInfo> GetRecoveryStatus(const Context&) override {
    std::lock_guard l(mu);
    note("GetRecoveryStatus");
    if (recoveryErr) return base::Fail(recoveryErr);
    return recovery;
  }
  void DetachServiceOwner() override {
    std::lock_guard l(mu);
    note("DetachServiceOwner");
  }
  bool MarkWindowShown() override {
    std::lock_guard l(mu);
    // Only the first call answers true. This call is not noted, so Count and WaitFor cannot see
    // it.
    const bool first = !windowShown;
    windowShown = true;
    return first;
  }

  // Set answers under the lock.
  void With(const std::function<void(FakeBackend&)>& f) {
    // Several fields can change in one go without a backend call seeing only some of them.
    std::lock_guard l(mu);
    f(*this);
  }
  int Count(const std::string& call) {
    std::lock_guard l(mu);
    int n = 0;
    // The whole text is compared, arguments included, so "StopTunnel" alone does not match a noted
    // "StopTunnel(reason)".
    for (const auto& c : calls) n += c == call;
    return n;
  }
  // True once call was made n times.
  bool WaitFor(const std::string& call, int n = 1) {
    // More than n calls pass as well; use Count to check an exact number. The lock is taken anew
    // for each poll, so backend calls can get in between.
    return WaitUntil([&] { return Count(call) >= n; });
  }

  std::mutex mu;
  std::vector<std::string> calls;

 private:
  // The caller must already hold mu; locking it here again would deadlock.
  void note(std::string c) { calls.push_back(std::move(c)); }
};

// Keeps two logs under one mutex: the actions in the order they came, and the emitted events with
// their data.
class FakeShell : public TrayShell {
 public:
  struct Event {
    std::string name;
    json::Value data;
  };
  // The should-quit hook the shell asks on Quit (allows when absent).
  std::function<bool()> shouldQuit;

  void ShowWindow() override { record("show"); }
  void HideWindow() override { record("hide"); }
  void Emit(const std::string& name, const json::Value& data) override {
    std::lock_guard l(mu_);
    // Both logs are filled under one lock, so once WaitFor sees "emit name" the event is already
    // in Events.
    events_.push_back({name, data});
    actions_.push_back("emit " + name);
  }
  void Quit() override {
    record("quit");
    // The hook runs without the lock held, so it may call the shell itself. "destroy" is recorded
    // only when quitting is allowed, so a refused quit leaves just "quit".
    if (!shouldQuit || shouldQuit()) record("destroy");
  }
  void RunOnUiThread(std::function<void()> fn) override {
    // The function may run after this call has returned, so it is moved to the heap and deleted by
    // the destroy callback.
    auto* heap = new std::function<void()>(std::move(fn));
    // A null context means the default one. A caller that already owns that context gets the
    // function run at once, before this returns; otherwise it waits for the main loop.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) {
          (*static_cast<std::function<void()>*>(p))();
          return gboolean(G_SOURCE_REMOVE);
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  void MarkExitReason(const std::string& reason, const std::string& site) override {
    std::lock_guard l(mu_);
    // The first reason that is not empty wins, together with its site; the comma puts both
    // assignments under the if. Later marks still show up in the actions.
    if (exitReason_.empty()) exitReason_ = reason, exitSite_ = site;
    actions_.push_back("mark " + reason);
  }

  int Count(const std::string& action) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& a : actions_) n += a == action;
    return n;
  }
  // True once action was recorded n times.
  bool WaitFor(const std::string& action, int n = 1) {
    return WaitUntil([&] { return Count(action) >= n; });
  }
  std::vector<Event> Events(const std::string& name) {
    std::lock_guard l(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      // Events are returned as copies in the order they were emitted, so the result stays valid
      // while more arrive.
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Actions() {
    std::lock_guard l(mu_);
    return actions_;
  }
  std::string ExitReason() {
    std::lock_guard l(mu_);
    return exitReason_;
  }

 private:
  void record(std::string a) {
    // Takes the lock itself, so it must not be called with mu_ held. That is why Emit and
    // MarkExitReason add to the actions directly.
    std::lock_guard l(mu_);
    actions_.push_back(std::move(a));
  }
  std::mutex mu_;
  std::vector<std::string> actions_;
  std::vector<Event> events_;
  std::string exitReason_, exitSite_;
};

}  // namespace tavro::tray::test
