#include "desktop/connect_failure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apirecords/errors.h"
#include "desktop/run_lock.h"
#include "desktop/sandbox_preflight.h"
#include "ipc/client.h"
#include "ipc/transport.h"
#include "sandbox/sandbox.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

using base::Error;

// The start error of a daemon whose socket does not exist, from the real client.
Error missingSocketStartError() {
  test::TempDir dir;
  auto transport = std::make_shared<ipc::NamedPipeTransport>(
      dir.File("rodudu.sock"), ipc::NamedPipeTransport::DefaultTarget{dir.File("default.sock"), 0});
  ipc::Client client(transport);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  auto r = client.StartTunnel(ctx, ipc::StartTunnelParams{});
  cancel();
  return r ? Error() : r.error();
}

Error apiError(int status) {
  api::APIError a;
  a.StatusCode = status;
  return base::MakeError("api error: status " + std::to_string(status), {}, a);
}

struct Classifier {
  // What the API client's classifier answers: a network failure with this
  // code, the error as it is (empty), or a cancellation ("cancel").
  std::string answer;
  int calls = 0;
  int handedOn = 0;

  ConnectFailureContext context() {
    ConnectFailureContext fc;
    fc.classify = [this](const base::Context&, const Error& err) -> Error {
      ++calls;
      if (answer.empty()) return err;
      if (answer == "cancel") return base::ErrCanceled;
      return networkstatus::FailureError(networkstatus::NewFailure(answer, {}, "https://api.test", err));
    };
    fc.networkState = [] {
      networkstatus::State s;
      s.Known = true;
      s.Interface = "wlan0";
      return s;
    };
    fc.activeBaseURL = [] { return std::string("https://api.test/api/v1"); };
    fc.networkFailure = [this](const networkstatus::FailurePtr& f) {
      ++handedOn;
      return networkstatus::FailureError(f);
    };
    return fc;
  }
};

std::string userCode(const Error& e) {
  if (const UserError* u = base::As<UserError>(e)) return u->Code.empty() ? u->Kind : u->Code;
  if (base::As<sandbox::PermissionError>(e)) return "SANDBOX_PERMISSION_DENIED";
  if (auto f = networkstatus::AsFailure(e)) return f->Code;
  return "";
}

TEST(ClassifyTunnelStartFailure, MapsEachStartFailureToWhatTheUserSees) {
  const Error plain = Error::New("tunnel startup failed: engine exited");
  const Error denied = sandbox::NewPermissionError("network-control", "snap sandbox");
  struct Case {
    const char* name;
    Error err;
    std::string answer;
    std::string wantCode;  // the user's code (or network code)
    bool classifierAsked;
    bool keepsCause;  // the start's error stays reachable
  };
  const std::vector<Case> cases = {
      {"daemon socket missing", missingSocketStartError(), "N3", "LOCAL_SERVICE_UNAVAILABLE", false, true},
      {"unclassifiable start failure", plain, "", "V1", true, true},
      {"classified as an API outage", plain, "N3", "N3", true, true},
      {"sandbox verdict", denied, "N3", "SANDBOX_PERMISSION_DENIED", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    Classifier cl{c.answer};
    Error got = ClassifyTunnelStartFailure(base::Background(), c.err, cl.context());
    EXPECT_EQ(userCode(got), c.wantCode) << got.Text();
    EXPECT_EQ(cl.calls > 0, c.classifierAsked);
    if (c.keepsCause) {
      EXPECT_TRUE(base::Is(got, c.err) || base::As<UnavailableCause>(got)) << got.Text();
    }
  }
}

TEST(ClassifyTunnelStartFailure, UnavailableDaemonIsNoNetworkFailureAndCarriesTheRecord) {
  Error got = ClassifyTunnelStartFailure(base::Background(), missingSocketStartError(), Classifier{"N3"}.context());
  EXPECT_FALSE(IsNetworkFailure(got));
  EXPECT_TRUE(base::Is(got, ErrBackgroundServiceUnavailable));
  EXPECT_TRUE(base::Is(got, ipc::ErrServiceUnavailable));
  const UserError* u = base::As<UserError>(got);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Kind, "service_unavailable");
  EXPECT_EQ(u->HelpID, 59);
  EXPECT_EQ(u->Message, "background service is not running");
  EXPECT_TRUE(u->Retryable);
  EXPECT_EQ(got.Text(), "background service is not running");
  const UnavailableCause* cause = base::As<UnavailableCause>(got);
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(base::Is(cause->Cause, ipc::ErrServiceUnavailable));
}

