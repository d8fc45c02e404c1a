/*
 * Puts scripted failures, device states and probe results into the network gate and checks the
 * verdict it returns and the events it emits. A Harness joins a fake clock, a settable device
 * state, VPN and tunnel flags and counted probes into one NetworkIntel; a test sets these, calls
 * ClassifyFailure, CheckNetwork or ValidateNetworkRecovery, and compares the answer. Expected
 * outcomes in the larger tables are short strings that parse() splits into a result and its
 * events. The gate remembers API successes, probe results and clock failures between calls, so
 * table cases build a fresh Harness, while the tests about caching reuse one and advance its
 * clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "netintel/conn_tracker.h"
#include "apirecords/errors.h"
#include "netintel/network_classify.h"
#include "httptransport/transport_error.h"
#include "base/strings.h"
#include "networkstatus/network_status.h"

namespace tavro::netintel {
namespace {

using namespace std::chrono_literals;
namespace ns = networkstatus;

// Device state that a test can swap at will. Set and Snapshot share the mutex, so a swap is seen
// whole even if the gate reads on another thread. Until Set is called the state is
// default-constructed, which the tables treat as "unknown".
class FakeSource : public ns::Source {
 public:
  void Set(ns::State s) {
    std::lock_guard<std::mutex> l(mu_);
    state_ = std::move(s);
  }
  ns::State Snapshot() override {
    std::lock_guard<std::mutex> l(mu_);
    return state_;
  }
  // The watch gets the system clock, not the harness's fake one, so advancing the fake clock does
  // not drive it.
  std::unique_ptr<ns::Subscription> Subscribe(const base::Context& ctx) override {
    return ns::watch(ctx, *this, base::SystemClock());
  }

 private:
  std::mutex mu_;
  ns::State state_;
};

// Kind, errno, text and wrapped errors are set independently, which lets a row combine signals
// that compete, such as kTimeout with ENETUNREACH, and show which one wins. The TransportFailure
// rides along as the error's structured part.
base::Error transportError(httptransport::TransportFailureKind kind, int os_errno, std::string text,
                           std::vector<base::Error> wrapped = {}) {
  httptransport::TransportFailure f;
  f.kind = kind;
  f.os_errno = os_errno;
  return base::MakeError("Get \"https://api.example/api/v1/x\": " + std::move(text), std::move(wrapped), f);
}

// Leaving the code empty gives an answer without a business code. The difference decides the
// verdict: 502 alone is classified as S2, while 503 with EXTERNAL_NODE_OFFLINE comes back
// unchanged.
base::Error apiError(int status, std::string code = {}) {
  apirecords::APIError e;
  e.StatusCode = status;
  e.Code = std::move(code);
  return e.AsError();
}

// The flags are positional. Compared with the variants in the tests below, the first marks the
// state as known, the second a network, the third internet: "no internet" clears just the third,
// "no network" the second and third.
const ns::State kKnownOnline{true, true, true, "wlan0", "wifi"};

// The gate with scripted hooks, probes and a recording observer.
struct Harness {
  base::FakeClock clock;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  // The switches and counters are atomic because the hooks read them on whichever thread runs the
  // gate, and one test flips neutralOK while a classification is waiting on another thread.
  std::atomic<bool> vpn{false};
  std::atomic<bool> tunnel{false};
  std::atomic<bool> ownOK{true};
  std::atomic<bool> neutralOK{true};
  std::atomic<int> neutralRuns{0};
  std::atomic<int> pings{0};
  std::mutex mu;
  std::vector<api::NetworkEvent> events;
  // Must stay the last member. Members are destroyed in reverse order, so the gate goes first,
  // while the clock it points to and the fields its hooks reach through "this" still exist.
  std::unique_ptr<NetworkIntel> intel;

  // The same probe goes into one of two option slots. In the replacement slot it makes the gate
  // probe after a refused connection even when the device state is unknown; in the default slot
  // that failure comes back unchanged.
  explicit Harness(bool replacementProbe = false) {
    NetworkIntelOptions cfg;
    cfg.clock = &clock;
    cfg.source = source;
    cfg.vpnConnected = [this] { return vpn.load(); };
    cfg.tunnelTransition = [this] { return tunnel.load(); };
    cfg.eventObserver = [this](const api::NetworkEvent& e) {
      std::lock_guard<std::mutex> l(mu);
      events.push_back(e);
    };
    NeutralProbeFunc probe = [this](const base::Context&) {
      ++neutralRuns;
      return neutralOK.load();
    };
    if (replacementProbe) {
      cfg.neutralProbe = probe;
    } else {
      cfg.defaultNeutralProbe = probe;
    }
    // Failures must carry exactly this text as their Entry; the tables compare against it.
    cfg.activeEntry = [] { return std::string("https://api.example/api/v1/"); };
    cfg.baseCount = [] { return size_t{2}; };
    // Two addresses are offered, so one round over silent own domains adds 2 to pings.
    cfg.ownDomains.attemptOrder = [] { return std::vector<int>{0, 1}; };
    cfg.ownDomains.baseURL = [](int i) { return "https://api" + std::to_string(i) + ".example/api/v1/"; };
    // An empty error means that the address answered. ownOK switches both addresses together, so
    // the tests tell "some own domain answers" from "none does", not one address from the other.
    cfg.ownDomains.ping = [this](const base::Context&, int, base::Duration) -> base::Error {
      ++pings;
      return ownOK ? base::Error() : base::Error::New("connection refused");
    };
    intel = std::make_unique<NetworkIntel>(std::move(cfg));
  }
  // Renders each event as code/reason, for example "N2/recent_api_ok". Comparing the whole list
  // also checks the number and order of events, so an unexpected extra event fails a case.
  std::vector<std::string> eventTexts() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(std::string(base::ToWire(e.Code)) + "/" + std::string(base::ToWire(e.Reason)));
    return out;
  }
};

// An expected outcome: "=" the error unchanged, "F:<code>" a failure,
// "S:<reason>" a suppressed error; then the events, "|"-separated.
struct Outcome {
  std::string result;
  std::vector<std::string> events;
};

// "=|N2/tunnel_present" gives the result "=" and one event. A spec that starts with "|" has an
// empty result, which the CheckNetwork table uses for "passes, but with an event". An empty spec
// must still split into one empty part, or at(0) throws.
Outcome parse(std::string_view spec) {
  auto parts = base::Split(spec, "|");
  Outcome o{parts.at(0), {}};
  for (size_t i = 1; i < parts.size(); ++i) o.events.push_back(parts[i]);
  return o;
}

// One context in which each error row is tried. "known" chooses between kKnownOnline and the
// untouched default state.
struct Column {
  const char* name;
  bool vpn, tunnel, known;
};
// Row::want is indexed by position in this array, so inserting or moving a column means rewriting
// the expectations of all rows.
const Column kColumns[] = {
    {"unknown", false, false, false}, {"unknown+vpn", true, false, false}, {"unknown+tunnel", false, true, false},
    {"known", false, false, true},    {"known+vpn", true, false, true},    {"known+tunnel", false, true, true},
};

// The error comes from a function so that it can be made anew for each column; the identity checks
// then compare against the very error passed in.
struct Row {
  const char* name;
  std::function<base::Error()> make;
  const char* want[6];  // per column
};

// Crosses each error with each context while both probes answer. Reading one cell: "timeout" under
// "known+vpn" wants "=|N2/tunnel_present|N4/tunnel_present", so the error comes back untouched and
// two events follow in that order. Under plain "known" the same timeout becomes failure N4, with
// one N2/recent_api_ok event because the own domains answered.
TEST(ClassifyFailureTest, RulesAcrossVPNTunnelChangeAndState) {
  const base::Error canceled =
      transportError(httptransport::TransportFailureKind::kCanceled, 0, "context canceled", {base::ErrCanceled});
  const Row rows[] = {
      {"already classified",
       [] { return ns::FailureError(ns::NewFailure(ns::Code::kAPIUnreachable, {}, "x", base::Error::New("e"))); },
       {"=", "=", "=", "=", "=", "="}},
      {"no local token", [] { return apirecords::ErrNoLocalToken; }, {"=", "=", "=", "=", "=", "="}},
      {"stale", [] { return apirecords::staleCompletedError; }, {"=", "=", "=", "=", "=", "="}},
      {"unauthorized",
       [] { return apirecords::decodeAPIError(401, nullptr, R"({"error":"invalid or expired token"})"); },
       {"=", "=", "=", "=", "=", "="}},
      {"503 with business code", [] { return apiError(503, "EXTERNAL_NODE_OFFLINE"); }, {"=", "=", "=", "=", "=", "="}},
      {"cancelled", [&] { return canceled; }, {"=", "=", "=", "=", "=", "="}},
      {"closed by tunnel removal",
       [] {
         // Has the shape that TunnelConnTracker::Finish produces: the sentinel's text first, then
         // the original cause, with the sentinel wrapped so that base::Is finds it.
         return base::MakeError(api::ErrControlPlaneConnectionClosed.Text() + ": unexpected EOF",
                                {api::ErrControlPlaneConnectionClosed});
       },
       {"S:tunnel_closed", "S:tunnel_closed", "S:tunnel_closed", "S:tunnel_closed", "S:tunnel_closed",
        "S:tunnel_closed"}},
      {"certificate expired",
       [] { return transportError(httptransport::TransportFailureKind::kCertExpired, 0, "certificate has expired"); },
       {"F:T1", "F:T1", "F:T1", "F:T1", "F:T1", "F:T1"}},
      {"network unreachable, also a timeout",
       [] { return transportError(httptransport::TransportFailureKind::kTimeout, ENETUNREACH, "network is unreachable"); },
       {"F:N1", "F:V2", "F:N1", "F:N1", "F:V2", "F:N1"}},
      {"timeout",
       [] { return transportError(httptransport::TransportFailureKind::kTimeout, 0, "operation timed out"); },
       {"F:N4", "=|N4/tunnel_present", "F:N4", "F:N4|N2/recent_api_ok", "=|N2/tunnel_present|N4/tunnel_present",
        "F:N4"}},
      {"deadline",
       [] { return base::Wrap(base::ErrDeadlineExceeded, "request: "); },
       {"F:N4", "=|N4/tunnel_present", "F:N4", "F:N4", "=|N2/tunnel_present|N4/tunnel_present", "F:N4"}},
      {"connection refused",
       [] { return transportError(httptransport::TransportFailureKind::kConnect, ECONNREFUSED, "connection refused"); },
       {"=", "=", "=", "S:recent_api_ok|N2/recent_api_ok", "=|N2/tunnel_present", "="}},
      {"502 without code",
       [] { return apiError(502); },
       {"F:S2", "F:S2", "F:S2", "F:S2", "F:S2|N2/tunnel_present", "F:S2"}},
      {"500 without code", [] { return apiError(500); }, {"F:S2", "F:S2", "F:S2", "F:S2", "F:S2", "F:S2"}},
      {"404", [] { return apiError(404); }, {"=", "=", "=", "=", "=", "="}},
  };
  for (const Row& row : rows) {
    for (size_t c = 0; c < 6; ++c) {
      const Column& col = kColumns[c];
      SCOPED_TRACE(std::string(row.name) + " / " + col.name);
      // A new gate for each cell; otherwise a clock failure or probe result from an earlier cell
      // could decide this one.
      Harness h;
      h.vpn = col.vpn;
      h.tunnel = col.tunnel;
      if (col.known) h.source->Set(kKnownOnline);
      const base::Error in = row.make();
      const base::Error got = h.intel->ClassifyFailure(base::Background(), in);
      const Outcome want = parse(row.want[c]);
      EXPECT_EQ(h.eventTexts(), want.events);
      if (want.result == "=") {
        // SameAs asks for the same error, not merely equal text, so a gate that rebuilt or
        // rewrapped the error would fail here.
        EXPECT_TRUE(got.SameAs(in)) << got.Text();
      } else if (base::HasPrefix(want.result, "F:")) {
        ns::FailurePtr f = ns::AsFailure(got);
        ASSERT_TRUE(f) << got.Text();
        EXPECT_EQ(base::ToWire(f->Code), want.result.substr(2));
        // A failure's text is its bare code: "F:T1" loses its first two characters and leaves "T1"
        // for both the code and the text.
        EXPECT_EQ(got.Text(), want.result.substr(2));
        if (!ns::AsFailure(in)) {
          EXPECT_TRUE(f->Cause.SameAs(in));
          EXPECT_EQ(f->Entry, "https://api.example/api/v1/");
          EXPECT_EQ(f->State, col.known ? kKnownOnline : ns::State{});
        }
        // Kind tests on the classified error still find what it classified.
        if (in.Wrapped().size() == 1) {
          EXPECT_TRUE(base::Is(got, in.Wrapped().front()));
        }
      } else {
        const SuppressedNetworkError* s = AsSuppressedNetwork(got);
        ASSERT_TRUE(s) << got.Text();
        // Suppressions here carry the code N2, which is why the "S:" spec names just the reason.
        EXPECT_EQ(base::ToWire(s->Code), "N2");
        EXPECT_EQ(base::ToWire(s->Reason), want.result.substr(2));
        EXPECT_TRUE(s->Err.SameAs(in));
        // Suppression marks the error without changing what the user would read, and the mark must
        // survive a further base::Wrap by a caller.
        EXPECT_EQ(got.Text(), in.Text());
        EXPECT_TRUE(IsSuppressedNetwork(base::Wrap(got, "connect: ")));
        if (in.Wrapped().size() == 1) {
          EXPECT_TRUE(base::Is(got, in.Wrapped().front()));
        }
      }
    }
  }
}

// An empty base::Error converts to false, and the answer must too, so success never turns into a
// failure.
TEST(ClassifyFailureTest, NoErrorGivesNothing) {
  Harness h;
  EXPECT_FALSE(h.intel->ClassifyFailure(base::Background(), {}));
}

// With the own domains silent, the neutral probe tells a service outage (N3) from missing internet
// (N2). One failed probe does not prove N2: if the confirming one succeeds, the verdict is N3 and
// the first failure leaves just the event N2/single_probe. A recent API success outweighs the
// failed probes and suppresses the error.
TEST(ClassifyFailureTest, OwnDomainsDownIsTellsTheServiceFromTheInternet) {
  struct Case {
    const char* name;
    bool neutralFirst;    // the first neutral probe
    bool neutralConfirm;  // the confirming probe
    bool recentSuccess;
    const char* want;
  };
  const Case cases[] = {
      {"internet works", true, true, false, "F:N3"},
      {"recent API success", false, false, true, "S:recent_api_ok|N2/recent_api_ok"},
      {"confirmed no internet", false, false, false, "F:N2"},
      {"single failed probe", false, true, false, "F:N3|N2/single_probe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.source->Set(kKnownOnline);
    h.ownOK = false;
    h.neutralOK = c.neutralFirst;
    if (c.recentSuccess) h.intel->RecordAPISuccess();
    const base::Error in = transportError(httptransport::TransportFailureKind::kConnect, ECONNREFUSED, "connection refused");
    base::Error got;
    // Classification blocks on the fake clock between its two probes, so it needs a thread of its
    // own while this one advances the time.
    std::thread t([&] { got = h.intel->ClassifyFailure(base::Background(), in); });
    if (!c.neutralFirst && !c.recentSuccess) {
      // The confirming probe comes 3 s after the first.
      ASSERT_TRUE(h.clock.AwaitSleepers(1));
      // Changed only once the classifier is asleep. Any earlier, the first probe could already see
      // the value meant for the confirming one.
      h.neutralOK = c.neutralConfirm;
      h.clock.Advance(3s);
    }
    t.join();
    const Outcome want = parse(c.want);
    EXPECT_EQ(h.eventTexts(), want.events);
    if (base::HasPrefix(want.result, "F:")) {
      ASSERT_TRUE(ns::AsFailure(got)) << got.Text();
      EXPECT_EQ(base::ToWire(ns::AsFailure(got)->Code), want.result.substr(2));
    } else {
      ASSERT_TRUE(AsSuppressedNetwork(got));
      EXPECT_EQ(base::ToWire(AsSuppressedNetwork(got)->Reason), want.result.substr(2));
    }
    // Holds in all the cases, the recent success included: the own domains were asked and stayed
    // silent, rather than being "skipped".
    EXPECT_EQ(h.intel->LastNetworkEvidence().APIProbe, "failed");
  }
}

// The second classification comes 10 s later and reuses the neutral success of the first. It must
// still reach N3, so the cached answer counts as much as a new one.
TEST(ClassifyFailureTest, TwoClassificationsTenSecondsApartShareOneNeutralProbe) {
  Harness h;
  h.source->Set(kKnownOnline);
  h.ownOK = false;
  const base::Error in = transportError(httptransport::TransportFailureKind::kConnect, ECONNREFUSED, "connection refused");
  EXPECT_EQ(base::ToWire(ns::AsFailure(h.intel->ClassifyFailure(base::Background(), in))->Code), "N3");
  h.clock.Advance(10s);
  EXPECT_EQ(base::ToWire(ns::AsFailure(h.intel->ClassifyFailure(base::Background(), in))->Code), "N3");
  EXPECT_EQ(h.neutralRuns, 1);
}

// The state stays unknown here. Two pings mean that both own addresses were tried once before the
// neutral probe decided for N3.
TEST(ClassifyFailureTest, TheReplacementProbeEnablesProbingWithoutAKnownState) {
  Harness h(/*replacementProbe=*/true);
  h.ownOK = false;
  const base::Error in = transportError(httptransport::TransportFailureKind::kConnect, ECONNREFUSED, "connection refused");
  EXPECT_EQ(base::ToWire(ns::AsFailure(h.intel->ClassifyFailure(base::Background(), in))->Code), "N3");
  EXPECT_EQ(h.pings, 2);
}

