#include "standin_service.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "data_set.h"
#include "throwaway_ca.h"

namespace tavro::standin {

// Ignores case and returns the first match. A missing header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return base::EqualFold(kv.first, name); });
}

// Lower-cased and sorted for easy comparison; a header sent twice appears twice.
std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) out.push_back(base::ToLower(k));
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Stripped from recorded paths, so scripts, responders and counts name a route as
// "/client/servers".
constexpr std::string_view kPrefix = "/api/v1";

struct Scripted {
  std::string method;
  std::string path;
  // -1 matches requests on every listener.
  int listener = -1;
  int remaining = 1;  // < 0: always
  Action action;
};

struct Listener {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool stopped = false;
};

// Formats a time in GMT as the Date header wants it.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

struct Service::Impl {
  Options opts;
  std::unique_ptr<ServerCredentials> creds;
  std::vector<Listener> listeners;
  DataSet data;

  mutable std::mutex mu;  // guards scripts, requests, stopping
  std::condition_variable cv;
  std::deque<Scripted> scripts;
  // Also used under mu. A route has at most one responder, and registering another replaces it.
  std::map<std::pair<std::string, std::string>, Responder> responders;
  std::vector<RecordedRequest> requests;
  uint64_t sequence = 0;
  bool stopping = false;

  // Takes the first script, in the order added, that fits the method, path and listener. A script
  // with remaining = 2 serves two requests and is erased on the second; a negative count is never
  // lowered, so it hides later scripts for the same requests.
  std::optional<Action> takeAction(const RecordedRequest& r) {
    std::lock_guard l(mu);
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->method != r.method || it->path != r.path) continue;
      if (it->listener >= 0 && it->listener != r.listener) continue;
      // Copied first, because the erase below would destroy the original.
      Action a = it->action;
      if (it->remaining > 0 && --it->remaining == 0) scripts.erase(it);
      return a;
    }
    return std::nullopt;
  }

  // Returns a copy so that the responder runs without mu held and may itself call the service, for
  // example to register another route.
  Responder responderFor(const RecordedRequest& r) {
    std::lock_guard l(mu);
    auto it = responders.find({r.method, r.path});
    return it == responders.end() ? Responder() : it->second;
  }

  // Waits up to d; returns early when the service stops.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    cv.wait_for(l, d, [&] { return stopping; });
  }

  // Reads a body through the content reader: a multipart form part by part, in
  // the order sent, anything else whole.
  void handleWithBody(int listener, const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    std::string body;
    std::vector<FormPartSeen> parts;
    // For a multipart form only the parts are filled and the recorded body stays empty. The first
    // callback opens a part, and the second appends its data to the newest one, as content may
    // arrive in several pieces.
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& f) {
            parts.push_back(FormPartSeen{f.name, f.filename, f.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            if (!parts.empty()) parts.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
    }
    handle(listener, req, res, &body, &parts);
  }

  // Turns one request into a record and a reply. readBody and readParts are given when the body
  // came through a content reader; otherwise the body is taken from the request itself.
  void handle(int listener, const httplib::Request& req, httplib::Response& res, const std::string* readBody = nullptr,
              std::vector<FormPartSeen>* readParts = nullptr) {
    RecordedRequest r;
    r.listener = listener;
    r.method = req.method;
    r.target = req.target;
    std::string rawPath = req.target.substr(0, req.target.find('?'));
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    // For "/api/v1/client/config/a?x=1" the path becomes "/client/config/a" and the query "x=1",
    // while target keeps the full text. A path without the prefix is kept as it is.
    r.path = base::HasPrefix(rawPath, kPrefix) ? rawPath.substr(kPrefix.size()) : rawPath;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these two itself; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = readBody ? *readBody : req.body;
    if (readParts) r.parts = std::move(*readParts);
    {
      // Recorded before an answer is chosen, so a test can see a request whose answer is still
      // delayed. Numbering and storing under one lock keeps the list in sequence order.
      std::lock_guard l(mu);
      r.sequence = ++sequence;
      requests.push_back(r);
    }

    std::optional<Action> action;
    if (Responder responder = responderFor(r)) action = responder(r);
    // Reached only when the responder is absent or declines, so a responder that answers uses up
    // no script.
    if (!action) action = takeAction(r);
    // Runs before the delay and without the mutex held.
    if (action && action->before) action->before(r);
    if (action && action->delay.count() > 0) pause(action->delay);
    if (action && action->drop) {
      int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
      // Shuts the TLS connection's socket both ways, so the 500 set below cannot reach the client.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      res.status = 500;
      return;
    }

    int64_t skew = action && action->date_skew_seconds ? *action->date_skew_seconds : 0;
    res.set_header("Date", httpDate(std::time(nullptr) + skew));

    Reply reply;
    // The data set is asked only if no body was given. An action with just status 503 thus sends
    // the data set's body under that status.
    if (!action || !action->body) reply = data.Answer(r);
    if (action) {
      reply.status = action->status;
      if (action->body) reply.body = *action->body;
      reply.content_type = action->content_type;
      for (const auto& [k, v] : action->headers) res.set_header(k, v);
      if (action->retry_after) res.set_header("Retry-After", *action->retry_after);
      if (!action->redirect_to.empty()) {
        res.set_header("Location", action->redirect_to);
        // Only the default 200 becomes 302; a redirect scripted as 307 keeps its status.
        if (reply.status == 200) reply.status = 302;
      }
    }
    res.status = reply.status;
    // An empty 204 gets no content or content type; other empty replies still carry their type.
    if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type);
  }
};