TEST(ClassifyTunnelStartFailure, UnclassifiableFailureIsV1WithTheStateEntryAndCause) {
  const Error plain = Error::New("tunnel attempt identity changed");
  Classifier cl;
  Error got = ClassifyTunnelStartFailure(base::Background(), plain, cl.context());
  auto f = networkstatus::AsFailure(got);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "V1");
  EXPECT_EQ(f->Entry, "https://api.test/api/v1");
  EXPECT_EQ(f->State.Interface, "wlan0");
  EXPECT_TRUE(base::Is(got, plain));
  EXPECT_EQ(cl.handedOn, 1);

  Classifier cancelled{"cancel"};
  EXPECT_TRUE(base::Is(ClassifyTunnelStartFailure(base::Background(), plain, cancelled.context()), base::ErrCanceled));
  EXPECT_EQ(cancelled.handedOn, 0);
}

TEST(ClassifyConnectFailure, KeepsWhatTheConnectRoadBranchesOnAndClassifiesTheRest) {
  const Error login = Error::New("login required");
  const Error transport = Error::New("dial tcp: connection refused");
  SandboxPreflight preflight(SandboxPreflightOptions{
      [](const base::Context&) { return sandbox::NewPermissionError("network-control", ""); }, nullptr});
  struct Case {
    const char* name;
    Error err;
    std::string answer;
    bool unchanged;
    std::string wantCode;
  };
  const std::vector<Case> cases = {
      {"probe failure joined with an incomplete clean-up",
       base::WrapAll({ErrTunnelProbeFailed, ErrTunnelCleanupIncomplete}, "probe\ncleanup"), "N3", true, ""},
      {"cancellation", base::Wrap(base::ErrCanceled, "session: "), "N3", true, ""},
      {"login required", base::Wrap(login, "session: "), "N3", true, ""},
      {"service reply", apiError(404), "N3", true, ""},
      {"busy connect-run lock", ErrConnectRunBusy, "N3", true, "service_unavailable"},
      {"sandbox verdict of the preflight", preflight.Check(base::Background()), "N3", true,
       "SANDBOX_PERMISSION_DENIED"},
      {"already a network failure", networkstatus::FailureError(networkstatus::NewFailure("N1")), "N3", true, "N1"},
      {"transport failure", transport, "N3", false, "N3"},
      {"deadline expiry is classified", base::Wrap(base::ErrDeadlineExceeded, "servers: "), "N4", false, "N4"},
      {"unclassifiable", transport, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    Classifier cl{c.answer};
    ConnectFailureContext fc = cl.context();
    fc.keep = {login};
    Error got = ClassifyConnectFailure(base::Background(), c.err, fc);
    if (c.unchanged) {
      EXPECT_TRUE(got.SameAs(c.err)) << got.Text();
    }
    EXPECT_EQ(userCode(got), c.wantCode);
  }
  // Without an API client nothing is classified.
  EXPECT_TRUE(ClassifyConnectFailure(base::Background(), transport, {}).SameAs(transport));
}

TEST(ElapsedSeconds, TruncatesAndRefusesUnsetOrReversedPairs) {
  base::Time start = base::Time::FromUnix(1000);
  EXPECT_EQ(ElapsedSeconds(start, start.Add(std::chrono::milliseconds(90900))), 90);
  EXPECT_EQ(ElapsedSeconds(start.Add(std::chrono::seconds(5)), start), 0);
  EXPECT_EQ(ElapsedSeconds(base::Time(), start), 0);
}

}  // namespace
}  // namespace tavro::desktop