TEST(ClassifyFailureTest, EventsCarryTheTriggerAndTheEvidence) {
  Harness h;
  h.source->Set(kKnownOnline);
  // The trigger travels in the context, so it reaches the event without a parameter on
  // ClassifyFailure. A context without one yields empty text.
  const base::Context ctx = WithNetworkTrigger(base::Background(), "pull_refresh");
  EXPECT_EQ(NetworkTriggerFrom(ctx), "pull_refresh");
  EXPECT_EQ(NetworkTriggerFrom(base::Background()), "");
  (void)h.intel->ClassifyFailure(ctx, transportError(httptransport::TransportFailureKind::kSocket, ECONNRESET, "connection reset"));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].Trigger, "pull_refresh");
  EXPECT_EQ(h.events[0].Evidence["api_probe"], "ok");
  // The own domains answered, which settles the matter, so the neutral probe is never run and is
  // recorded as "skipped".
  EXPECT_EQ(h.events[0].Evidence["neutral_probe"], "skipped");
  EXPECT_EQ(h.events[0].Evidence["at"], base::FormatRFC3339Nano(base::Time::FromSys(h.clock.Now())));
}

// A server date more than 600 s away from the device clock, in either direction, turns a TLS
// failure into T1. Exactly 600 s is still tolerated and 601 s is not. Skew is server time minus
// device time, so a server one hour behind reads -3600s.
TEST(ClockRulesTest, SkewOfAnAPIAnswerMakesATLSFailureAClockFailure) {
  struct Case {
    base::Duration offset;
    const char* want;  // evidence, or "" for no clock failure
  };
  const Case cases[] = {
      {600s, ""}, {-600s, ""}, {601s, "date_header source=api skew=601s"}, {-1h, "date_header source=api skew=-3600s"}};
  for (const auto& c : cases) {
    Harness h;
    h.intel->RecordServerDate(ClockSource::kAPI, base::FormatHTTPDate(base::Time::FromSys(h.clock.Now() + c.offset)), "");
    const base::Error in = transportError(httptransport::TransportFailureKind::kCertUnknownAuthority, 0, "unable to get issuer");
    const base::Error got = h.intel->ClassifyFailure(base::Background(), in);
    ns::FailurePtr f = ns::AsFailure(got);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.SameAs(in)) << got.Text();
    } else {
      ASSERT_TRUE(f);
      EXPECT_EQ(base::ToWire(f->Code), "T1");
      EXPECT_EQ(f->Evidence, c.want);
    }
  }
}

