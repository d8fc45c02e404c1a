/*
 * Turns errors, exceptions and leftover crash logs into scrubbed envelopes and hands them to a
 * background sender. An event enters through capture, passes beforeSend, which may drop it, and is
 * queued as text on the current Client, whose thread posts it; the transport's delivered callback
 * then records the id that didDeliver looks up. applyState creates or drops the Client as the
 * manager's state changes, and starts or stops the run marker with it. mu_ guards the reporter's
 * own fields and the Client has a separate mutex for its queue, so methods copy client_ under mu_
 * and use the copy after releasing it.
 */
#include "reporting/crash_reporter.h"

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "ids/ids.h"
#include "logging/redact.h"
#include "reporting/crash_log.h"
#include "reporting/relay_keys.h"
#include "httptransport/url.h"

namespace tavro::reporting {
namespace {

constexpr base::Duration kRecoverFlush = std::chrono::seconds(2);
constexpr const char* kUICrashes = "ui-crashes";
constexpr const char* kUIClaims = "ui-exit-claims";
constexpr const char* kServiceClaims = "service-exit-claims";
constexpr const char* kLimitsFile = "crash-limits.json";

// Allow list for non-fatal events. CaptureNonFatal tests it to refuse early; beforeSend tests it
// again because capture also takes events built elsewhere, such as those of ConsumeServiceExit.
bool nonFatalCategory(const std::string& c) {
  return c == "decode_error" || c == "state_invariant" || c == "storekit_error" || c == "billing_error" ||
         c == "tunnel_abnormal_exit" || c == "app_hang";
}

// Gives host and port for the DSN, or an empty string, on which applyState creates no client. A
// colon in the host marks an IPv6 literal, which needs brackets before a port can follow: host ::1
// with port 8443 gives [::1]:8443.
std::string hostOf(const std::string& baseURL) {
  auto u = httptransport::ParseURL(baseURL);
  if (!u || u->host.empty()) return "";
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) host += ":" + u->port;
  return host;
}

// The error_code overload reports failure through ec instead of throwing, and ec is ignored: a
// failed cleanup leaves files behind but does not stop the caller.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The fields never sent removed, and the stack frames scrubbed.
void stripCrashBody(json::Value& b) {
  // user and tags go too, whatever the caller put there, and beforeSend writes its own values
  // later. It reads the caller's category and replay tags before this runs.
  for (const char* k : {"request", "server_name", "user", "debug_meta", "transaction", "modules", "tags", "fingerprint"}) {
    b.erase(k);
  }
  for (const char* group : {"exception", "threads"}) {
    auto g = b.find(group);
    if (g == b.end() || !g->is_object()) continue;
    auto values = g->find("values");
    if (values == g->end() || !values->is_array()) continue;
    for (auto& v : *values) {
      if (v.is_object() && v.contains("stacktrace")) scrubStack(&v["stacktrace"]);
    }
  }
}

// The message, the exception values, the breadcrumbs, the extras and the
// contexts scrubbed of what identifies the user.
void scrubCrashTexts(json::Value& o) {
  if (auto m = o.find("message"); m != o.end()) {
    if (m->is_string()) *m = scrubCrashText(m->get<std::string>());
    else if (m->is_object() && m->contains("formatted") && (*m)["formatted"].is_string())
      (*m)["formatted"] = scrubCrashText((*m)["formatted"].get<std::string>());
  }
  if (auto ex = o.find("exception"); ex != o.end() && ex->is_object() && ex->contains("values")) {
    for (auto& v : (*ex)["values"]) {
      if (v.is_object() && v.contains("value") && v["value"].is_string()) v["value"] = scrubCrashText(v["value"].get<std::string>());
    }
  }
  if (auto bc = o.find("breadcrumbs"); bc != o.end()) {
    // Breadcrumbs come as an object holding values or as a bare array; list points at whichever is
    // present so that one loop serves both.
    json::Value* list = bc->is_object() && bc->contains("values") ? &(*bc)["values"] : &*bc;
    if (list->is_array()) {
      for (auto& crumb : *list) {
        if (!crumb.is_object()) continue;
        if (crumb.contains("message") && crumb["message"].is_string())
          crumb["message"] = scrubCrashText(crumb["message"].get<std::string>());
        if (crumb.contains("data")) scrubCrashValue(crumb["data"]);
      }
    }
  }
  if (o.contains("extra")) scrubCrashValue(o["extra"]);
  if (auto ctxs = o.find("contexts"); ctxs != o.end() && ctxs->is_object()) {
    for (auto& v : *ctxs) scrubCrashValue(v);
  }
}

// The two log tails, redacted; every other attachment stays behind.
std::vector<Attachment> tailAttachments(const std::vector<Attachment>& attachments) {
  std::vector<Attachment> out;
  for (const auto& a : attachments) {
    // The names must match those used where the tails are attached, as in ConsumeServiceExit and
    // runtimeFatalEvent. Renaming one side alone would silently drop the attachment.
    if (a.filename != "app_tail.log" && a.filename != "tunnel_tail.log") continue;
    std::string data = redactCrashTail(a.data);
    if (!data.empty()) out.push_back({a.filename, "text/plain", std::move(data)});
  }
  return out;
}

}  // namespace

