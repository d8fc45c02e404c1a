// The device network as the client follows it: the short status the page
// polls every second ("N1" no network, "N2" network without internet, "V2"
// a connection paused by a network change or parked until the network comes
// back), the pause and resume of a connection across network changes, and
// the watch of the wall clock for jumps.
//
// On Linux the network source never knows the state, so neither the offline
// codes nor the pause ever happen there; what does happen is the clock watch
// and the resume of a node that an automatic-switch episode parked. A resume
// that fails is not repeated at once: the attempts are spaced 30, 60, 120 and
// then every 300 seconds, and a refusal of access or sign-in ends the resume
// and forgets the parked node.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "logging/journal.h"
#include "networkstatus/network_status.h"
#include "desktop/records/network_records.h"

namespace tavro::desktop {


// The connection a pause records, or the one a switch episode parks.
struct NetworkConnection {
  std::string nodeID;
  std::string pool;  // the automatic-selection pool; empty for a manual one
};

// "State{Known:false Available:false Internet:false Interface: Type:}"-style
// text of a state, with its field names.
std::string NetworkStateText(const networkstatus::State& s);

struct NetworkWatchOptions {
  // The device network source; null: none (always available).
  std::shared_ptr<networkstatus::Source> source;
  base::Clock* clock = &base::SystemClock();  // never null
  // The resume delays after a failed attempt, the last one repeating.
  std::vector<base::Duration> resumeDelays = {std::chrono::seconds(30), std::chrono::seconds(60),
                                              std::chrono::seconds(120), std::chrono::seconds(300)};
  // How long one resume attempt may take.
  base::Duration resumeLimit = std::chrono::minutes(2);

  // The active connection; none without one.
  std::function<std::optional<NetworkConnection>()> activeConnection;
  // The system tunnel truth reads "present".
  std::function<bool()> systemTunnelPresent;
  // Keep-connected is on: the daemon owns the network reaction.
  std::function<bool()> keepConnectedEnabled;
  // "NotifyTunnelRecovery" with the trigger "network_back"; fire and forget.
  std::function<void(const base::Context&)> notifyNetworkBack;
  // One analytics event.
  std::function<void(const std::string&, const json::Value&)> track;
  // One diagnostic line of the support log.
  std::function<void(const std::string&)> diagnosticLog;
  // The pause's tunnel stop ("network-changed", reason "network_changed").
  std::function<void(const base::Context&)> pauseStop;
  std::function<bool()> userDisconnected;
  // The automatic-switch episode: pending for a pool, its run, and its end
  // with the run's result (true: the episode is over).
  std::function<bool(const std::string& pool)> autoSwitchPending;
  std::function<base::Error(const base::Context&, const std::string& pool)> runAutoSwitch;
  std::function<bool(const base::Context&, const base::Error&)> finishAutoSwitch;
  // The resume's connects: an automatic selection over a pool
  // ("auto_reconnect"), or a connect to a node that the user did not start.
  std::function<base::Error(const base::Context&, const std::string& pool)> connectPool;
  std::function<base::Error(const base::Context&, const std::string& nodeID)> connectNode;
  // A resume failure that ends the resume (access or sign-in refused).
  std::function<bool(const base::Error&)> resumeRefused;
  // The API client's reactions: a clock jump, a new network state.
  std::function<void()> notifyClockChanged;
  std::function<void()> invalidateNetworkProbe;
  // The service entry the API client uses now (for failure lines).
  std::function<std::string()> activeBaseURL;
  // Opens a web address in the user's browser.
  std::function<base::Error(const std::string& url)> openURL;
  // One record of the diagnostics journal.
  std::function<void(const logging::Record&)> journal;
};

class NetworkWatch {
 public:
  static constexpr base::Duration kClockTick = std::chrono::milliseconds(500);
  // With a clock that hears its steps, the two clocks are compared at each
  // step and once a minute (a slewing wall clock drifts far less than
  // kClockJump in that time).
  static constexpr base::Duration kClockRebase = std::chrono::minutes(1);
  static constexpr base::Duration kClockJump = std::chrono::seconds(1);

  explicit NetworkWatch(NetworkWatchOptions opts);
  // Cancels a running resume and waits for the pause and resume tasks.
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // The page's poll: the evaluation, with the one-shot clock mark.
  NetworkStatusOutput GetNetworkStatus(const base::Context& ctx);
  // The evaluation alone (it may start a pause or a resume).
  NetworkStatusOutput Evaluate(const base::Context& ctx);
  // Whether the device itself has no usable network (never on Linux).
  bool DeviceNetworkUnavailable();
  // The network's type as the reports name it; "unknown" while the source
  // does not know it.
  std::string NetworkType() const;
  // The support-log line of a network failure ("network class=..."); none
  // for a failure without a network code.
  void LogFailure(const base::Error& err);
  // Opens the captive portal's login page and journals the action; the
  // page's error when it cannot be opened.
  base::Error OpenCaptivePortalLogin();
  // A paused or parked node waits to be resumed.
  bool PausedNodeRecorded();
  NetworkConnection PausedConnection();
  // Parks a switch until the network returns, unless a node is recorded.
  void Park(const NetworkConnection& c);
  // A user stop: forgets the paused node and cancels a running resume.
  void CancelResume();

  // The long-lived watchers; each returns when ctx ends (the network one
  // also when the source closes its queue).
  void WatchNetwork(const base::Context& ctx);
  void WatchClock(const base::Context& ctx);
  // The clock watcher's reaction to a jump.
  void NoteClockChanged();
  // Waits for the pause and resume tasks started so far.
  void Wait();

 private:
  // What one evaluation decided under the network mutex.
  struct WatchStep {
    bool pause = false;        // a pause task starts
    bool resume = false;       // a resume task starts, with the three below
    bool unavailable = false;  // the network is unusable for this context
    bool paused = false;       // a paused node is recorded
    bool recovered = false;
    NetworkConnection resumeWith;
    base::Context resumeCtx;
    base::CancelFunc resumeCancel;
  };
  // With keep-connected on, the network's changes are only reported.
  NetworkStatusOutput followDaemon(const base::Context& ctx, const networkstatus::State& cur);
  WatchStep nextStep(const networkstatus::State& prev, const networkstatus::State& cur,
                     const std::optional<NetworkConnection>& active);
  void startStep(const WatchStep& step);
  networkstatus::State current() const;
  void trackTypeChange(const networkstatus::State& prev, const networkstatus::State& cur, bool connected);
  void pauseTask(const base::Context& group);
  void resumeTask(const base::Context& ctx, base::CancelFunc cancel, NetworkConnection c);
  void log(const std::string& line) const;

  NetworkWatchOptions opts_;
  // networkMu: guards the members below. Nothing is called out while it is
  // held; the active connection is read before it is taken.
  std::mutex mu_;
  networkstatus::State previous_;
  std::string pausedNode_;
  std::string pausedPool_;
  bool pausing_ = false;
  bool retrying_ = false;
  bool recovered_ = false;
  bool clockChanged_ = false;
  base::CancelFunc cancel_;
  // Failed resume attempts of the recorded node in a row, and when the next
  // one may start (unset: at once).
  size_t resumeFailures_ = 0;
  std::optional<base::SteadyTime> nextResumeAt_;
  base::TaskGroup tasks_;  // declared last: stopped first
};

}  // namespace tavro::desktop
