/*
 * Plays the tunnel daemon on a Unix socket: a connection brings one JSON request line and gets at
 * most one reply, while a scenario scripts faults, delays and status changes. Each accepted
 * connection runs as its own task, where serve reads the line, answer applies the scripted faults
 * and dispatch carries out the method. A separate state thread starts and stops the SOCKS entries
 * and moves the tunnel on when a deadline passes. The tunnel, the scenario and the request log are
 * shared under mu_, and cv_ announces changes to them. Functions ending in Locked need that mutex
 * held. Stop leaves stopping_ set, so an object serves one run.
 */
#include "daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>

#include "base/strings.h"
#include "base/time.h"
#include "ipc/protocol.h"

namespace tavro::standin {

namespace {

using Steady = std::chrono::steady_clock;
// This is 32 MiB; serve drops a longer request without logging or answering it.
constexpr size_t kMaxRequestBytes = size_t{32} << 20;
// The window is only added to the start time for the status reply; no timer here acts on it.
constexpr auto kStartupWindow = std::chrono::seconds(30);

std::string nowText() {
  return base::FormatRFC3339Nano(base::Time::FromSys(std::chrono::system_clock::now()));
}

// A time that was never set becomes an empty string, so replies show no made-up date for a phase
// not reached.
std::string wallText(base::Time t) {
  return t.IsZero() ? "" : base::FormatRFC3339Nano(t);
}

base::Time wallNow() {
  return base::Time::FromSys(std::chrono::system_clock::now());
}

// The steady clock keeps the result right when the system time is changed.
int64_t msSince(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

// A send may take only part of the data, so the rest is sent again until none is left.
// MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the whole
// process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

template <class P>
bool decodeParams(const json::Value& params, P& out, std::string& code, std::string& message) {
  // On failure only the code and message are filled in. The callers then return with ok still
  // false, which makes the reply an error.
  if (base::Error e = json::DecodeValue(params, out)) {
    code = "invalid_params";
    message = e.Text();
    return false;
  }
  return true;
}

// Number of routing rules in a {"routing": {"rules": [...]}} document.
int64_t ruleCount(const std::string& config_json) {
  // Text that does not parse, a missing member or a non-array all count as 0 rules, while
  // {"routing": {"rules": [{}, {}]}} gives 2.
  auto v = json::Parse(config_json);
  if (!v) return 0;
  const json::Value* routing = json::FindMember(*v, "routing");
  const json::Value* rules = routing ? json::FindMember(*routing, "rules") : nullptr;
  return rules && rules->is_array() ? static_cast<int64_t>(rules->size()) : 0;
}

// Equal texts give equal digests within one run of the process. std::hash promises no more than
// that, so the value should not be stored or compared with one made elsewhere.
std::string digest(const std::string& text) {
  return fmt::format("{:016x}", static_cast<uint64_t>(std::hash<std::string>{}(text)));
}

// What the engine reports once a routing selection and its document apply.
ipc::RoutingSnapshot appliedRouting(const ipc::RoutingSelection& selection, const std::string& attemptID,
                                    const std::string& configJSON) {
  ipc::RoutingSnapshot snap;
  snap.selection = selection;
  // The attempt id doubles as the session id, and UpdateRouting compares a client's session with
  // that same id.
  snap.session_id = attemptID;
  snap.config_digest = digest(configJSON);
  snap.rule_count = ruleCount(configJSON);
  snap.default_outbound = "proxy";
  snap.sniffing = true;
  snap.geo_ready = true;
  return snap;
}

}  // namespace

// The record of one attempt stays in place after the tunnel ends, so GetStatus can still tell how
// it ended. Steady times drive the deadlines and durations; the wall times beside them are only
// for the replies.
struct Daemon::Tunnel {
  std::string attempt_id;
  std::string node_id;
  ipc::Status status = ipc::Status::kConnecting;
  std::string attempt_state = "connecting";
  std::string error;
  std::string core_failure;
  Steady::time_point started;
  // This deadline serves twice: it ends the connecting phase of a start and, while recovering is
  // set, the wait of a recovery.
  Steady::time_point connect_at;
  Steady::time_point connected;
  base::Time started_wall;
  base::Time connected_wall;
  base::Time terminal_wall;
  std::string cleanup_trigger;
  std::optional<bool> allow_lan;
  bool kill_switch = false;
  std::optional<ipc::RoutingSnapshot> routing;
  std::string last_probe_ok_at;
  // The count rises with each stall, recovery or scripted teardown. Clients send it back when they
  // begin or end a switch, so an answer meant for an earlier stall no longer matches.
  uint64_t recovery_generation = 0;
  bool stall_open = false;
  bool recovery_claimed = false;
  std::string recovery_result;
  std::string recovery_trigger;
  bool recovering = false;
  int64_t recovery_attempt = 0;
  std::vector<ipc::RecoveryDiagnostic> diagnostics;
  // Once the tunnel has stopped carrying traffic, statsLocked answers with these totals.
  ipc::TrafficStats final_stats;
  std::string failure_reason;
  Steady::time_point stall_since;
  base::Time stall_wall;
  bool no_payload = false;  // a scripted core failure: the tunnel carries nothing
  // Scripted events still to come.
  std::optional<Steady::time_point> stall_at;
  std::optional<Steady::time_point> core_fail_at;
  std::optional<Steady::time_point> claim_at;
  std::optional<Steady::time_point> replace_at;
};

namespace {

// Far enough ahead to stand for "never" without overflowing a timed wait.
Steady::time_point never() {
  return Steady::now() + std::chrono::hours(24 * 365);
}

// Opening a stall drops the claim and result of the one before, and the new generation makes old
// claims fail to match.
void openStall(Daemon::Tunnel& t) {
  t.stall_open = true;
  t.stall_since = Steady::now();
  t.stall_wall = wallNow();
  t.recovery_claimed = false;
  t.recovery_result.clear();
  ++t.recovery_generation;
}

// The scripted failure of a start or of a connected tunnel.
void failTunnel(Daemon::Tunnel& t, const FailStatus& f, const std::string& trigger) {
  t.status = f.status == "disconnected" ? ipc::Status::kDisconnected : ipc::Status::kFailed;
  t.attempt_state = "failed";
  t.error = f.error;
  t.core_failure = f.core_failure;
  t.failure_reason = f.failure_reason;
  t.terminal_wall = wallNow();
  t.cleanup_trigger = trigger;
  t.stall_open = false;
}

}  // namespace

Daemon::Daemon(DaemonOptions opts) : opts_(std::move(opts)) {
  // There is one counter per fault, under the same index, so the two lists must always be replaced
  // together.
  fault_seen_.assign(opts_.scenario.faults.size(), 0);
}

Daemon::~Daemon() {
  Stop();
}

base::Error Daemon::Start() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the field is refused too, because the last byte must stay zero to end the
  // string.
  if (opts_.socket_path.empty() || opts_.socket_path.size() >= sizeof(addr.sun_path)) {
    return base::Errorf("invalid socket path {}", base::Quote(opts_.socket_path));
  }
  std::memcpy(addr.sun_path, opts_.socket_path.data(), opts_.socket_path.size());
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as something other than a socket
  // and is left alone. A socket left from an earlier run is removed because bind would fail on an
  // existing path.
  if (::lstat(opts_.socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Errorf("{} exists and is not a socket", opts_.socket_path);
    ::unlink(opts_.socket_path.c_str());
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return base::Errorf("socket: {}", std::strerror(errno));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 64) != 0) {
    base::Error e = base::Errorf("listen on {}: {}", opts_.socket_path, std::strerror(errno));
    ::close(listen_fd_);
    // Resetting the descriptor lets a later Stop skip it. Nothing has to be joined either, since
    // the thread and the accept task start only after listen succeeds.
    listen_fd_ = -1;
    return e;
  }
  state_thread_ = std::jthread([this](std::stop_token st) { stateLoop(st); });
  tasks_.Go([this](const base::Context& ctx) { acceptLoop(ctx); });
  return {};
}

// The order matters. The flag and the notification free requests waiting in stopTunnelLocked, and
// the shutdown wakes the blocked accept. Then the tasks end, the state thread is joined, and only
// after that is the descriptor closed, so no task can use a number that has been given out again.
// A second call returns at once.
void Daemon::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  tasks_.Shutdown();
  if (state_thread_.joinable()) {
    state_thread_.request_stop();
    cv_.notify_all();
    state_thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(opts_.socket_path.c_str());
  }
}