std::string ReleaseName(const std::string& version, const std::string& build) {
  return build.empty() ? "tavro-linux@" + version : "tavro-linux@" + version + "+" + build;
}

// The library client of one activation: its options and the sender that
// posts queued envelopes one at a time through the relay transport.
struct CrashReporter::Client {
  // Set once when applyState builds the client, so events other than replays carry the release and
  // environment of that activation.
  std::string release;
  std::string dist;
  std::string environment;
  std::string dsn;
  std::string auth;
  base::CancelFunc cancel;
  std::shared_ptr<CrashRelayTransport> transport;
  base::Clock* clock = nullptr;

  // Guards queue, sending and stopping. It is released while an envelope is being sent, so enqueue
  // does not wait for the network.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  // True from taking an envelope off the queue until Send has returned. Without it flush would see
  // an empty queue and report success while the last envelope is still on its way.
  bool sending = false;
  bool stopping = false;
  std::jthread sender;

  void start() {
    sender = std::jthread([this] {
      for (;;) {
        std::string body;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return stopping || !queue.empty(); });
          if (stopping) return;
          body = std::move(queue.front());
          queue.pop_front();
          sending = true;
        }
        EnvelopeRequest req;
        req.url = "https://" + dsn.substr(dsn.find('@') + 1);
        req.headers.Set("Content-Type", "application/x-sentry-envelope");
        req.headers.Set("X-Sentry-Auth", auth);
        req.body = std::move(body);
        (void)transport->Send(req);
        {
          std::lock_guard lock(mu);
          // Cleared after Send has returned, and so after the delivered callback has recorded the
          // id. UIRecover relies on this order when it asks didDeliver right after a successful
          // flush.
          sending = false;
        }
        cv.notify_all();
      }
    });
  }
  void enqueue(std::string envelope) {
    {
      std::lock_guard lock(mu);
      // With kSenderBuffer envelopes waiting, the new one is dropped and the older ones keep their
      // place; the caller does not wait for room.
      if (stopping || queue.size() >= kSenderBuffer) return;
      queue.push_back(std::move(envelope));
    }
    cv.notify_all();
  }
  bool flush(base::Duration limit) {
    const base::CancelableContext bounded = base::WithTimeout(base::Background(), limit, *clock);
    const base::Context& ctx = bounded.ctx;
    base::ScopedCancel done(bounded.cancel);
    // The wait below has no timeout of its own, so the end of the context must wake it. Taking mu
    // in the callback keeps the notification from falling between the predicate test and the wait,
    // where it would be lost.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return (queue.empty() && !sending) || ctx.Done() || stopping; });
    return queue.empty() && !sending;
  }
  void stop() {
    // Cancelling first lets an exchange in progress end early, which shortens the join below.
    // Envelopes still queued are discarded.
    if (cancel) cancel();
    {
      std::lock_guard lock(mu);
      stopping = true;
      queue.clear();
    }
    cv.notify_all();
    if (sender.joinable()) sender.join();
  }
  ~Client() { stop(); }
};

CrashReporter::CrashReporter(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}

CrashReporter::~CrashReporter() { Close(); }

std::string CrashReporter::dir(const char* name) const { return manager_->ReportingDirectory() + "/" + name; }

