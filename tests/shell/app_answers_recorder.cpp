// Records what the real App answers the page: a whole App against the
// stand-in service (loopback HTTPS) and the stand-in daemon (Unix socket),
// called through the shell's binding table exactly as the page calls it, in
// the states the page's tests need. Values that change from run to run
// (device identifiers, times) are replaced by fixed ones, so the output is
// the same on every run.
//
// Usage: record-app-answers OUT.json
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_backend.h"
#include "auth/token_vault.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon.h"
#include "desktop/app.h"
#include "httptransport/transport.h"
#include "scenario.h"
#include "standin_service.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

namespace tavro {
namespace {

using json::Value;

constexpr const char* kEmail = "mina@example.com";
// A stop of the tunnel that fails once, so a log-out reports its warning.
constexpr const char* kScenario =
    R"({"connectDelayMs":0,"faults":[{"method":"StopTunnel","code":"busy","message":"tunnel busy","times":3}]})";

constexpr const char* kComment =
    "Recorded from the real App against the stand-in service and daemon by tests/shell/app_answers_recorder.cpp "
    "(ctest shell_app_answers_recorded fails when this file differs from a new recording; rewrite it with "
    "build/tests/shell/record-app-answers tests/data/bridge/app-answers.json). Device identifiers and times are "
    "fixed values. The page's tests take their session, code, settings, profile, traffic and device answers from here; "
    "frontend/tests/records.test.ts checks every key against the C++ record tables.";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "record-app-answers: %s\n", what.c_str());
  std::exit(1);
}

class Recorder {
 public:
  Recorder() {
    data_ = dir_.path() + "/data";
    if (base::Error e = base::MakeDirs(data_, 0700)) die(e.Text());
    auto s = standin::Service::Start({});
    if (!s) die(s.error().Text());
    svc_ = std::move(*s);

    const std::string scenarioPath = dir_.path() + "/scenario.json";
    if (base::Error e = base::WriteFileAtomic(scenarioPath, kScenario)) die(e.Text());
    auto sc = standin::LoadScenario(scenarioPath);
    if (!sc) die(sc.error().Text());
    standin::DaemonOptions d;
    d.socket_path = dir_.path() + "/daemon.sock";
    d.scenario = *sc;
    d.run_socks = false;
    daemon_ = std::make_unique<standin::Daemon>(d);
    if (base::Error e = daemon_->Start()) die(e.Text());

    ::setenv("TAVRO_DATA_DIR", data_.c_str(), 1);
    ::setenv("TAVRO_API_BASE_URL", svc_->BaseURL().c_str(), 1);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    desktop::AppOptions o;
    o.apiTransport = std::make_shared<httptransport::Transport>(cfg);
    o.tokenCodec = std::make_shared<auth::LinuxCodec>(data_, nullptr);
    o.startWatchers = false;
    auto app = desktop::NewApp(std::make_shared<ipc::NamedPipeTransport>(d.socket_path), o);
    if (!app) die(app.error().Text());
    app_ = std::move(*app);
    backend_ = std::make_unique<shell::AppBackend>(*app_);
  }

  ~Recorder() {
    backend_.reset();
    app_.reset();
    if (daemon_) daemon_->Stop();
    daemon_.reset();
    svc_.reset();
  }

  // The answer of one page call, which must succeed.
  Value call(const std::string& method, Value args = Value::array()) {
    if (!backend_->Binds(method)) die(method + " is not bound over App");
    auto r = backend_->Call(base::Background(), method, args);
    if (!r) die(method + " failed: " + r.error().Text());
    return *r;
  }
  // A page call that must fail with this kind of error (its answer is not
  // recorded; the state it leaves is).
  void callFailing(const std::string& method, const std::string& kind) {
    auto r = backend_->Call(base::Background(), method, Value::array());
    if (r) die(method + " succeeded; it should have failed with " + kind);
    auto e = json::Parse(r.error().Text());
    if (!e || !e->is_object() || e->value("kind", "") != kind) {
      die(method + " failed with " + r.error().Text() + "; it should have failed with " + kind);
    }
  }