// The new script takes effect at once on a running tunnel. Fault counters and status replies start
// again from the beginning, and a teardown or recovery in the script can happen once more.
void Daemon::SetScenario(Scenario sc) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    opts_.scenario = std::move(sc);
    fault_seen_.assign(opts_.scenario.faults.size(), 0);
    status_replies_seen_ = 0;
    events_pending_ = true;
    // A recovery under way takes the new script's wait from now.
    if (tunnel_ && tunnel_->recovering && opts_.scenario.recovery) {
      tunnel_->connect_at = Steady::now() + std::chrono::milliseconds(opts_.scenario.recovery->after_ms);
      // The recovery in progress uses up the event; left pending, it would start another recovery
      // after this one connects.
      events_pending_ = false;
    }
    // Scripted replacements of a running tunnel count from now.
    const bool running =
        tunnel_ && (tunnel_->status == ipc::Status::kConnected || tunnel_->status == ipc::Status::kConnecting);
    if (running && opts_.scenario.replacement) {
      tunnel_->replace_at = Steady::now() + std::chrono::milliseconds(opts_.scenario.replacement->after_ms);
    }
    if (running && opts_.scenario.claimed_replacement && tunnel_->status == ipc::Status::kConnecting) {
      tunnel_->claim_at = Steady::now() + std::chrono::milliseconds(opts_.scenario.claimed_replacement->after_ms);
    }
    // A connected tunnel follows the new script at once: it fails, or a stall
    // opens (a new recovery generation) or clears.
    if (tunnel_ && tunnel_->status == ipc::Status::kConnected) {
      Tunnel& t = *tunnel_;
      // A scripted failure comes before any stall. A stall that is already open stays as it is,
      // without a new generation, when the new script asks for one too.
      if (opts_.scenario.fail_status) {
        // The figures are taken while the tunnel still counts as connected, since failTunnel
        // changes the status they depend on.
        t.final_stats = statsLocked();
        failTunnel(t, *opts_.scenario.fail_status, "core_failure");
      } else if (opts_.scenario.stall && !t.stall_open && opts_.scenario.stall_after_ms > 0) {
        t.stall_at = Steady::now() + std::chrono::milliseconds(opts_.scenario.stall_after_ms);
      } else if (opts_.scenario.stall && !t.stall_open) {
        openStall(t);
      } else if (!opts_.scenario.stall) {
        t.stall_open = false;
        t.stall_at.reset();
      }
      // This comes last and does nothing if the failure above has already ended the tunnel, as it
      // needs a connected one.
      applyEventsLocked();
    }
  }
  cv_.notify_all();
}