std::shared_ptr<CrashReporter> CrashReporter::New(std::shared_ptr<Manager> manager) {
  std::shared_ptr<CrashReporter> r(new CrashReporter(std::move(manager)));
  // Loaded before subscribing, because a state callback can start a client and let events through.
  // A missing or undecodable file leaves the default limits in place.
  if (auto text = base::ReadFile(r->dir(kLimitsFile))) {
    if (auto limits = json::DecodeText<CrashLimits>(*text)) r->limits_ = std::move(*limits);
  }
  // The reporter owns the manager, so a strong pointer in the manager's callback would form a
  // cycle and the destructor, which unsubscribes, would not run.
  std::weak_ptr<CrashReporter> weak = r;
  r->unsubscribe_ = r->manager_->SubscribeState([weak](const State&) {
    if (auto self = weak.lock()) self->applyState();
  });
  return r;
}

// Requires mu_. Detaches the client and cancels its context but does not join the sender. The
// caller must drop the returned pointer after releasing mu_: the sender's delivered callback takes
// mu_, so a join under the lock could wait forever.
std::shared_ptr<CrashReporter::Client> CrashReporter::takeClientLocked() {
  stopUIRuntimeLocked();
  auto c = std::move(client_);
  client_.reset();
  if (c && c->cancel) c->cancel();
  return c;
}

// Reads the current state under mu_ instead of the one passed to the subscriber, so late or
// reordered notifications still settle on the latest state. A client that already runs is kept
// while reporting stays enabled, so repeated calls do not restart it.
void CrashReporter::applyState() {
  std::vector<CrashEvent> replays;
  std::shared_ptr<Client> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const State st = manager_->CurrentState();
    if (!st.CrashEnabled) {
      dropped = takeClientLocked();
    } else if (!client_) {
      const std::string host = hostOf(st.BaseURL);
      if (host.empty()) return;
      auto c = std::make_shared<Client>();
      auto [ctx, cancel] = base::WithCancel(base::Background());
      c->cancel = cancel;
      c->release = ReleaseName(st.Version, st.Build);
      c->dist = st.Build;
      c->environment = st.Environment;
      c->dsn = std::string("https://") + detail::kCrashRelayKey + "@" + host + "/api/r/e/31";
      c->auth = std::string("Sentry sentry_version=7, sentry_key=") + detail::kCrashRelayKey +
                ", sentry_client=tavro-linux/" + st.Version;
      c->clock = &manager_->clock();
      // A strong pointer would close a cycle from reporter to client to transport to callback,
      // which would keep the reporter alive until the client is dropped.
      std::weak_ptr<CrashReporter> weak = weak_from_this();
      CrashTransportOptions to;
      to.state = [m = manager_] { return m->CurrentState(); };
      to.base = manager_->HTTPClient();
      to.ctx = ctx;
      to.delivered = [weak](const EnvelopeRequest& req) {
        if (auto self = weak.lock()) self->recordDelivery(req);
      };
      to.clock = c->clock;
      c->transport = std::make_shared<CrashRelayTransport>(std::move(to));
      c->start();
      client_ = c;
      replays = startUIRuntimeLocked(st);
    }
  }
  dropped.reset();  // joins its sender without the lock
  // Replays wait until here because capture locks mu_ itself and std::mutex is not recursive.
  for (auto& e : replays) (void)capture(std::move(e));
}

bool CrashReporter::HasClient() const {
  std::lock_guard lock(mu_);
  return client_ != nullptr;
}

bool CrashReporter::capture(CrashEvent e) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = client_;
  }
  if (!c) return false;
  // A replayed crash already names the release that crashed. One whose metadata could not be read
  // gets the current release here, and beforeSend then keeps it.
  if (!e.body.contains("release")) {
    e.body["release"] = c->release;
    e.body["dist"] = c->dist;
    e.body["environment"] = c->environment;
  }
  auto sent = beforeSend(std::move(e));
  if (!sent) return false;
  c->enqueue(BuildEnvelope(*sent, c->dsn, base::Time::FromSys(manager_->clock().Now())));
  return true;
}

bool CrashReporter::crashSample(double rate) const {
  // Written as a negation so that NaN, which fails every ordered comparison, also counts as no
  // sampling. For a rate of 0.25 a draw of 0.1 passes and 0.25 does not; a failed draw drops the
  // event.
  if (!(rate > 0)) return false;
  if (rate >= 1) return true;
  auto u = manager_->options().uniform ? manager_->options().uniform() : CryptoUniform();
  return u && *u < rate;
}