  // A tunnel up in the daemon, as one kept from an earlier run.
  void tunnelUp() {
    ipc::StartTunnelParams p;
    p.node_id = "de-fra-1";
    p.config_json = R"({"outbounds":[]})";
    auto r = app_->daemon().StartTunnel(base::Background(), p);
    if (!r) die("the stand-in daemon did not start a tunnel: " + r.error().Text());
    if (!::tavro::test::Eventually([&] { return daemon_->TunnelStatus() == ipc::Status::kConnected; }, std::chrono::seconds(10),
                  std::chrono::milliseconds(2))) {
      die("the stand-in tunnel never came up");
    }
  }

  // The stand-in service's next answer (or every answer) to one path.
  void answerOnce(const std::string& method, const std::string& path, int status, const Value& body) {
    standin::Action a;
    a.status = status;
    a.body = body.dump();
    svc_->Script(method, path, a);
  }
  void answerAlways(const std::string& method, const std::string& path, int status, const Value& body) {
    standin::Action a;
    a.status = status;
    a.body = body.dump();
    svc_->Always(method, path, a);
  }
  void resetService() { svc_->Reset(); }

  // A sign-in answer of the service, as its code check gives it.
  static Value loginAnswer(const std::string& userID, const Value& extra) {
    Value v{{"token", "tok-" + userID},
            {"user", Value{{"id", userID}, {"email", kEmail}, {"status", "active"}, {"plan_name", "Free"},
                           {"is_guest", false}, {"email_verified", true}}},
            {"device", Value{{"id", "dev-1"}, {"name", "Laptop"}, {"platform", "linux"}}},
            {"is_new_user", false}};
    for (const auto& [k, x] : extra.items()) v[k] = x;
    return v;
  }

 private:
  tavro::test::TempDir dir_;
  std::string data_;
  std::unique_ptr<standin::Service> svc_;
  std::unique_ptr<standin::Daemon> daemon_;
  std::unique_ptr<desktop::App> app_;
  std::unique_ptr<shell::AppBackend> backend_;
};

// Replaces the run's own values by fixed ones: every string that holds one
// of `texts` has it replaced, and the members named in `fixed` take their
// fixed value wherever they occur.
void normalise(Value& v, const std::vector<std::pair<std::string, std::string>>& texts,
               const std::vector<std::pair<std::string, Value>>& fixed) {
  if (v.is_object()) {
    for (auto& [k, x] : v.items()) {
      bool replaced = false;
      for (const auto& [name, value] : fixed) {
        if (k == name) {
          x = value;
          replaced = true;
        }
      }
      if (!replaced) normalise(x, texts, fixed);
    }
  } else if (v.is_array()) {
    for (auto& x : v) normalise(x, texts, fixed);
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (const auto& [from, to] : texts) {
      if (from.empty()) continue;
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
      }
    }
    v = s;
  }
}