void Daemon::applyEventsLocked() {
  // Without a connected tunnel the event stays pending; stateLoop calls this again as soon as a
  // start connects.
  if (!events_pending_ || !tunnel_ || tunnel_->status != ipc::Status::kConnected) return;
  Tunnel& t = *tunnel_;
  // A teardown wins over a recovery in the same script and leaves the tunnel disconnected, whether
  // or not the client asked to stay connected.
  if (opts_.scenario.system_teardown) {
    events_pending_ = false;
    t.final_stats = statsLocked();
    t.status = ipc::Status::kDisconnected;
    t.attempt_state = "stopped";
    t.terminal_wall = wallNow();
    t.cleanup_trigger = "system";
    t.stall_open = false;
    ++t.recovery_generation;
    t.recovery_result = "cancelled";
    t.diagnostics.push_back(ipc::RecoveryDiagnostic{nowText(), t.node_id, "system", "system", 0, "cancelled"});
    return;
  }
  // When the client has not asked to stay connected, the event is kept and not dropped.
  // SetKeepConnected calls this again, so switching the option on later can still start the
  // recovery.
  if (opts_.scenario.recovery && keep_connected_) {
    events_pending_ = false;
    const Recovery& r = *opts_.scenario.recovery;
    t.status = ipc::Status::kConnecting;
    // The flag sets this apart from a first start that has the same connecting status: the startup
    // branch of stateLoop leaves it alone, and the traffic figures keep growing.
    t.recovering = true;
    ++t.recovery_generation;
    t.recovery_attempt = 1;
    t.recovery_trigger = r.trigger;
    t.recovery_result.clear();
    t.recovery_claimed = false;
    t.stall_open = false;
    t.connect_at = Steady::now() + std::chrono::milliseconds(r.after_ms);
    t.diagnostics.push_back(
        ipc::RecoveryDiagnostic{nowText(), t.node_id, r.trigger, "reconnect", t.recovery_attempt, "started"});
  }
}

void Daemon::finishRecoveryLocked() {
  Tunnel& t = *tunnel_;
  // A recovery may also come from a claimed replacement, with no recovery in the script, so a
  // default one stands in. The caller has to make sure that a tunnel exists.
  const Recovery r = opts_.scenario.recovery.value_or(Recovery{});
  t.recovering = false;
  t.recovery_result = r.result;
  t.diagnostics.push_back(
      ipc::RecoveryDiagnostic{nowText(), t.node_id, r.trigger, "reconnect", t.recovery_attempt, r.result});
  // Only "failed" and "cancelled" end the tunnel; any other result text connects it again. A
  // failed one reports the cleanup trigger "recovery_failed".
  if (r.result == "failed" || r.result == "cancelled") {
    t.final_stats = statsLocked();
    t.status = r.result == "failed" ? ipc::Status::kFailed : ipc::Status::kDisconnected;
    t.attempt_state = r.result == "failed" ? "failed" : "stopped";
    t.error = r.result == "failed" ? "recovery failed" : "";
    t.failure_reason = r.result == "failed" ? "startup_failed" : "";
    t.terminal_wall = wallNow();
    t.cleanup_trigger = "recovery_" + r.result;
  } else {
    t.status = ipc::Status::kConnected;
    t.last_probe_ok_at = nowText();
  }
}

std::vector<std::string> Daemon::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool Daemon::AwaitRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Requests are logged before they are answered, so this can also wait for a call that never gets
  // a reply. It returns false if the limit passes first.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

size_t Daemon::PeerClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_closed_;
}

bool Daemon::AwaitPeerClosed(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return peer_closed_ >= n; });
}

ipc::Status Daemon::TunnelStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tunnel_ ? tunnel_->status : ipc::Status(ipc::Status::kDisconnected);
}

bool Daemon::SocksRunning() const {
  std::lock_guard<std::mutex> lock(mu_);
  return socks_running_;
}

// ---- connections ----

void Daemon::acceptLoop(const base::Context& ctx) {
  while (!ctx.Done()) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early concerns one connection only, so
      // accepting goes on. Any other error ends the loop, and the shutdown in Stop relies on that.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // The task owns the descriptor and closes it when serve returns. If the task is refused, that
    // never runs, so the descriptor is closed here.
    if (!tasks_.Go([this, fd](const base::Context& c) {
          serve(c, fd);
          ::close(fd);
        })) {
      ::close(fd);
    }
  }
}

void Daemon::serve(const base::Context& ctx, int fd) {
  // Shutting the socket down wakes a blocked recv when the daemon stops, but leaves the descriptor
  // open for the task to close.
  base::DoneRegistration closer = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  std::string buf;
  size_t nl = std::string::npos;
  while (nl == std::string::npos) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const size_t old = buf.size();
    buf.append(chunk, static_cast<size_t>(n));
    // The search starts at the new bytes, as the earlier ones are known to hold no newline.
    nl = buf.find('\n', old);
    if (buf.size() > kMaxRequestBytes) return;
  }
  // One request per connection: bytes after the first newline are ignored.
  const std::string line = buf.substr(0, nl);
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(line);
  }
  cv_.notify_all();
  Reply reply = answer(ctx, line);
  if (ctx.Done()) return;
  if (reply.send && !writeAll(fd, reply.bytes)) return;
  // A reply held open leaves the client to close first, which waitForPeerClose then counts.
  if (reply.hold_open) waitForPeerClose(ctx, fd);
  // The callback is removed before the task closes the descriptor, or a late shutdown could hit
  // another connection that got the same number.
  closer.Stop();
}