std::optional<CrashEvent> CrashReporter::beforeSend(CrashEvent e) {
  const State st = manager_->CurrentState();
  if (!st.CrashEnabled) return std::nullopt;
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = client_;
  }
  const std::string category = e.Tag("category");
  const bool fatal = e.Level() == "fatal";
  const bool replay = fatal && e.Tag("runtime_replay") == "true";
  // Fatal events bypass both limits. For the others the sample is drawn before the fingerprint is
  // counted, so an event sampled out uses none of the day's allowance.
  if (!fatal && !(nonFatalCategory(category) && crashSample(st.ErrorSampleRate))) return std::nullopt;
  if (!fatal && !allowFingerprint(crashFingerprint(e, category))) return std::nullopt;

  std::vector<Attachment> attachments = std::move(e.attachments);
  json::Value& b = e.body;
  const std::string ownRelease = b.value("release", std::string());
  const std::string ownDist = b.value("dist", std::string());
  const std::string ownEnv = b.value("environment", std::string());
  stripCrashBody(b);
  const std::string id = b.value("event_id", std::string());
  // The body goes through the redactor as one line of JSON; the replace handler substitutes
  // invalid UTF-8, on which dump would otherwise throw. If redaction fails or its output is no
  // JSON object, the event is dropped.
  auto redacted = logging::RedactJSONLine(b.dump(-1, ' ', false, json::Value::error_handler_t::replace));
  if (!redacted) return std::nullopt;
  auto back = json::Parse(*redacted);
  if (!back || !back->is_object()) return std::nullopt;
  CrashEvent out;
  out.body = std::move(*back);
  json::Value& o = out.body;
  // Put back as it was before redaction, so the id by which UIRecover later asks didDeliver cannot
  // have been altered.
  o["event_id"] = id;
  scrubCrashTexts(o);
  o["user"] = {{"id", st.SentryInstallID}};
  // A crash replayed after an update must name the release that crashed, not the one now running.
  // That is why these values were saved before redaction.
  if (replay && !ownRelease.empty()) {
    o["release"] = ownRelease;
    o["dist"] = ownDist;
    o["environment"] = ownEnv;
  } else if (c) {
    o["release"] = c->release;
    o["dist"] = c->dist;
    o["environment"] = c->environment;
  }
  o["tags"] = crashTags(st, category, o);
  out.attachments = tailAttachments(attachments);
  return out;
}

json::Value CrashReporter::crashTags(const State& st, const std::string& category, json::Value& o) {
  json::Value tags = {{"product", "tavro"},
                      {"platform", "linux"},
                      {"proc", "ui"},
                      {"channel", st.Channel},
                      {"api_idx", std::to_string(st.APIIndex)},
                      {"conn_state", st.ConnectionState},
                      {"consent_v", std::to_string(st.ConsentVersion)}};
  if (!category.empty()) tags["category"] = category;
  std::vector<RecentRequest> recent;
  {
    std::lock_guard lock(mu_);
    recent.assign(recent_.begin(), recent_.end());
  }
  if (!recent.empty()) {
    tags["last_rid"] = recent.back().rid;
    // Subscripting a string or array by key would throw, so a contexts value that is no object is
    // replaced first.
    if (!o.contains("contexts") || !o["contexts"].is_object()) o["contexts"] = json::Value::object();
    o["contexts"]["recent_requests"] = {{"requests", json::EncodeValue(recent)}};
  }
  return tags;
}

bool CrashReporter::allowFingerprint(const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  // The shift makes the day change at 16:00 of the formatted clock: 16:30 becomes 00:30 of the
  // next day. The first ten characters of an RFC 3339 time are its date.
  const base::Time shifted = base::Time::FromSys(manager_->clock().Now()).Add(std::chrono::hours(8));
  const std::string day = base::FormatRFC3339(shifted).substr(0, 10);
  if (day != limits_.day) limits_ = CrashLimits{day, 0, {}};
  // A fingerprint already accepted today is refused without being counted. After ten distinct ones
  // the count is 10, and an eleventh is refused until the day changes.
  if (limits_.count >= kFingerprintsPerDay || limits_.fingerprints.count(fingerprint)) return false;
  // The limits are saved after each accepted fingerprint, so a restart does not renew the
  // allowance. A failed write is ignored.
  limits_.count++;
  limits_.fingerprints[fingerprint] = true;
  (void)base::WriteFileAtomic(dir(kLimitsFile), json::EncodeText(limits_));
  return true;
}