// Each reuse renews the 30 s lifetime. The failure is recorded at 0 s and reused at 20, 40 and 60
// s, although the last two lie beyond 30 s from the start. Then 30 s without use pass and at 90 s
// the reset comes back unchanged, so the limit itself already counts as expired.
TEST(ClockRulesTest, ARecentClockFailureIsReusedOnceCachedForThirtySeconds) {
  Harness h;
  h.vpn = true;  // the certificate rule holds in a VPN context too
  const base::Error cert = transportError(httptransport::TransportFailureKind::kCertExpired, 0, "certificate has expired");
  ns::FailurePtr f = ns::AsFailure(h.intel->ClassifyFailure(base::Background(), cert));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Evidence, "cert_date x509.Expired");
  h.vpn = false;
  const base::Error reset = transportError(httptransport::TransportFailureKind::kConnectionReset, ECONNRESET, "connection reset");
  for (int i = 0; i < 3; ++i) {
    h.clock.Advance(20s);
    ns::FailurePtr r = ns::AsFailure(h.intel->ClassifyFailure(base::Background(), reset));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(base::ToWire(r->Code), "T1");
    EXPECT_EQ(r->Evidence, "cached cert_date x509.Expired") << "the prefix does not grow";
  }
  h.clock.Advance(30s);
  EXPECT_TRUE(h.intel->ClassifyFailure(base::Background(), reset).SameAs(reset));
}