// Further bytes from the client are read and thrown away; only its close or a socket error ends
// the wait.
void Daemon::waitForPeerClose(const base::Context& ctx, int fd) {
  for (;;) {
    char c[256];
    const ssize_t n = ::recv(fd, c, sizeof(c), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (ctx.Done()) return;  // our own shutdown, not the client's close
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++peer_closed_;
  }
  cv_.notify_all();
}

// The checks run in a fixed order: mute, then the fault's delay, close, missing reply and raw
// bytes, then a request that did not parse, a scripted error, a scripted result and at last the
// real method. A delay can go with any of the later ones, since only an interrupted sleep returns
// early.
Daemon::Reply Daemon::answer(const base::Context& ctx, const std::string& line) {
  ipc::Request req;
  auto parsed = json::Parse(line);
  std::string parse_error;
  if (!parsed) {
    parse_error = parsed.error().Text();
  } else if (base::Error e = json::DecodeValue(*parsed, req)) {
    parse_error = e.Text();
  }

  // The first fault that matches this call, if any.
  std::optional<Fault> fault;
  int64_t start_reply_delay_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (opts_.scenario.mute) {  // read, never answered
      Reply mute;
      mute.send = false;
      mute.hold_open = true;
      return mute;
    }
    // The delay is copied here, so a script set while the method runs does not change this call's
    // wait.
    start_reply_delay_ms = opts_.scenario.start_reply_delay_ms;
  }
  // A line that did not parse has no method to match, so no fault applies to it.
  if (parse_error.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < opts_.scenario.faults.size(); ++i) {
      const Fault& f = opts_.scenario.faults[i];
      if (f.method != "*" && f.method != req.method) continue;
      if (!f.Matches(req.params)) continue;
      // Only calls that match and get as far as this fault are counted. With skip 1 and times 2
      // the first call passes, the next two are hit and the fourth passes again; times 0 means no
      // upper limit. A fault that lets the call pass leaves later ones in the list their chance.
      const int64_t seen = fault_seen_[i]++;
      if (seen < f.skip || (f.times > 0 && seen - f.skip >= f.times)) continue;
      fault = f;
      break;
    }
  }

  Reply reply;
  // The sleep runs without the mutex, so other connections are answered meanwhile.
  if (fault && fault->delay_ms > 0 && opts_.clock->Sleep(ctx, std::chrono::milliseconds(fault->delay_ms))) {
    reply.send = false;
    return reply;
  }
  if (fault && fault->close) {
    reply.send = false;
    return reply;
  }
  if (fault && fault->no_reply) {
    reply.send = false;
    reply.hold_open = true;
    return reply;
  }
  // Raw bytes go out as they are, with no JSON around them. Without the newline the connection is
  // held open, so the client faces an unfinished line and not a closed socket.
  if (fault && !fault->raw.empty()) {
    reply.bytes = fault->raw;
    if (fault->no_newline)
      reply.hold_open = true;
    else
      reply.bytes.push_back('\n');
    return reply;
  }

  ipc::Response resp;
  // A fault may replace the id, which gives the client a reply that does not match its request.
  resp.id = fault && !fault->id.empty() ? fault->id : req.id;
  std::string code, message;
  if (!parse_error.empty()) {
    code = "bad_request";
    message = parse_error;
  } else if (fault && (!fault->code.empty() || fault->fail)) {
    code = fault->code;
    message = fault->message;
  } else if (fault && fault->has_result) {
    resp.ok = true;
    resp.result = fault->result;
  } else {
    // The method has already taken effect when the wait for a slow start begins, so other calls
    // can see the new tunnel before its acknowledgement arrives.
    dispatch(req.method, req.params, resp.ok, resp.result, code, message);
    // A slow start: the tunnel is under way, its acknowledgement comes late.
    if (req.method == "StartTunnel" && resp.ok && start_reply_delay_ms > 0 &&
        opts_.clock->Sleep(ctx, std::chrono::milliseconds(start_reply_delay_ms))) {
      reply.send = false;
      return reply;
    }
  }
  if (!resp.ok) {
    if (!code.empty()) resp.error = ipc::Error{code, message};
    if (fault && fault->has_result) resp.result = fault->result;
  }
  json::Value out = json::EncodeValue(resp);
  if (fault && fault->has_result && fault->result.is_null()) out["result"] = nullptr;  // keep an explicit null
  reply.bytes = json::Dump(out);
  if (fault && fault->no_newline)
    reply.hold_open = true;
  else
    reply.bytes.push_back('\n');
  return reply;
}

// ---- the tunnel ----

namespace {

// The engine's local entries: the probe's and, when asked for, the quality
// report's, started and stopped together.
class SocksEntries {
 public:
  // A quality port of 0 or less means that no second entry was asked for.
  SocksEntries(const std::string& program, int port, int qualityPort)
      : main_(program, port), quality_(program, qualityPort), withQuality_(qualityPort > 0) {}
  // The probe's entry decides; a quality entry that cannot start (its port
  // taken) leaves the quality report without a path, as on a real engine
  // whose second inbound failed.
  base::Error Start() {
    if (base::Error e = main_.Start()) return e;
    // The result is dropped on purpose, so that only the main entry can make the start fail.
    if (withQuality_) (void)quality_.Start();
    return {};
  }
  void Stop() {
    quality_.Stop();
    main_.Stop();
  }

 private:
  SocksEntry main_;
  SocksEntry quality_;
  bool withQuality_;
};

}  // namespace