bool CrashReporter::CaptureNonFatal(const std::string& category, const base::Error& err) {
  if (!err || !nonFatalCategory(category)) return false;
  CrashEvent e = NewCrashEvent("error", base::Time::FromSys(manager_->clock().Now()));
  e.SetTag("category", category);
  // The error chain, innermost first and at most five deep.
  std::vector<base::Error> chain;
  // Follows the first wrapped error from the outside in, so a longer chain keeps its outer five.
  // If A wraps B and B wraps C, chain holds A, B, C and the event lists C, B, A.
  for (base::Error cur = err; cur && chain.size() < 5;) {
    chain.push_back(cur);
    cur = cur.Wrapped().empty() ? base::Error() : cur.Wrapped().front();
  }
  json::Value values = json::Value::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) values.push_back({{"type", "error"}, {"value", it->Text()}});
  e.body["exception"] = {{"values", std::move(values)}};
  return capture(std::move(e));
}

void CrashReporter::UIRecover(std::exception_ptr ex) {
  std::string what = "unknown exception";
  try {
    if (ex) std::rethrow_exception(ex);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  CrashEvent e = NewCrashEvent("fatal", base::Time::FromSys(manager_->clock().Now()));
  const std::string id = e.body["event_id"];
  e.body["exception"] = {{"values", json::Value::array({{{"type", "panic"}, {"value", "panic: " + what}}})}};
  const bool queued = capture(std::move(e));
  // The run marker is stopped only once this very event is known to be delivered. Otherwise it
  // stays, so that the next start can replay the crash; stopping it sooner could lose the report,
  // and leaving it after delivery could report the crash twice.
  if (Flush(kRecoverFlush) && queued && didDeliver(id)) {
    std::lock_guard lock(mu_);
    if (uiRun_) {
      (void)uiRun_->Stop();
      uiRun_.reset();
    }
  }
  if (ex) std::rethrow_exception(ex);
  // Reached for a null pointer, where there is nothing to rethrow and the function still must not
  // return.
  std::terminate();
}

void CrashReporter::ObserveRequest(const std::string& requestID, const std::string& route, int status,
                                   const base::Time& at) {
  // These entries go to disk and into events, so only a bare path with a UUID is kept: /items is
  // accepted, /items?q=x is not. A rejected call changes nothing.
  if (!ids::IsUUID(requestID) || !base::HasPrefix(route, "/") || base::Contains(route, "?") ||
      base::Contains(route, "#") || base::Contains(route, "://")) {
    return;
  }
  std::lock_guard lock(mu_);
  recent_.push_back({requestID, route, status, at});
  while (recent_.size() > kRecentRequests) recent_.pop_front();
  // Saved at each accepted request, because a crashing process gets no later chance; the next
  // start reads the list back for its replay.
  persistUIRecentLocked();
}

std::string CrashReporter::LastRequestID() const {
  std::lock_guard lock(mu_);
  return recent_.empty() ? "" : recent_.back().rid;
}

bool CrashReporter::Flush(base::Duration limit) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = client_;
  }
  return c ? c->flush(limit) : true;
}

base::Error CrashReporter::ConsumeServiceExit(const std::string& folder) {
  if (!manager_->CurrentState().CrashEnabled) return {};
  servicecrash::ConsumeResult r = servicecrash::Consume(folder, dir(kServiceClaims));
  // Exits that were found are reported even if r.err is set; the error is returned afterwards.
  for (const auto& exit : r.exits) {
    manager_->Track("tunnel_abnormal_exit", json::Value{{"proc", "service"}, {"reason", exit.Reason}});
    CrashEvent e = NewCrashEvent("error", base::Time::FromSys(manager_->clock().Now()));
    e.body["message"] = {{"formatted", "Service exited abnormally"}};
    e.SetTag("category", "tunnel_abnormal_exit");
    if (!exit.Tail.empty()) e.attachments.push_back({"tunnel_tail.log", "text/plain", exit.Tail});
    (void)capture(std::move(e));
  }
  return r.err;
}

