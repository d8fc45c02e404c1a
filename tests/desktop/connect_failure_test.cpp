/*
 * Runs the functions that join, classify and describe connect failures directly, with no App or
 * service behind them. A scripted Classifier fills the callbacks of ConnectFailureContext, counts
 * what it is asked and gives a fixed answer, and userCode reduces whatever error type comes out to
 * one string that a table can compare. The two classifying functions are driven by rows of an
 * error and a scripted answer, with the original error expected to stay reachable or to come back
 * untouched. The remaining tests pass hand-built values with fixed times to the helpers for
 * elapsed seconds, section keys and preflight fields.
 */
#include "desktop/connect_failure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apirecords/errors.h"
#include "desktop/app_error.h"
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
  // Both socket paths lie in the fresh temporary directory, where nothing listens, so a daemon
  // running on the same machine cannot answer.
  auto transport = std::make_shared<ipc::NamedPipeTransport>(
      dir.File("rodudu.sock"), ipc::NamedPipeTransport::DefaultTarget{dir.File("default.sock"), 0});
  ipc::Client client(transport);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  auto r = client.StartTunnel(ctx, ipc::StartTunnelParams{});
  cancel();
  // An unexpected success gives an unset Error, which the ASSERT_TRUE on the row's error in the
  // table test then reports.
  return r ? Error() : r.error();
}

// The status is in the text and also in the attached APIError, which can be looked up by type
// without parsing the text.
Error apiError(int status) {
  apirecords::APIError a;
  a.StatusCode = status;
  return base::MakeError("api error: status " + std::to_string(status), {}, a);
}

// Scripted callbacks for ConnectFailureContext. The lambdas keep this object's address, so it has
// to outlive the context it hands out; a temporary such as Classifier{"N3"} is enough only when
// the context is used within the same full expression.
struct Classifier {
  // What the API client's classifier answers: a network failure with this
  // code, the error as it is (empty), or a cancellation ("cancel").
  std::string answer;
  // The two counters are separate because a failure can be asked about without being handed on: a
  // cancellation goes through classify but must not reach networkFailure.
  int calls = 0;
  int handedOn = 0;

  ConnectFailureContext context() {
    ConnectFailureContext fc;
    fc.classify = [this](const base::Context&, const Error& err) -> Error {
      ++calls;
      if (answer.empty()) return err;
      if (answer == "cancel") return base::ErrCanceled;
      // The answer has to be the wire form of an existing code, such as N3, because the parsed
      // value is dereferenced directly. The incoming error goes in as the cause, which keeps it
      // reachable from the resulting failure.
      return networkstatus::FailureError(
          networkstatus::NewFailure(*base::FromWire<networkstatus::Code>(answer), {}, "https://api.test", err));
    };
    fc.networkState = [] {
      networkstatus::State s;
      s.Known = true;
      s.Interface = "wlan0";
      return s;
    };
    // This differs from the entry that classify puts into its failures, so a test reading Entry
    // can tell which callback supplied it.
    fc.activeBaseURL = [] { return std::string("https://api.test/api/v1"); };
    fc.networkFailure = [this](const networkstatus::FailurePtr& f) {
      ++handedOn;
      return networkstatus::FailureError(f);
    };
    return fc;
  }
};

// Looks for a UserError first, then a sandbox verdict, then a network failure, and gives an empty
// string when the error holds none of them. Within a UserError the Code wins over the Kind: the
// unavailable daemon has the kind service_unavailable but yields LOCAL_SERVICE_UNAVAILABLE.
std::string userCode(const Error& e) {
  if (const UserError* u = base::As<UserError>(e)) return u->Code.empty() ? u->Kind : u->Code;
  if (base::As<sandbox::PermissionError>(e)) return "SANDBOX_PERMISSION_DENIED";
  if (auto f = networkstatus::AsFailure(e)) return std::string(base::ToWire(f->Code));
  return "";
}