// The thread alone owns the SOCKS entries, so nothing else can start or stop them. After each step
// it goes back to the top, because it may have released the mutex and every condition has to be
// judged afresh. It sleeps only when no step is due.
void Daemon::stateLoop(std::stop_token stop) {
  SocksEntries socks(opts_.socks_program, opts_.socks_port, opts_.quality_socks_port);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested() && !stopping_) {
    const bool want_socks = tunnel_ && tunnel_->status == ipc::Status::kConnecting && opts_.run_socks;
    // A connected tunnel keeps its entry, and so does a connecting one when SOCKS is in use, so a
    // recovery does not take the port away.
    const bool keep_socks = tunnel_ && (tunnel_->status == ipc::Status::kConnected || want_socks);
    if (socks_running_ && !keep_socks) {
      // Stopping can take time, so the mutex is released for it. The flag is cleared only
      // afterwards, since stopTunnelLocked takes it as proof that the port is free.
      lock.unlock();
      socks.Stop();
      lock.lock();
      socks_running_ = false;
      cv_.notify_all();
      continue;
    }
    if (tunnel_ && tunnel_->replace_at && Steady::now() >= *tunnel_->replace_at) {
      // Another client's tunnel takes the daemon over.
      const Replacement r = opts_.scenario.replacement.value_or(Replacement{});
      Tunnel& t = *tunnel_;
      // Clearing its own deadline keeps this step from repeating for ever. The other deadlines
      // belonged to the attempt being replaced and must not fire on the new one.
      t.replace_at.reset();
      t.claim_at.reset();
      t.stall_at.reset();
      t.core_fail_at.reset();
      t.attempt_id = r.attempt_id;
      t.node_id = r.node_id;
      t.status = ipc::Status::kConnected;
      t.attempt_state = "connected";
      t.started_wall = wallNow();
      t.connected = Steady::now();
      t.connected_wall = t.started_wall;
      t.last_probe_ok_at = wallText(t.connected_wall);
      t.error.clear();
      t.core_failure.clear();
      t.failure_reason.clear();
      t.recovering = false;
      t.stall_open = false;
      t.no_payload = false;
      // The new tunnel starts its own count; old generations, diagnostics and routing would
      // otherwise be reported under the new attempt id.
      t.recovery_generation = 0;
      t.recovery_result.clear();
      t.diagnostics.clear();
      t.routing.reset();
      if (opts_.run_socks && !socks_running_) {
        lock.unlock();
        base::Error e = socks.Start();
        lock.lock();
        socks_running_ = !e;
      }
      cv_.notify_all();
      continue;
    }
    if (tunnel_ && tunnel_->claim_at && Steady::now() >= *tunnel_->claim_at) {
      // The daemon reports its own replacement tunnel for the node while it
      // still recovers.
      Tunnel& t = *tunnel_;
      t.claim_at.reset();
      // If the tunnel has connected, ended or begun to recover by now, the claim is dropped
      // without effect.
      if (t.status == ipc::Status::kConnecting && !t.recovering) {
        const ClaimedReplacement c = opts_.scenario.claimed_replacement.value_or(ClaimedReplacement{});
        t.recovering = true;
        // The attempt reads as connected while the overall status is still connecting; a client
        // has to cope with the two side by side.
        t.attempt_state = "connected";
        ++t.recovery_generation;
        t.recovery_attempt = 1;
        t.recovery_trigger = "replacement";
        t.connected = Steady::now();
        t.connected_wall = wallNow();
        // With no settle time the recovery does not end by itself: the deadline lies a year ahead,
        // and a stop, a new start, a replacement or a new script has to end it.
        t.connect_at = c.settle_ms > 0 ? Steady::now() + std::chrono::milliseconds(c.settle_ms) : never();
        t.diagnostics.push_back(
            ipc::RecoveryDiagnostic{nowText(), t.node_id, "replacement", "reconnect", 1, "started"});
      }
      cv_.notify_all();
      continue;
    }
    if (tunnel_ && tunnel_->status == ipc::Status::kConnected && tunnel_->stall_at &&
        Steady::now() >= *tunnel_->stall_at) {
      tunnel_->stall_at.reset();
      if (!tunnel_->stall_open) openStall(*tunnel_);
      cv_.notify_all();
      continue;
    }
    if (tunnel_ && tunnel_->status == ipc::Status::kConnected && tunnel_->core_fail_at &&
        Steady::now() >= *tunnel_->core_fail_at) {
      tunnel_->core_fail_at.reset();
      // Only the failure stage is set here. The status stays connected, so a client learns of it
      // from the core failure field alone.
      tunnel_->core_failure = opts_.scenario.core_failure.value_or(CoreFailure{}).stage;
      cv_.notify_all();
      continue;
    }
    if (tunnel_ && tunnel_->recovering && Steady::now() >= tunnel_->connect_at) {
      finishRecoveryLocked();
      cv_.notify_all();
      continue;
    }
    if (tunnel_ && tunnel_->status == ipc::Status::kConnecting && !tunnel_->recovering &&
        !opts_.scenario.stay_connecting && Steady::now() >= tunnel_->connect_at) {
      // The attempt and the scripted failure are copied because the mutex is released while the
      // SOCKS entry starts, and either may change in that time.
      const std::string attempt = tunnel_->attempt_id;
      const std::optional<FailStatus> fail = opts_.scenario.fail_status;
      base::Error socks_err;
      if (!fail && opts_.run_socks && !socks_running_) {
        lock.unlock();
        socks_err = socks.Start();
        lock.lock();
        socks_running_ = !socks_err;
      }
      // A stop or a new start may have come in meanwhile. This attempt then must not be marked as
      // connected, and the next pass stops the entry if it is no longer wanted.
      if (!tunnel_ || tunnel_->attempt_id != attempt || tunnel_->status != ipc::Status::kConnecting) continue;
      // A SOCKS entry that cannot start fails the tunnel in the same way as a scripted failure
      // does.
      if (fail || socks_err) {
        FailStatus f = fail.value_or(FailStatus{"local SOCKS entry: " + socks_err.Text()});
        failTunnel(*tunnel_, f, "startup_failed");
      } else {
        tunnel_->status = ipc::Status::kConnected;
        tunnel_->attempt_state = "connected";
        tunnel_->connected = Steady::now();
        tunnel_->connected_wall = wallNow();
        tunnel_->last_probe_ok_at = wallText(tunnel_->connected_wall);
        if (opts_.scenario.stall && opts_.scenario.stall_after_ms > 0) {
          tunnel_->stall_at = Steady::now() + std::chrono::milliseconds(opts_.scenario.stall_after_ms);
        } else if (opts_.scenario.stall) {
          openStall(*tunnel_);
        }
        if (opts_.scenario.core_failure) {
          // No traffic has passed on such a tunnel, so the probe time set just above is cleared
          // again and the figures stay at zero.
          tunnel_->no_payload = true;
          tunnel_->last_probe_ok_at.clear();
          tunnel_->core_fail_at = Steady::now() + std::chrono::milliseconds(opts_.scenario.core_failure->after_ms);
        }
        // A teardown or recovery scripted before the tunnel was up happens now.
        applyEventsLocked();
      }
      cv_.notify_all();
      continue;
    }
    // Sleep until the next scripted moment, or until something changes.
    std::optional<Steady::time_point> wake;
    // The earliest deadline wins: with one 300 ms ahead and one 100 ms ahead the thread wakes
    // after 100 ms.
    auto consider = [&](const std::optional<Steady::time_point>& at) {
      if (at && (!wake || *at < *wake)) wake = at;
    };
    if (tunnel_) {
      const Tunnel& t = *tunnel_;
      // These conditions must agree with the steps above. A past deadline that no step clears
      // would make the wait return at once, over and over.
      if (t.status == ipc::Status::kConnecting && (t.recovering || !opts_.scenario.stay_connecting)) {
        consider(t.connect_at);
      }
      consider(t.replace_at);
      consider(t.claim_at);
      if (t.status == ipc::Status::kConnected) {
        consider(t.stall_at);
        consider(t.core_fail_at);
      }
    }
    if (wake) {
      cv_.wait_until(lock, *wake);
    } else {
      cv_.wait(lock);
    }
  }
  // The last stop also releases the mutex, and the notification then frees anyone still waiting
  // for the entry to go.
  lock.unlock();
  socks.Stop();
  lock.lock();
  socks_running_ = false;
  cv_.notify_all();
}