void CrashReporter::Close() {
  std::function<void()> unsubscribe;
  std::shared_ptr<Client> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    unsubscribe = std::move(unsubscribe_);
    dropped = takeClientLocked();
  }
  // Called without mu_, which a state callback running at this moment needs; it then finds closed_
  // set and returns.
  if (unsubscribe) unsubscribe();
  dropped.reset();
}

std::vector<CrashEvent> CrashReporter::startUIRuntimeLocked(const State& st) {
  const std::string uiDir = dir(kUICrashes);
  std::optional<UIRuntimeMetadata> before;
  // Must come first: the folder may be removed and this file rewritten further down. A list longer
  // than kRecentRequests makes the whole file count as unusable.
  if (auto text = base::ReadFile(uiDir + "/metadata.json")) {
    if (auto m = json::DecodeText<UIRuntimeMetadata>(*text); m && m->Recent.size() <= kRecentRequests) {
      before = std::move(*m);
      // The earlier run's requests become recent_, from which crashTags adds them to the replayed
      // event.
      recent_.assign(before->Recent.begin(), before->Recent.end());
    }
  }
  std::vector<CrashEvent> replays;
  servicecrash::ConsumeResult r = servicecrash::Consume(uiDir, dir(kUIClaims));
  for (const auto& exit : r.exits) {
    if (exit.Reason != "crash") continue;
    CrashEvent e = runtimeFatalEvent(exit.Tail, base::Time::FromSys(manager_->clock().Now()));
    e.SetTag("runtime_replay", "true");
    if (before) {
      e.body["release"] = before->Release;
      e.body["dist"] = before->Dist;
      e.body["environment"] = before->Environment;
    }
    replays.push_back(std::move(e));
  }
  // Another process may still have a live run in this folder, and wiping it would take that run's
  // marker away.
  if (!r.exits.empty() && !servicecrash::HasLiveRun(uiDir)) removeAll(uiDir);
  // If Begin fails, uiRun_ stays empty and persistUIRecentLocked writes nothing; events are still
  // sent, but this run has no marker.
  if (auto run = servicecrash::Begin(uiDir, manager_->clock())) {
    uiRun_ = std::move(*run);
    uiMetadata_ = UIRuntimeMetadata{ReleaseName(st.Version, st.Build), st.Build, st.Environment, {}};
    persistUIRecentLocked();
  }
  return replays;
}

void CrashReporter::stopUIRuntimeLocked() {
  if (uiRun_) {
    (void)uiRun_->Stop();
    uiRun_.reset();
  }
  const std::string uiDir = dir(kUICrashes);
  // Checked after the own run is stopped, so that it does not count as live. Markers and claims
  // stay while another process still uses them.
  if (!servicecrash::HasLiveRun(uiDir)) {
    removeAll(uiDir);
    removeAll(dir(kUIClaims));
  }
}

void CrashReporter::persistUIRecentLocked() {
  if (!uiRun_) return;
  uiMetadata_.Recent.assign(recent_.begin(), recent_.end());
  (void)base::WriteFileAtomic(dir(kUICrashes) + "/metadata.json", json::EncodeText(uiMetadata_));
}

std::string CrashReporter::UIRunMarker() const {
  std::lock_guard lock(mu_);
  return uiRun_ ? uiRun_->markerPath() : "";
}

void CrashReporter::recordDelivery(const EnvelopeRequest& req) {
  // Only the envelope's first line, its JSON header, is needed. The 4096-byte cap bounds the work;
  // a header cut off by it does not parse and is ignored.
  std::string_view head = std::string_view(req.body).substr(0, 4096);
  head = head.substr(0, head.find('\n'));
  auto v = json::Parse(head);
  if (!v || !v->is_object()) return;
  auto it = v->find("event_id");
  if (it == v->end() || !it->is_string() || it->get<std::string>().empty()) return;
  std::lock_guard lock(mu_);
  delivered_.push_back(it->get<std::string>());
  while (delivered_.size() > kDeliveredIDs) delivered_.pop_front();
}

bool CrashReporter::didDeliver(const std::string& eventID) const {
  std::lock_guard lock(mu_);
  return std::find(delivered_.begin(), delivered_.end(), eventID) != delivered_.end();
}

}  // namespace tavro::reporting
