// A local stand-in for the service's control-plane API: an HTTPS server on
// 127.0.0.1 with a throw-away certificate authority made at start, serving the
// client's endpoints under "/api/v1" from a small data set, recording every
// request and scriptable per route by tests (status, body, delay, dropped
// connection, Retry-After, Date skew, redirects).
//
// It runs in-process (tests) or as the standalone program of the local demo.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tavro::standin {

struct FormPartSeen {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  int listener = 0;
  std::string method;
  std::string target;  // raw request target: path and query as sent
  std::string path;    // raw path below the API prefix ("/client/config/a%2Fb"), without the query
  std::string query;   // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<FormPartSeen> parts;  // a multipart form, parsed
  uint64_t sequence = 0;

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // Header names as received, lower-cased and sorted.
  std::vector<std::string> HeaderNames() const;
};

// How one request is answered instead of the data set's reply.
struct Action {
  int status = 200;
  std::optional<std::string> body;  // absent: the data set's reply body (with this status)
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the reply (cut short when the service stops)
  bool drop = false;                   // close the connection without any reply
  std::optional<std::string> retry_after;
  std::optional<int64_t> date_skew_seconds;  // Date header = now + skew
  std::string redirect_to;                   // a Location header (with status 302 unless given)
  // Runs before the reply, on the server's thread (tests move a session
  // generation or wait for a signal here).
  std::function<void(const RecordedRequest&)> before;
};

// Answers one request itself, or gives none to leave it to the scripts and
// the data set. It runs on the server's thread and may block (see
// report_desk.h).
using Responder = std::function<std::optional<Action>(const RecordedRequest&)>;

struct Options {
  int listeners = 1;
  bool tls = true;
  // Extra names in the server certificate (127.0.0.1 and localhost are always there).
  std::vector<std::string> names = {"api-a.test", "api-b.test", "api-c.test"};
  int port = 0;  // of the first listener; 0 picks a free one
  // HTTPS addresses the remote configuration names as the tunnel probe's
  // targets ("probe_targets"); none: the configuration names none.
  std::vector<std::string> probe_targets;
  // Feature flags the remote configuration sets besides its own.
  std::map<std::string, bool> feature_flags;
  // The grouped server list in the old nested layout instead of the current
  // one with display blocks and sections.
  bool legacy_server_list = false;
};

class Service {
 public:
  static base::Result<std::unique_ptr<Service>> Start(const Options& opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "https://127.0.0.1:<port>/api/v1/" of a listener.
  std::string BaseURL(int listener = 0) const;
  int Port(int listener = 0) const;
  // The CA certificate (PEM) that signed the server certificate.
  const std::string& CACertPEM() const;

  // Queues an answer for the next `times` requests of method + path (path below
  // "/api/v1", raw, without query) on a listener (-1: any listener).
  void Script(const std::string& method, const std::string& path, Action action, int listener = -1, int times = 1);
  // The answer of every request of method + path from now on (until Reset).
  void Always(const std::string& method, const std::string& path, Action action, int listener = -1);
  // Puts a responder in front of the scripts for method + path (one per
  // route; a later one replaces it).
  void Respond(const std::string& method, const std::string& path, Responder responder);
  // Drops scripts and recorded requests; the data set is kept.
  void Reset();

  std::vector<RecordedRequest> Requests() const;
  int Count(const std::string& method, const std::string& path, int listener = -1) const;
  void ClearRequests();

  // Closes a listener for good: later connections to it are refused.
  void StopListener(int listener);
  void Stop();

  // The one-time code that the e-mail login accepts.
  static constexpr const char* kLoginCode = "246810";

  struct Impl;

 private:
  Service() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::standin