ipc::TrafficStats Daemon::statsLocked() const {
  // A recovering tunnel still counts as carrying, so its figures do not fall back in the middle.
  const bool carrying = tunnel_ && (tunnel_->status == ipc::Status::kConnected || tunnel_->recovering);
  if (!carrying) return tunnel_ ? tunnel_->final_stats : ipc::TrafficStats{};
  if (tunnel_->no_payload) return ipc::TrafficStats{};
  // The extra millisecond keeps a fresh tunnel from reporting zero. After 999 ms the count is
  // 1000, which gives 16000 and 64000 bytes.
  const auto ms = static_cast<uint64_t>(std::max<int64_t>(msSince(tunnel_->connected), 0)) + 1;
  return ipc::TrafficStats{ms * 16, ms * 64};
}

ipc::StatusResult Daemon::statusLocked() const {
  ipc::StatusResult s;
  // With no tunnel since the daemon started, only the status is set and all other fields keep
  // their defaults.
  if (!tunnel_) {
    s.status = ipc::Status::kDisconnected;
    return s;
  }
  const Tunnel& t = *tunnel_;
  s.status = t.status;
  s.attempt_id = t.attempt_id;
  s.error = t.error;
  s.core_failure = t.core_failure;
  ipc::TunnelAttemptEvidence ev;
  ev.state = t.attempt_state;
  ev.started_at = wallText(t.started_wall);
  ev.startup_deadline = wallText(t.started_wall.Add(kStartupWindow));
  ev.terminal_at = wallText(t.terminal_wall);
  ev.cleanup_trigger = t.cleanup_trigger;
  ev.failure_reason = t.failure_reason;
  // The phase shows the delay from the script, not a measured time.
  ev.phase_ms["engine_start"] = opts_.scenario.connect_delay_ms;
  s.attempt = ev;
  s.routing = t.routing;
  s.recovery_generation = t.recovery_generation;
  s.recovering = t.recovering;
  s.recovery_attempt = t.recovering ? t.recovery_attempt : 0;
  s.recovery_diagnostics = t.diagnostics;
  s.recovery_result = t.recovery_result;
  s.recovery_trigger = t.recovery_trigger;
  // A node is named only once a stall, recovery or teardown has raised the generation above 0.
  s.recovery_node_id = t.recovery_generation ? t.node_id : "";
  // Probe and payload times are reported only for a connected tunnel that carries data; otherwise
  // they stay empty.
  if (t.status == ipc::Status::kConnected && !t.no_payload) {
    s.last_probe_ok_at = t.last_probe_ok_at;
    if (t.stall_open) {
      s.stall_suspected = true;
      s.stall_confirmed = true;
      s.stall_confirmed_at = wallText(t.stall_wall);
      s.recovery_action_ready = true;
      s.recovery_switch_ready = true;
      s.recovery_action_claimed = t.recovery_claimed;
      // The idle time runs from the opening of the stall, so 2500 ms are reported as 2.5 seconds.
      // The last payload carries that same moment, in wall time.
      s.downlink_idle_seconds = static_cast<double>(msSince(t.stall_since)) / 1000.0;
      s.last_payload_at = wallText(t.stall_wall);
    } else {
      s.last_payload_at = nowText();
    }
  }
  return s;
}

