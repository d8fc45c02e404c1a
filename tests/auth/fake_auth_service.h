// A scripted stand-in for the authentication endpoints: queued answers per
// call, the arguments it was given, and gates that hold a call until the
// test lets it go (or the caller's context ends, as a real request would).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "apirecords/errors.h"
#include "auth/auth_api.h"
#include "auth/session_store.h"

namespace tavro::test {

// A failed call as the API layer reports it: the service's JSON error, or
// (with no error word) an HTML page such as a front door's 404.
inline base::Error ServiceError(int status, const std::string& error) {
  // The HTML body is no JSON, so the decoder finds no service error word in it and has the status
  // to go by.
  if (error.empty()) return apirecords::decodeAPIError(status, nullptr, "<html><body>Not Found</body></html>");
  json::Value body = json::Value::object();
  body["error"] = error;
  return apirecords::decodeAPIError(status, nullptr, json::Dump(body));
}

// All five service calls go through answer(), which counts the call, holds it at a closed gate,
// then takes the oldest queued answer or, if none is queued, builds the default one. The test
// thread scripts and inspects while other threads call, so everything is kept under mu_.
class FakeAuthService : public auth::AuthService {
 public:
  using LoginResult = base::Result<auth::LoginResponse>;

  static auth::UserInfo user(const std::string& id, const std::string& email, bool guest) {
    auth::UserInfo u;
    u.ID = id;
    u.Email = email;
    u.IsGuest = guest;
    return u;
  }
  static auth::LoginResponse GuestAnswer(const std::string& id) {
    auth::LoginResponse r;
    r.Token = "token-" + id;
    // The suffix makes this a pseudo address: GuestAnswer("g1") carries token-g1 and an address
    // that does not count as verified.
    r.User = user(id, id + auth::kGuestEmailSuffix, true);
    r.Device = auth::DeviceInfo{};
    // Two different identifiers, so a test can see which one ended up in which field of the
    // session.
    r.Device->ID = "server-device-1";
    r.Device->DeviceID = "answer-device-id";
    return r;
  }
  static auth::LoginResponse EmailAnswer(const std::string& id, const std::string& email) {
    auth::LoginResponse r;
    r.Token = "token-" + id;
    r.User = user(id, email, false);
    r.MergeStatus = " merged ";
    return r;
  }

  // Queues answers for a call: "register", "verify", "renew", "request", "resend".
  void Script(const std::string& call, LoginResult r) {
    std::lock_guard<std::mutex> lock(mu_);
    // Answers are used first in, first out, one per call. For "request" and "resend" only a queued
    // failure shows; a queued success is replaced by their fixed code response.
    scripts_[call].push_back(std::move(r));
  }
  void Gate(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu_);
    // Arm the gate before the call is made; one that is already past the check in answer() is not
    // stopped. The gate holds every later call of that name until Release.
    gates_[call] = GateState{true, false};
  }
  // Blocks (in real time) until a call is held at the gate.
  void AwaitHeld(const std::string& call) {
    std::unique_lock<std::mutex> lock(mu_);
    // There is no time limit: if the call never comes, the test hangs here.
    cv_.wait(lock, [&] { return gates_[call].held; });
  }
  void Release(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu_);
    // Clears held as well as armed, so AwaitHeld should have returned before this is called.
    gates_[call] = GateState{};
    cv_.notify_all();
  }
  int Calls(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mu_);
    // A call is counted on entry, so one that is held or later fails is included.
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
  }
  std::string LastGuestToken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastGuestToken_;
  }
  std::string LastDeviceID() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastDeviceID_;
  }
  std::string LastAppVersion() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastAppVersion_;
  }

  LoginResult RegisterDevice(const base::Context& ctx, const std::string& deviceID) override {
    // The default runs with mu_ held, so the counter needs no lock of its own. Scripted answers do
    // not advance it: the first default guest is guest-1 with token-guest-1.
    return answer(ctx, "register", deviceID, [this] { return GuestAnswer("guest-" + std::to_string(++guests_)); });
  }
  base::Result<auth::OTPCodeResponse> RequestCode(const base::Context& ctx, const std::string&,
                                                  const std::string& deviceID) override {
    // The empty login response only marks success; its content is dropped.
    auto r = answer(ctx, "request", deviceID, [] { return auth::LoginResponse{}; });
    if (!r) return base::Fail(r.error());
    return auth::OTPCodeResponse{"sent", 60, 600, "a***@example.com"};
  }
  base::Result<auth::OTPCodeResponse> ResendCode(const base::Context& ctx, const std::string&,
                                                 const std::string& deviceID) override {
    auto r = answer(ctx, "resend", deviceID, [] { return auth::LoginResponse{}; });
    if (!r) return base::Fail(r.error());
    return auth::OTPCodeResponse{"resent", 60, 600, ""};
  }
  LoginResult RenewSession(const base::Context& ctx, const std::string& deviceID) override {
    return answer(ctx, "renew", deviceID, [this] {
      // User stays unset, so the caller has to keep the account it already knows.
      auth::LoginResponse r;
      r.Token = "renewed-" + std::to_string(++renewals_);
      return r;
    });
  }
  LoginResult VerifyCode(const base::Context& ctx, const std::string& email, const std::string&,
                         const std::string& deviceID, const std::string& appVersion,
                         const std::string& guestToken) override {
    {
      // This scope must close before answer() locks mu_ again, as std::mutex is not recursive. The
      // arguments are recorded even if the call is then held or fails.
      std::lock_guard<std::mutex> lock(mu_);
      lastGuestToken_ = guestToken;
      lastAppVersion_ = appVersion;
    }
    return answer(ctx, "verify", deviceID, [email] { return EmailAnswer("user-1", email); });
  }

 private:
  struct GateState {
    bool armed = false;
    bool held = false;
  };

  template <class Default>
  LoginResult answer(const base::Context& ctx, const std::string& call, const std::string& deviceID, Default def) {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_[call];
    lastDeviceID_ = deviceID;
    if (gates_[call].armed) {
      gates_[call].held = true;
      cv_.notify_all();
      // The callback takes mu_ before it notifies, so the wake-up cannot fall between the waiter's
      // check of ctx.Done() and its going to sleep.
      base::DoneRegistration reg = ctx.OnDone([this] {
        std::lock_guard<std::mutex> l(mu_);
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return !gates_[call].armed || ctx.Done(); });
      // If the release and the end of the context coincide, the release wins and the call gets its
      // answer.
      const bool cancelled = gates_[call].armed;
      // The gate itself stays armed after a cancelled call, so the next call of that name is held
      // too.
      if (cancelled) gates_[call].held = false;
      // The callback takes mu_: stop it with mu_ released.
      lock.unlock();
      reg.Stop();
      if (cancelled) return base::Fail(ctx.Err());
      lock.lock();
    }
    // The queue is read after the gate, so a test can still queue the answer while the call is
    // held. A cancelled call has returned by now and uses up no answer.
    auto& q = scripts_[call];
    if (!q.empty()) {
      LoginResult r = q.front();
      q.pop_front();
      return r;
    }
    return def();
  }

  // Guards all the fields below; mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<LoginResult>> scripts_;
  std::map<std::string, GateState> gates_;
  std::map<std::string, int> calls_;
  std::string lastGuestToken_;
  std::string lastDeviceID_;
  std::string lastAppVersion_;
  int guests_ = 0;
  int renewals_ = 0;
};

}  // namespace tavro::test