Value record() {
  Recorder r;
  Value out = Value::object();
  out["$comment"] = kComment;
  Value session = Value::object(), sessionState = Value::object(), otp = Value::object(), settings = Value::object();
  Value profile = Value::object(), trafficState = Value::object(), devices = Value::object();

  // A first start: nothing stored yet.
  settings["default"] = r.call("GetDesktopSettings");
  session["signedOut"] = r.call("RestoreSession");
  r.call("GetAppConfig");

  // A guest session, registered as the boot does.
  session["guest"] = r.call("EnsureSession");
  sessionState["guest"] = r.call("GetSessionState");
  const std::string deviceID = session["guest"].value("deviceId", "");
  if (deviceID.empty()) die("the guest session has no device identifier");
  // The service's profile of this guest.
  r.answerOnce("GET", "/user/profile", 200,
               Value{{"user", Value{{"id", session["guest"].value("userId", "")}, {"status", "active"},
                                    {"plan_name", "Free"}, {"is_guest", true}, {"email_verified", false}}}});
  profile["guest"] = r.call("GetUserProfile");

  // The code answers: the service's own, then with a code life time, with a
  // time stamp for the resend wait, and with nothing but a message.
  otp["standIn"] = r.call("RequestLoginCode", Value::array({kEmail}));
  r.answerOnce("POST", "/auth/request-code", 200,
               Value{{"message", "code sent"}, {"resend_after", 60}, {"expires_at", 1798762200},
                     {"delivery_target", "m***@example.com"}});
  otp["relative"] = r.call("RequestLoginCode", Value::array({kEmail}));
  r.answerOnce("POST", "/auth/resend-code", 200,
               Value{{"message", "code sent"}, {"resend_after", 1900000000}, {"delivery_target", "m***@example.com"}});
  otp["epoch"] = r.call("ResendLoginCode", Value::array({kEmail}));
  r.answerOnce("POST", "/auth/request-code", 200, Value{{"message", "code sent"}});
  otp["none"] = r.call("RequestLoginCode", Value::array({kEmail}));

  // The guest signs in with a code; the service still merges the guest's data.
  r.answerOnce("POST", "/auth/verify-code", 200,
               Recorder::loginAnswer("user-42", Value{{"merge_status", "pending"}}));
  session["mergePending"] = r.call("VerifyLoginCode", Value::array({kEmail, standin::Service::kLoginCode}));

  // A log-out whose first stop of the tunnel fails.
  r.tunnelUp();
  session["logoutWarning"] = r.call("Logout");

  // A plain code sign-in from the signed-out state, and what the account
  // tab reads for it.
  session["signedIn"] = r.call("VerifyLoginCode", Value::array({kEmail, standin::Service::kLoginCode}));
  sessionState["signedIn"] = r.call("GetSessionState");
  r.answerOnce("GET", "/user/profile", 200,
               Value{{"user", Value{{"id", "user-42"}, {"email", kEmail}, {"status", "active"}, {"plan_name", "Free"},
                                    {"is_guest", false}, {"email_verified", true}}}});
  profile["signedIn"] = r.call("GetUserProfile");
  trafficState["signedIn"] = r.call("GetTrafficState");
  devices["signedIn"] = r.call("GetDevices");

  // The service no longer takes the session and refuses to renew it.
  const Value expired{{"error", "invalid or expired token"}};
  r.answerAlways("GET", "/user/profile", 401, expired);
  r.answerAlways("GET", "/client/traffic-state", 401, expired);
  r.answerAlways("POST", "/client/session/renew", 401, expired);
  r.callFailing("GetTrafficState", "login_required");
  r.callFailing("GetUserProfile", "login_required");
  sessionState["loginRequired"] = r.call("GetSessionState");
  r.resetService();

  // Guest use is refused: only an e-mail sign-in is left.
  r.answerAlways("POST", "/client/register", 409, Value{{"error", "email_login_required"}});
  r.callFailing("ContinueAsGuest", "login_required");
  sessionState["emailLoginRequired"] = r.call("GetSessionState");
  r.resetService();

  out["session"] = session;
  out["sessionState"] = sessionState;
  out["otp"] = otp;
  out["settings"] = settings;
  out["profile"] = profile;
  out["trafficState"] = trafficState;
  out["devices"] = devices;
  normalise(out, {{"guest-" + deviceID.substr(0, 8), "guest-7f3a"}, {deviceID, "dev-7f3a"}},
            {{"nextRetryAt", "2027-01-01T00:05:00Z"}});
  return out;
}

// One member a line, each object of the second level on one line, as the
// page's fixtures are read by people.
std::string render(const Value& v) {
  std::string s = "{\n";
  bool firstTop = true;
  for (const auto& [k, x] : v.items()) {
    if (!firstTop) s += ",\n";
    firstTop = false;
    s += "  " + Value(k).dump() + ": ";
    if (!x.is_object()) {
      s += x.dump();
      continue;
    }
    s += "{\n";
    bool first = true;
    for (const auto& [k2, y] : x.items()) {
      if (!first) s += ",\n";
      first = false;
      s += "    " + Value(k2).dump() + ": " + y.dump();
    }
    s += "\n  }";
  }
  return s + "\n}\n";
}

}  // namespace
}  // namespace tavro

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record-app-answers OUT.json\n");
    return 2;
  }
  const std::string text = tavro::render(tavro::record());
  if (tavro::base::Error e = tavro::base::WriteFileAtomic(argv[1], text)) {
    std::fprintf(stderr, "record-app-answers: %s\n", e.Text().c_str());
    return 1;
  }
  return 0;
}