// Sets up the data set and credentials before any listener thread starts, as the handlers read
// them. If a step fails, the error is returned and the destructor of the half-built service stops
// the listeners already added.
base::Result<std::unique_ptr<Service>> Service::Start(const Options& opts) {
  std::unique_ptr<Service> s(new Service());
  s->impl_ = std::make_unique<Impl>();
  Impl* impl = s->impl_.get();
  impl->opts = opts;
  impl->data.SetProbeTargets(opts.probe_targets);
  impl->data.SetFeatureFlags(opts.feature_flags);
  impl->data.SetLegacyServerList(opts.legacy_server_list);
  if (opts.tls) {
    std::vector<std::string> names = opts.names;
    names.insert(names.begin(), "localhost");
    auto creds = MakeServerCredentials(names, {"127.0.0.1", "::1"});
    if (!creds) return base::Fail(creds.error());
    impl->creds = std::move(*creds);
  }
  // Zero or a negative count still gives one listener.
  for (int i = 0; i < std::max(1, opts.listeners); i++) {
    Listener l;
    if (opts.tls) {
      l.server = std::make_unique<httplib::SSLServer>(impl->creds->cert, impl->creds->key);
    } else {
      l.server = std::make_unique<httplib::Server>();
    }
    if (!l.server->is_valid()) return base::Fail(base::Error::New("stand-in service: server set-up failed"));
    l.server->set_tcp_nodelay(true);
    l.server->set_keep_alive_max_count(100000);
    l.server->set_keep_alive_timeout(30);
    l.server->set_payload_max_length(64u << 20);
    // The handlers keep a plain pointer to Impl. It lives on the heap, so moving the Service
    // pointer leaves it in place.
    auto h = [impl, i](const httplib::Request& req, httplib::Response& res) { impl->handle(i, req, res); };
    auto hb = [impl, i](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      impl->handleWithBody(i, req, res, reader);
    };
    l.server->Get(".*", h);
    // Routes that may carry a body use the content reader, which lets handleWithBody keep form
    // parts in the order sent.
    l.server->Post(".*", hb);
    l.server->Put(".*", hb);
    l.server->Delete(".*", hb);
    l.server->Patch(".*", hb);
    // A fixed port can serve just one listener, so it goes to the first; the others get ports
    // chosen by the system.
    if (i == 0 && opts.port != 0) {
      if (!l.server->bind_to_port("127.0.0.1", opts.port)) {
        return base::Fail(base::Errorf("stand-in service: cannot listen on 127.0.0.1:{}", opts.port));
      }
      l.port = opts.port;
    } else {
      l.port = l.server->bind_to_any_port("127.0.0.1");
    }
    if (l.port <= 0) return base::Fail(base::Error::New("stand-in service: cannot listen on 127.0.0.1"));
    // Points at the server object itself, which stays put when the Listener is moved into the
    // vector below.
    httplib::Server* srv = l.server.get();
    l.thread = std::thread([srv] { srv->listen_after_bind(); });
    impl->listeners.push_back(std::move(l));
  }
  // Waits for each accept loop, so callers can use the ports as soon as Start returns.
  for (auto& l : impl->listeners) {
    while (!l.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return s;
}

Service::~Service() {
  Stop();
}

std::string Service::BaseURL(int listener) const {
  return std::string(impl_->opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port(listener)) +
         "/api/v1/";
}

// at() throws std::out_of_range for an index with no listener. A stopped listener still reports
// its port.
int Service::Port(int listener) const {
  return impl_->listeners.at(listener).port;
}

// Over plain http there is no certificate, and the static empty string gives the reference
// something lasting to refer to.
const std::string& Service::CACertPEM() const {
  static const std::string none;
  return impl_->creds ? impl_->creds->ca_pem : none;
}

void Service::Script(const std::string& method, const std::string& path, Action action, int listener, int times) {
  std::lock_guard l(impl_->mu);
  impl_->scripts.push_back(Scripted{method, path, listener, times, std::move(action)});
}

void Service::Always(const std::string& method, const std::string& path, Action action, int listener) {
  std::lock_guard l(impl_->mu);
  impl_->scripts.push_back(Scripted{method, path, listener, -1, std::move(action)});
}

void Service::Respond(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard l(impl_->mu);
  impl_->responders[{method, path}] = std::move(responder);
}

// Leaves the responders and the sequence counter alone, so desks keep answering and later requests
// continue the numbering.
void Service::Reset() {
  std::lock_guard l(impl_->mu);
  impl_->scripts.clear();
  impl_->requests.clear();
}

std::vector<RecordedRequest> Service::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

// The path is compared without the "/api/v1" prefix and without the query; a negative listener
// counts across all of them.
int Service::Count(const std::string& method, const std::string& path, int listener) const {
  std::lock_guard l(impl_->mu);
  return static_cast<int>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const RecordedRequest& r) {
    return r.method == method && r.path == path && (listener < 0 || r.listener == listener);
  }));
}

void Service::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->requests.clear();
}

// Stops one listener and waits for its thread; a second call does nothing. It does not set
// stopping, so answers being delayed run their full time.
void Service::StopListener(int listener) {
  auto& l = impl_->listeners.at(listener);
  if (l.stopped) return;
  l.stopped = true;
  l.server->stop();
  if (l.thread.joinable()) l.thread.join();
}

void Service::Stop() {
  if (!impl_) return;
  {
    std::lock_guard l(impl_->mu);
    // Set before the listeners are joined: delayed answers then wake at once, where otherwise the
    // joins would wait for their delays to pass.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (size_t i = 0; i < impl_->listeners.size(); i++) StopListener(static_cast<int>(i));
}

}  // namespace tavro::standin