// The answer is made up and no file is looked at; the update time is the only part that changes.
ipc::GeoAssetStatusResult Daemon::geoLocked() const {
  ipc::GeoAssetStatusResult g;
  g.directory = "/var/lib/zelmar/assets";
  g.ready = true;
  for (const char* name : {"geoip.dat", "geosite.dat"}) {
    ipc::GeoAssetFileStatus f;
    f.name = name;
    f.path = g.directory + "/" + name;
    f.exists = true;
    f.size_bytes = 1 << 20;
    f.ready = true;
    f.updated_at = geo_updated_at_;
    g.files.push_back(f);
  }
  return g;
}

// The lock is passed in because the wait at the end releases it, so callers must expect other
// requests to have run in between. The ended tunnel stays in tunnel_, where a later status can
// still read it.
void Daemon::stopTunnelLocked(std::unique_lock<std::mutex>& lock, const std::string& trigger) {
  if (!tunnel_) return;
  Tunnel& t = *tunnel_;
  if (t.status == ipc::Status::kConnected || t.status == ipc::Status::kConnecting) {
    // The totals are taken before the status changes, as statsLocked computes them only for a
    // tunnel that carries traffic.
    t.final_stats = statsLocked();
    t.status = ipc::Status::kDisconnected;
    t.attempt_state = "stopped";
    t.terminal_wall = wallNow();
    t.cleanup_trigger = trigger;
    t.stall_open = false;
    t.recovering = false;
  } else if (t.status == ipc::Status::kFailed) {
    // Stopping a failed tunnel only changes its status; its error and end time stay readable.
    t.status = ipc::Status::kDisconnected;
  }
  cv_.notify_all();
  // The proxy goes away before the stop is answered.
  cv_.wait(lock, [&] { return !socks_running_ || stopping_; });
}