TEST(JoinErrors, KeepsEverySetErrorReachableAndTheirTextsOnePerLine) {
  const Error a = Error::New("first");
  const Error b = Error::New("second");
  const Error c = Error::New("third");

  // The unset error in the middle is dropped altogether and leaves no blank line in the text.
  const Error both = joinErrors({a, Error(), b});
  EXPECT_EQ(both.Text(), "first\nsecond");
  EXPECT_TRUE(base::Is(both, a));
  EXPECT_TRUE(base::Is(both, b));
  // c was left out of this join, so Is must tell members from other errors and not merely hold for
  // a joined one.
  EXPECT_FALSE(base::Is(both, c));
  EXPECT_EQ(joinErrors({a, b, c}).Text(), "first\nsecond\nthird");

  // One set error is that error itself; none is no error at all.
  EXPECT_TRUE(base::Is(joinErrors({Error(), a}), a));
  EXPECT_EQ(joinErrors({Error(), a}).Text(), "first");
  EXPECT_FALSE(joinErrors({Error(), Error()}));
  EXPECT_FALSE(joinErrors({}));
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
  // The missing socket and the sandbox verdict are scripted with N3 although classify must not be
  // asked about them. If its answer were used, userCode would give N3 and calls would no longer be
  // 0, so both checks would fail.
  const std::vector<Case> cases = {
      {"daemon socket missing", missingSocketStartError(), "N3", "LOCAL_SERVICE_UNAVAILABLE", false, true},
      {"unclassifiable start failure", plain, "", "V1", true, true},
      {"classified as an API outage", plain, "N3", "N3", true, true},
      {"sandbox verdict", denied, "N3", "SANDBOX_PERMISSION_DENIED", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    // A new Classifier for each row starts the counters at zero.
    Classifier cl{c.answer};
    Error got = ClassifyTunnelStartFailure(base::Background(), c.err, cl.context());
    EXPECT_EQ(userCode(got), c.wantCode) << got.Text();
    EXPECT_EQ(cl.calls > 0, c.classifierAsked);
    // Either form of keeping the cause is accepted: the start's error found in the result itself,
    // or an UnavailableCause that carries it.
    if (c.keepsCause) {
      EXPECT_TRUE(base::Is(got, c.err) || base::As<UnavailableCause>(got)) << got.Text();
    }
  }
}

TEST(ClassifyTunnelStartFailure, UnavailableDaemonIsNoNetworkFailureAndCarriesTheRecord) {
  Error got = ClassifyTunnelStartFailure(base::Background(), missingSocketStartError(), Classifier{"N3"}.context());
  // The scripted answer N3 would make this a network failure, so the check also shows that the
  // answer was not used.
  EXPECT_FALSE(IsNetworkFailure(got));
  EXPECT_TRUE(base::Is(got, ErrBackgroundServiceUnavailable));
  EXPECT_TRUE(base::Is(got, ipc::ErrServiceUnavailable));
  const UserError* u = base::As<UserError>(got);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Kind, "service_unavailable");
  EXPECT_EQ(u->HelpID, 59);
  EXPECT_EQ(u->Message, "background service is not running");
  EXPECT_TRUE(u->Retryable);
  // The text is the user's message alone; the underlying error is reached through UnavailableCause
  // and does not show up in the text.
  EXPECT_EQ(got.Text(), "background service is not running");
  const UnavailableCause* cause = base::As<UnavailableCause>(got);
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(base::Is(cause->Cause, ipc::ErrServiceUnavailable));
}