// Without the call in the middle, the reset would be reported as a cached T1, as in the test
// above. Both ways of forgetting must lead back to the unchanged error.
TEST(ClockRulesTest, AnAnswerOrAClockChangeEndsTheRecordedFailure) {
  const base::Error cert = transportError(httptransport::TransportFailureKind::kCertExpired, 0, "certificate has expired");
  const base::Error reset = transportError(httptransport::TransportFailureKind::kConnectionReset, ECONNRESET, "connection reset");
  for (int which = 0; which < 2; ++which) {
    Harness h;
    (void)h.intel->ClassifyFailure(base::Background(), cert);
    if (which == 0) {
      h.intel->ClearClockFailure();  // what the frame does after any answer, a 404 included
    } else {
      h.intel->NotifyClockChanged();
    }
    EXPECT_TRUE(h.intel->ClassifyFailure(base::Background(), reset).SameAs(reset));
  }
}

TEST(ClockRulesTest, WithoutAReadingATLSFailureStartsANeutralProbeOnlyOutsideAVPN) {
  Harness h;
  const base::Error tls = transportError(httptransport::TransportFailureKind::kTLSHandshake, 0, "handshake failure");
  // The VPN call comes first because it must leave nothing behind; the one run counted afterwards
  // then belongs to the call outside the VPN.
  h.vpn = true;
  (void)h.intel->ClassifyFailure(base::Background(), tls);
  EXPECT_EQ(h.neutralRuns, 0);
  h.vpn = false;
  (void)h.intel->ClassifyFailure(base::Background(), tls);
  EXPECT_EQ(h.neutralRuns, 1);
}