void Daemon::dispatch(const std::string& method, const json::Value& params, bool& ok, json::Value& result,
                      std::string& code, std::string& message) {
  std::unique_lock<std::mutex> lock(mu_);
  // A method that returns early therefore counts as failed, with whatever code and message it has
  // set.
  ok = false;
  auto status = [&] {
    ok = true;
    result = json::EncodeValue(statusLocked());
  };

  if (method == "GetStatus") {
    status();
    const auto& replies = opts_.scenario.status_replies;
    if (!replies.empty()) {
      // Each call takes the next scripted reply and the last one repeats: with two, the calls get
      // 0, 1, 1 and so on. Its members are laid over the real status one by one, and an entry that
      // is not an object changes nothing.
      const json::Value& overlay = replies[std::min(status_replies_seen_, replies.size() - 1)];
      ++status_replies_seen_;
      if (overlay.is_object()) {
        for (auto it = overlay.begin(); it != overlay.end(); ++it) result[it.key()] = it.value();
      }
    }
  } else if (method == "StartTunnel") {
    ipc::StartTunnelParams p;
    if (!decodeParams(params, p, code, message)) return;
    // All checks come before the running tunnel is stopped, so a refused start leaves it as it
    // was.
    if (p.node_id.empty() || p.config_json.empty()) {
      code = "invalid_params";
      message = "nodeId and configJson are required";
      return;
    }
    if (auto doc = json::Parse(p.config_json); !doc || !doc->is_object()) {
      code = "invalid_config";
      message = "configJson is not a JSON object";
      return;
    }
    // The old SOCKS entry has to be gone before the new tunnel is set, because both use the same
    // port.
    stopTunnelLocked(lock, "switching");
    auto t = std::make_unique<Tunnel>();
    t->attempt_id = "attempt-" + std::to_string(++attempts_);
    t->node_id = p.node_id;
    t->started = Steady::now();
    t->connect_at = t->started + std::chrono::milliseconds(opts_.scenario.connect_delay_ms);
    t->started_wall = wallNow();
    t->allow_lan = p.allow_lan;
    t->kill_switch = p.kill_switch;
    keep_connected_ = p.keep_connected;
    kill_switch_ = p.kill_switch;
    if (p.routing) t->routing = appliedRouting(*p.routing, t->attempt_id, p.config_json);
    if (const auto& c = opts_.scenario.claimed_replacement) {
      t->claim_at = t->started + std::chrono::milliseconds(c->after_ms);
    }
    if (const auto& r = opts_.scenario.replacement) {
      t->replace_at = t->started + std::chrono::milliseconds(r->after_ms);
    }
    tunnel_ = std::move(t);
    cv_.notify_all();
    ok = true;
    result = json::EncodeValue(ipc::StartTunnelResult{tunnel_->attempt_id, tunnel_->status});
  } else if (method == "StopTunnel") {
    ipc::StopTunnelParams p;
    if (!decodeParams(params, p, code, message)) return;
    const bool running =
        tunnel_ && (tunnel_->status == ipc::Status::kConnected || tunnel_->status == ipc::Status::kConnecting);
    // An empty id stops whatever runs. An id that does not match is refused only while a tunnel
    // runs; otherwise the call succeeds and returns the last figures.
    if (running && !p.attempt_id.empty() && p.attempt_id != tunnel_->attempt_id) {
      code = "stale_attempt";
      message = "attempt " + p.attempt_id + " is not the running tunnel";
      return;
    }
    stopTunnelLocked(lock, p.reason.empty() ? "client_stop" : p.reason);
    ipc::StopTunnelResult r;
    r.status = ipc::Status::kDisconnected;
    if (tunnel_) {
      r.attempt_id = tunnel_->attempt_id;
      r.stats = tunnel_->final_stats;
    }
    ok = true;
    result = json::EncodeValue(r);
  } else if (method == "GetTrafficStats") {
    ok = true;
    result = json::EncodeValue(statsLocked());
  } else if (method == "GetXrayVersion") {
    ok = true;
    result = json::EncodeValue(ipc::XrayVersionResult{opts_.scenario.xray_version});
  } else if (method == "GetGeoAssets") {
    ok = true;
    result = json::EncodeValue(geoLocked());
  } else if (method == "UpdateGeoAssets") {
    ipc::UpdateGeoAssetsParams p;
    if (!decodeParams(params, p, code, message)) return;
    // Checked again here: the client's own check may be stale by now.
    if (tunnel_ && (tunnel_->status == ipc::Status::kConnected || tunnel_->status == ipc::Status::kConnecting ||
                    tunnel_->status == ipc::Status::kDisconnecting)) {
      code = "tunnel_active";
      message = "geo data is updated only while no tunnel runs";
      return;
    }
    geo_updated_at_ = nowText();
    ok = true;
    result = json::EncodeValue(geoLocked());
  } else if (method == "ApplyKillSwitch") {
    ipc::ApplyKillSwitchParams p;
    if (!decodeParams(params, p, code, message)) return;
    kill_switch_ = p.enabled;
    kill_switch_mode_ = p.mode;
    ok = true;
    result = json::EncodeValue(ipc::ApplyKillSwitchResult{kill_switch_, kill_switch_mode_});
  } else if (method == "SetKeepConnected") {
    ipc::SetKeepConnectedParams p;
    if (!decodeParams(params, p, code, message)) return;
    keep_connected_ = p.enabled;
    // A recovery held back because the option was off can start here, so the status below may
    // already show it.
    applyEventsLocked();
    status();
  } else if (method == "UpdateTunnelPolicy") {
    ipc::UpdateTunnelPolicyParams p;
    if (!decodeParams(params, p, code, message)) return;
    kill_switch_ = p.kill_switch;
    if (tunnel_) {
      tunnel_->kill_switch = p.kill_switch;
      tunnel_->allow_lan = p.allow_lan;
    }
    status();
  } else if (method == "NotifyTunnelRecovery") {
    ipc::NotifyTunnelRecoveryParams p;
    if (!decodeParams(params, p, code, message)) return;
    if (tunnel_) tunnel_->recovery_trigger = p.trigger;
    status();
  } else if (method == "ProbeTunnel") {
    ipc::ProbeTunnelResult r;
    if (tunnel_ && tunnel_->status == ipc::Status::kConnected) {
      r.checked = true;
      // An open stall fails the probe, as does a tunnel without payload. A failed probe is only
      // reported and changes nothing in the tunnel.
      r.passed = !tunnel_->stall_open && !tunnel_->no_payload;
      if (r.passed) tunnel_->last_probe_ok_at = nowText();
    }
    ok = true;
    result = json::EncodeValue(r);
  } else if (method == "BeginRecoverySwitch") {
    ipc::BeginRecoverySwitchParams p;
    if (!decodeParams(params, p, code, message)) return;
    const std::string& rule = opts_.scenario.switch_claim;
    // The rule "claim" always grants the switch, and any other non-empty rule refuses it. Without
    // a rule, the stall must be open and both generation and node must match the request.
    const bool claim = rule == "claim" || (rule.empty() && tunnel_ && tunnel_->stall_open &&
                                           tunnel_->recovery_generation == p.recovery_generation &&
                                           tunnel_->node_id == p.node_id);
    if (claim && tunnel_) tunnel_->recovery_claimed = true;
    status();
    // The decision overwrites the field from the status, which could still show a claim granted
    // earlier.
    result["recoveryActionClaimed"] = claim;
  } else if (method == "EndRecoverySwitch") {
    ipc::EndRecoverySwitchParams p;
    if (!decodeParams(params, p, code, message)) return;
    // Only the holder of a claim on this same generation can end it. The stall closes whether the
    // switch worked or not; the result alone tells the two apart.
    if (tunnel_ && tunnel_->recovery_claimed && tunnel_->recovery_generation == p.recovery_generation) {
      tunnel_->recovery_claimed = false;
      tunnel_->stall_open = false;
      tunnel_->recovery_result = p.success ? "switched" : "failed";
    }
    status();
  } else if (method == "UpdateRouting") {
    ipc::UpdateRoutingParams p;
    if (!decodeParams(params, p, code, message)) return;
    ipc::RoutingUpdateResult r;
    // A refusal is still an ok reply: the reason is in the result, not in an error. An equal
    // version is accepted, so with version 5 in place 4 is stale but 5 applies again.
    if (!tunnel_ || tunnel_->status != ipc::Status::kConnected) {
      r.reason = "not_connected";
    } else if (p.session_id != tunnel_->attempt_id) {
      r.reason = "stale_session";
    } else if (!p.deadline.empty() && !ipc::ParseTime(p.deadline)) {
      r.reason = "invalid_deadline";
    } else if (tunnel_->routing && p.selection.version < tunnel_->routing->selection.version) {
      r.reason = "stale_request";
    } else {
      tunnel_->routing = appliedRouting(p.selection, tunnel_->attempt_id, p.config_json);
      r.applied = true;
    }
    // The routing in force is returned after a refusal too, so the client can see what it is up
    // against.
    if (tunnel_) r.current = tunnel_->routing;
    ok = true;
    result = json::EncodeValue(r);
  } else if (method == "GetRoutingState") {
    ipc::RoutingUpdateResult r;
    if (tunnel_ && tunnel_->routing) {
      r.applied = true;
      r.current = tunnel_->routing;
    } else {
      r.reason = "not_connected";
    }
    ok = true;
    result = json::EncodeValue(r);
  } else if (method == "DetachOwner") {
    ok = true;
  } else {
    code = "unknown_method";
    message = "unknown method " + base::Quote(method);
  }
}

}  // namespace tavro::standin