TEST(ClassifyTunnelStartFailure, UnclassifiableFailureIsV1WithTheStateEntryAndCause) {
  const Error plain = Error::New("tunnel attempt identity changed");
  // With an empty answer classify returns the error as it came, so the V1 failure below is built
  // by ClassifyTunnelStartFailure itself, from networkState and activeBaseURL.
  Classifier cl;
  Error got = ClassifyTunnelStartFailure(base::Background(), plain, cl.context());
  auto f = networkstatus::AsFailure(got);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(base::ToWire(f->Code), "V1");
  EXPECT_EQ(f->Entry, "https://api.test/api/v1");
  EXPECT_EQ(f->State.Interface, "wlan0");
  EXPECT_TRUE(base::Is(got, plain));
  EXPECT_EQ(cl.handedOn, 1);

  // A cancellation reported by classify comes out as a cancellation. It is not turned into V1 and
  // not handed to networkFailure.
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
  // Rows marked unchanged but scripted with N3 would change if classify's answer were taken. A
  // cancellation is kept while an expired deadline is classified, although both can end a context.
  // The last row differs from the tunnel start's rule: a failure that classify cannot name comes
  // back as it is, not as V1.
  const std::vector<Case> cases = {
      {"probe failure joined with an incomplete clean-up",
       base::WrapAll({ErrTunnelProbeFailed, ErrTunnelCleanupIncomplete}, "probe\ncleanup"), "N3", true, ""},
      {"cancellation", base::Wrap(base::ErrCanceled, "session: "), "N3", true, ""},
      {"login required", base::Wrap(login, "session: "), "N3", true, ""},
      {"service reply", apiError(404), "N3", true, ""},
      {"busy connect-run lock", ErrConnectRunBusy, "N3", true, "service_unavailable"},
      {"sandbox verdict of the preflight", preflight.Check(base::Background()), "N3", true,
       "SANDBOX_PERMISSION_DENIED"},
      {"already a network failure",
       networkstatus::FailureError(networkstatus::NewFailure(networkstatus::Code::kNoNetwork)), "N3", true, "N1"},
      {"transport failure", transport, "N3", false, "N3"},
      {"deadline expiry is classified", base::Wrap(base::ErrDeadlineExceeded, "servers: "), "N4", false, "N4"},
      {"unclassifiable", transport, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    Classifier cl{c.answer};
    ConnectFailureContext fc = cl.context();
    // The login error is a plain Error that is recognised only through this list. Its row wraps
    // it, so the match has to look beneath the wrapping.
    fc.keep = {login};
    Error got = ClassifyConnectFailure(base::Background(), c.err, fc);
    if (c.unchanged) {
      // SameAs is stricter than Is, which would also hold for a network failure that merely
      // carries this error as its cause.
      EXPECT_TRUE(got.SameAs(c.err)) << got.Text();
    }
    EXPECT_EQ(userCode(got), c.wantCode);
  }
  // Without an API client nothing is classified.
  EXPECT_TRUE(ClassifyConnectFailure(base::Background(), transport, {}).SameAs(transport));
}

TEST(ElapsedSeconds, TruncatesAndRefusesUnsetOrReversedPairs) {
  base::Time start = base::Time::FromUnix(1000);
  // 90.9 seconds give 90, where rounding would give 91.
  EXPECT_EQ(ElapsedSeconds(start, start.Add(std::chrono::milliseconds(90900))), 90);
  // A start five seconds after the end gives 0, not -5.
  EXPECT_EQ(ElapsedSeconds(start.Add(std::chrono::seconds(5)), start), 0);
  EXPECT_EQ(ElapsedSeconds(base::Time(), start), 0);
}

apirecords::GroupedServer server(std::string id, std::string node = "") {
  apirecords::GroupedServer g;
  g.ID = std::move(id);
  // Without a node the server has no protocol entries, the case in which SectionKeyOf goes by the
  // server's own ID.
  if (!node.empty()) {
    apirecords::ServerProtocolEntry e;
    e.Protocol = "vless";
    e.NodeID = std::move(node);
    g.Protocols.push_back(e);
  }
  return g;
}

// A published snapshot as the server list keeps it (only its sections matter).
struct SectionedSnapshot {
  // SectionKeyOf accepts this local type as a template argument, so the real snapshot is not
  // needed here.
  std::vector<access::Section> sections;
};

TEST(SectionKeyOf, FirstSectionInOrderHoldingTheNodeExactly) {
  // node-a stands in both sections, so the result depends on their order. Only the stored ID is
  // trimmed: " srv-2 " is found as "srv-2", while asking for " node-b" finds nothing.
  auto snap = std::make_shared<const SectionedSnapshot>(SectionedSnapshot{{
      {"independent", "", {server("srv-1", "node-a"), server(" srv-2 ")}, true},
      {"free_shared", "", {server("srv-3", "node-b"), server("srv-4", "node-a")}, true},
  }});
  struct Case {
    const char* name;
    std::string node;
    std::string want;
  } cases[] = {
      {"the preferred entry's node", "node-b", "free_shared"},
      {"first section wins over a later one", "node-a", "independent"},
      {"a server without entries by its trimmed id", "srv-2", "independent"},
      {"a server with an entry is not found by its id", "srv-3", ""},
      {"no trimming of the identifier asked for", " node-b", ""},
      {"no such node", "node-z", ""},
      {"empty identifier", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SectionKeyOf(snap, c.node), c.want);
  }
  // A null snapshot gives the same empty key as a node that is not found.
  EXPECT_EQ(SectionKeyOf(std::shared_ptr<const SectionedSnapshot>(), "node-a"), "");
}

TEST(PreflightFields, NamesTheStageTheUsersErrorAndTheSnapshot) {
  const base::Time now = base::Time::FromUnix(10000);
  const Error transport = Error::New("dial tcp: connection refused");
  const Error failure =
      networkstatus::FailureError(networkstatus::NewFailure(networkstatus::Code::kAPIUnreachable, {}, "", transport));
  apirecords::APIError denied;
  denied.StatusCode = 403;
  struct Case {
    const char* name;
    std::string stage;
    Error err;
    std::optional<PreflightSnapshot> snapshot;
    // The type named is that of the outermost layer: a network failure inside a wrap is reported
    // as base.wrapError.
    std::string errType;
    // An unset fetch time gives 9223372036854, the largest signed 64-bit count of nanoseconds cut
    // to milliseconds, so the age saturates and does not overflow. In rows without a snapshot this
    // value and the next are not read.
    int64_t ageMs;
    bool userMatches;
  } cases[] = {
      {"network failure without a snapshot", "network_check", failure, std::nullopt, "networkstatus.Failure", 0,
       false},
      {"wrapped failure with a fresh snapshot of the same user", "servers", base::Wrap(failure, "servers: "),
       PreflightSnapshot{now.Add(-std::chrono::milliseconds(1500)), "user-1"}, "base.wrapError", 1500, true},
      {"service reply with another user's snapshot", "authorize", base::MakeError("forbidden", {}, denied),
       PreflightSnapshot{now.Add(-std::chrono::seconds(2)), "user-2"}, "api.APIError", 2000, false},
      {"joined errors with an expired snapshot", "session", base::WrapAll({transport, Error::New("other")}, "two"),
       PreflightSnapshot{base::Time(), "user-1"}, "base.joinError", 9223372036854, true},
      {"the interface's own record", "config", networkAppError("N1").AsError(), std::nullopt, "desktop.AppError", 0,
       false},
      {"plain error", "tunnel_idle", transport, std::nullopt, "base.errorString", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kind, code and reason are taken from this mapped record, while err_type comes from the raw
    // error.
    const AppError shown = mapError(c.err);
    json::Value f = PreflightFields(c.stage, c.err, shown, c.snapshot, "user-1", now);
    std::vector<std::string> keys;
    for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
    // The comparison covers order as well as presence. Without a snapshot its two keys are absent,
    // not null or zero.
    std::vector<std::string> want = {"stage", "kind", "network_code", "reason", "err_type"};
    if (c.snapshot) {
      want.push_back("snapshot_age_ms");
      want.push_back("snapshot_user_matches");
    }
    EXPECT_EQ(keys, want);
    EXPECT_EQ(f["stage"], c.stage);
    EXPECT_EQ(f["kind"], shown.Kind);
    // Comparing with the mapped record alone would also pass if both kinds were empty.
    EXPECT_FALSE(shown.Kind.empty());
    EXPECT_EQ(f["network_code"], shown.NetworkCode);
    EXPECT_EQ(f["reason"], shown.Reason);
    EXPECT_EQ(f["err_type"], c.errType);
    if (c.snapshot) {
      EXPECT_EQ(f["snapshot_age_ms"], c.ageMs);
      EXPECT_EQ(f["snapshot_user_matches"], c.userMatches);
    }
  }
  EXPECT_EQ(PreflightFields("servers", failure, mapError(failure), std::nullopt, "", now)["network_code"], "N3");
  EXPECT_EQ(ErrorTypeName(sandbox::NewPermissionError("network-control", "")), "sandbox.PermissionError");
  // The type depends on whether a cause is given: without one the plain UserError is returned,
  // with one it is wrapped in UnavailableCause.
  EXPECT_EQ(ErrorTypeName(BackgroundServiceUnavailable()), "desktop.UserError");
  EXPECT_EQ(ErrorTypeName(BackgroundServiceUnavailable(transport)), "desktop.UnavailableCause");
}

}  // namespace
}  // namespace tavro::desktop