// Here the gate has just a message text and no TransportFailure. The evidence starts with
// "probe_cert_date" instead of "cert_date", which keeps the two origins apart, and the message
// stays readable as the cause.
TEST(ClockRulesTest, ProbeCertificateMessageGivesT1) {
  Harness h;
  const base::Error e = h.intel->ClockFailureFromProbe("x509: certificate has expired");
  ns::FailurePtr f = ns::AsFailure(e);
  ASSERT_TRUE(f);
  EXPECT_EQ(base::ToWire(f->Code), "T1");
  EXPECT_EQ(f->Evidence, "probe_cert_date x509.Expired");
  EXPECT_EQ(f->Cause.Text(), "x509: certificate has expired");
}

// CheckNetwork judges before a request is sent. A state without internet or network is not
// believed outright: an own domain that answers lets the request pass. The exceptions are a
// missing network in a VPN context (V2) or during a tunnel change (N1), which are refused although
// ownOK is true.
TEST(CheckNetworkTest, StateDrivenRefusals) {
  struct Case {
    const char* name;
    ns::State state;
    bool vpn, tunnel, recent, ownOK;
    const char* want;  // "" passes; else the code; then events
  };
  const ns::State noInternet{true, true, false, "wlan0", ""};
  const ns::State noNetwork{true, false, false, "", ""};
  const Case cases[] = {
      {"unknown passes", {}, false, false, false, false, ""},
      {"online passes", kKnownOnline, false, false, false, false, ""},
      {"no internet", noInternet, false, false, false, false, "N2"},
      {"no internet, own domains answer", noInternet, false, false, false, true, ""},
      {"no internet in a VPN context", noInternet, true, false, false, false, "|N2/tunnel_present"},
      {"no internet during a tunnel change", noInternet, false, true, false, false, ""},
      {"no internet after a recent success", noInternet, false, false, true, false, "|N2/recent_api_ok"},
      {"no network", noNetwork, false, false, false, false, "N1"},
      {"no network, own domains answer", noNetwork, false, false, false, true, ""},
      {"no network in a VPN context", noNetwork, true, false, false, true, "V2"},
      {"no network during a tunnel change", noNetwork, false, true, false, true, "N1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.source->Set(c.state);
    h.vpn = c.vpn;
    h.tunnel = c.tunnel;
    h.ownOK = c.ownOK;
    if (c.recent) h.intel->RecordAPISuccess();
    const base::Error got = h.intel->CheckNetwork(base::Background());
    auto parts = base::Split(c.want, "|");
    const Outcome want = parse(c.want);
    EXPECT_EQ(h.eventTexts(), want.events);
    if (want.result.empty()) {
      EXPECT_FALSE(got) << got.Text();
    } else {
      ns::FailurePtr f = ns::AsFailure(got);
      ASSERT_TRUE(f) << got.Text();
      EXPECT_EQ(base::ToWire(f->Code), want.result);
      EXPECT_EQ(f->State, c.state);
      // Nothing has failed yet when CheckNetwork refuses, so there is no cause to carry.
      EXPECT_FALSE(f->Cause);
      EXPECT_EQ(f->Entry, "https://api.example/api/v1/");
    }
  }
}

// An ended context wins over the network rules: the same gate lets the request pass before
// cancel() and afterwards returns the context's own error, not a network failure.
TEST(CheckNetworkTest, EndedContextIsRefusedWithItsError) {
  Harness h;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  EXPECT_FALSE(h.intel->CheckNetwork(ctx));
  cancel();
  EXPECT_TRUE(base::Is(h.intel->CheckNetwork(ctx), base::ErrCanceled));
}

// The no-network rule also applies after a failure. The code is the N1 that CheckNetwork would
// give, but the failed request's error is now attached as the cause.
TEST(CheckNetworkTest, ARefusalDuringClassificationCarriesTheCause) {
  Harness h;
  h.source->Set(ns::State{true, false, false, "", ""});
  h.ownOK = false;
  const base::Error in = transportError(httptransport::TransportFailureKind::kConnect, ECONNREFUSED, "connection refused");
  ns::FailurePtr f = ns::AsFailure(h.intel->ClassifyFailure(base::Background(), in));
  ASSERT_TRUE(f);
  EXPECT_EQ(base::ToWire(f->Code), "N1");
  EXPECT_TRUE(f->Cause.SameAs(in));
}

// A tunnel change never counts as recovered, even when both probes would answer. Otherwise an own
// domain is enough in any state, while a VPN or the neutral probe is enough unless the device
// reports no network. The "nothing" row shows that an online state alone proves nothing.
TEST(ValidateNetworkRecoveryTest, Table) {
  struct Case {
    const char* name;
    ns::State state;
    bool vpn, tunnel, ownOK, neutralOK;
    bool want;
  };
  const ns::State noNetwork{true, false, false, "", ""};
  const Case cases[] = {
      {"vpn", {}, true, false, false, false, true},
      {"tunnel change", {}, false, true, true, true, false},
      {"own domains", {}, false, false, true, false, true},
      {"neutral only", {}, false, false, false, true, true},
      {"nothing", kKnownOnline, false, false, false, false, false},
      {"no network, vpn", noNetwork, true, false, true, true, false},
      {"no network, own domains", noNetwork, false, false, true, false, true},
      {"no network, neutral does not count", noNetwork, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.source->Set(c.state);
    h.vpn = c.vpn;
    h.tunnel = c.tunnel;
    h.ownOK = c.ownOK;
    h.neutralOK = c.neutralOK;
    EXPECT_EQ(h.intel->ValidateNetworkRecovery(base::Background()), c.want) << c.name;
  }
  Harness h;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The VPN flag would make the answer true on its own, so false can come only from the ended
  // context.
  h.vpn = true;
  EXPECT_FALSE(h.intel->ValidateNetworkRecovery(ctx));
}

// The first failure is reused 5 s later, although the probe would now succeed, because the state
// is still unknown. Once the state reports internet, the old failure no longer fits and the probe
// runs again: two runs for three calls.
TEST(ValidateNetworkRecoveryTest, AnOldFailedNeutralResultIsForgottenWhenTheStateHasInternet) {
  Harness h;
  h.ownOK = false;
  h.neutralOK = false;
  EXPECT_FALSE(h.intel->ValidateNetworkRecovery(base::Background()));
  h.neutralOK = true;
  h.clock.Advance(5s);
  EXPECT_FALSE(h.intel->ValidateNetworkRecovery(base::Background())) << "unknown state: the failure is reused";
  h.source->Set(kKnownOnline);
  EXPECT_TRUE(h.intel->ValidateNetworkRecovery(base::Background()));
  EXPECT_EQ(h.neutralRuns, 2);
}

TEST(InvalidateNetworkProbeTest, ForgetsNeutralAndOwnDomainResults) {
  Harness h;
  h.neutralOK = true;
  EXPECT_TRUE(h.intel->ValidateNetworkRecovery(base::Background()));
  // Taken after the first validation. The second call must leave the number alone, as it is
  // answered from memory; after the invalidation the number must rise.
  const int pings = h.pings;
  EXPECT_TRUE(h.intel->ValidateNetworkRecovery(base::Background()));
  EXPECT_EQ(h.pings, pings);
  h.intel->InvalidateNetworkProbe();
  EXPECT_EQ(h.intel->LastNetworkEvidence().APIProbe, "skipped");
  EXPECT_TRUE(h.intel->ValidateNetworkRecovery(base::Background()));
  EXPECT_GT(h.pings, pings);
}

}  // namespace
}  // namespace tavro::netintel
