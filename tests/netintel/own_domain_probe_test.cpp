/*
 * Runs OwnDomainProber against scripted base addresses, without a network. Each test sets
 * `answers`, one per address, builds a prober from env() and then reads what the callbacks left
 * behind: the active index, switches, log lines and counters. RunOwnProbe gives the outcome of one
 * probe, ProbeOwnDomains lets callers share a running probe, and VerifyOwnDomains reuses its
 * verdict for a time set by the clock. The env() lambdas hold a pointer to the FakeBases, so it
 * has to outlive the prober; the tests declare it first.
 */
#include "netintel/own_domain_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "apirecords/errors.h"
#include "base/strings.h"
#include "test_support/eventually.h"
#include "test_support/thread_state.h"

namespace tavro::netintel {
namespace {

using namespace std::chrono_literals;

// kHang returns only when the context passed to the ping ends, so a test that uses it relies on
// the prober to end that ping.
enum class Answer { kOK, k503, kHang, kRefused };

// Three base addresses whose health checks the test scripts.
struct FakeBases {
  // Guards answers, active, switches and lines inside the callbacks. The two counters are atomic
  // because they are raised without this lock.
  std::mutex mu;
  std::vector<Answer> answers;
  int active = 0;
  std::vector<std::tuple<int, int, std::string>> switches;
  std::vector<std::string> lines;
  std::atomic<int> pings{0};
  std::atomic<int> successes{0};
  base::Context gate;  // pings wait for it when set

  OwnDomainEnv env() {
    OwnDomainEnv e;
    // Active address first, then the others in ascending order: with three answers and active = 2
    // the order is 2, 0, 1.
    e.attemptOrder = [this] {
      std::lock_guard<std::mutex> l(mu);
      std::vector<int> order{active};
      for (int i = 0; i < static_cast<int>(answers.size()); ++i) {
        if (i != active) order.push_back(i);
      }
      return order;
    };
    e.baseURL = [](int i) { return "https://api" + std::to_string(i) + ".example/api/v1/"; };
    e.ping = [this](const base::Context& ctx, int i, base::Duration) -> base::Error {
      // Counted before the gate, so a test can tell that a ping has begun while it is still held
      // there.
      ++pings;
      if (gate.CanBeDone()) gate.Wait();
      Answer a;
      {
        // The answer is copied and the lock released before acting on it. A kHang ping that kept
        // mu would block the other pings, makeActive and the logger.
        std::lock_guard<std::mutex> l(mu);
        a = answers[i];
      }
      switch (a) {
        case Answer::kOK:
          return {};
        case Answer::k503:
          return apirecords::APIError{503}.AsError();
        case Answer::kHang:
          ctx.Wait();
          return ctx.Err();
        case Answer::kRefused:
          return base::Error::New("connection refused");
      }
      // None of the four answers gets here, as each returns above; it gives the lambda a value on
      // the remaining path.
      return {};
    };
    e.makeActive = [this](int i) {
      std::lock_guard<std::mutex> l(mu);
      active = i;
    };
    e.switched = [this](int from, int to, const base::Error& err) {
      std::lock_guard<std::mutex> l(mu);
      switches.emplace_back(from, to, err.Text());
    };
    e.logger = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(line);
    };
    e.recordAPISuccess = [this] { ++successes; };
    return e;
  }
};

TEST(OwnDomainProbeTest, ActiveAddressAnswering) {
  FakeBases b;
  // The other two addresses would hang, so finishing within a second shows that the probe does not
  // wait for them.
  b.answers = {Answer::kOK, Answer::kHang, Answer::kHang};
  OwnDomainProber p(b.env());
  const auto start = std::chrono::steady_clock::now();
  OwnProbeOutcome out = p.RunOwnProbe(base::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "ends at once when the active address answers";
  EXPECT_EQ(out.index, 0);
  EXPECT_TRUE(out.ok);
  EXPECT_FALSE(out.activeErr);
  EXPECT_TRUE(b.switches.empty());
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_TRUE(
      base::HasPrefix(b.lines[0], "network r8 probe ok=true domains=3 entry=https://api0.example/api/v1/ elapsed="))
      << b.lines[0];
  EXPECT_TRUE(base::HasSuffix(b.lines[0], " active_err=<nil>")) << b.lines[0];
}

TEST(OwnDomainProbeTest, AnotherAddressAnsweringBecomesActiveWithinTheBudget) {
  FakeBases b;
  // The active address fails, the next hangs and the last answers, so the probe has to get past
  // both kinds of trouble to reach index 2.
  b.answers = {Answer::k503, Answer::kHang, Answer::kOK};
  OwnDomainProber p(b.env());
  const auto start = std::chrono::steady_clock::now();
  OwnProbeOutcome out = p.RunOwnProbe(base::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(out.index, 2);
  EXPECT_TRUE(out.ok);
  // out.ok is true here, yet activeErr still carries the active address's failure, as a typed
  // error and not just as text.
  const auto apiFound = apirecords::AsAPIError(out.activeErr);
  const bool found = apiFound.has_value();
  // The fallback value lets a missing error fail the expectations below instead of being read from
  // an empty optional.
  const auto api = apiFound.value_or(apirecords::APIError{});
  EXPECT_TRUE(found);
  EXPECT_EQ(api.StatusCode, 503);
  EXPECT_EQ(b.active, 2);
  ASSERT_EQ(b.switches.size(), 1u);
  EXPECT_EQ(std::get<0>(b.switches[0]), 0);
  EXPECT_EQ(std::get<1>(b.switches[0]), 2);
  EXPECT_TRUE(base::HasSuffix(b.lines.at(0), " active_err=api error: status 503")) << b.lines[0];
}

TEST(OwnDomainProbeTest, NoAnswerIsCachedAsFalseForThreeSeconds) {
  FakeBases b;
  b.answers = {Answer::kRefused, Answer::kRefused, Answer::kRefused};
  base::FakeClock clock;
  OwnDomainProber p(b.env(), clock);
  EXPECT_FALSE(p.VerifyOwnDomains(base::Background()));
  EXPECT_TRUE(base::HasPrefix(b.lines.at(0), "network r8 probe ok=false domains=3 entry= elapsed=")) << b.lines[0];
  EXPECT_TRUE(base::HasSuffix(b.lines[0], "active_err=connection refused"));
  const int pings = b.pings;
  // Every address would answer from here on, so a further false can only come from the cached
  // failure.
  b.answers = {Answer::kOK, Answer::kOK, Answer::kOK};
  clock.Advance(2999ms);
  EXPECT_FALSE(p.VerifyOwnDomains(base::Background()));
  EXPECT_EQ(b.pings, pings);
  // Makes exactly 3000 ms since the failure: at 2999 ms it was still reused, at 3000 ms a new
  // probe runs.
  clock.Advance(1ms);
  EXPECT_TRUE(p.VerifyOwnDomains(base::Background()));
  EXPECT_EQ(b.successes, 1) << "a success counts as an API success";
  clock.Advance(29s);
  const int after = b.pings;
  EXPECT_TRUE(p.VerifyOwnDomains(base::Background()));
  EXPECT_EQ(b.pings, after) << "a success is reused for 30 s";
  p.Invalidate();
  EXPECT_TRUE(p.VerifyOwnDomains(base::Background()));
  EXPECT_GT(b.pings, after);
}

TEST(OwnDomainProbeTest, SingleAddress) {
  FakeBases b;
  b.answers = {Answer::kOK};
  OwnDomainProber p(b.env());
  OwnProbeOutcome out = p.RunOwnProbe(base::Background());
  EXPECT_EQ(out.index, 0);
  EXPECT_TRUE(base::HasPrefix(b.lines.at(0), "network r8 probe ok=true domains=1 "));
}

TEST(OwnDomainProbeTest, CallersDuringAProbeShareItsOutcomeOrGiveUp) {
  FakeBases b;
  b.answers = {Answer::kOK, Answer::kOK, Answer::kOK};
  // Cancelling this context, through open(), is what releases the held pings.
  auto [gate, open] = base::WithCancel(base::Background());
  b.gate = gate;
  OwnDomainProber p(b.env());
  OwnProbeOutcome first, second, quitter;
  std::thread t1([&] { first = p.ProbeOwnDomains(base::Background()); });
  // Once a ping has begun, the first caller's probe is running, so the next two threads join it
  // rather than start their own.
  EXPECT_TRUE(::tavro::test::Eventually([&] { return b.pings.load() > 0; }));
  std::atomic<pid_t> secondThread{0};
  std::thread t2([&] {
    secondThread = test::CurrentThreadID();
    second = p.ProbeOwnDomains(base::Background());
  });
  auto [qctx, quit] = base::WithCancel(base::Background());
  // The init-capture gives the lambda its own copy of the context, since a structured binding
  // cannot be captured portably by name. quit() may come before or after the call begins; the gate
  // is still shut, so the caller gives up either way.
  std::thread t3([&, qctx = qctx] { quitter = p.ProbeOwnDomains(qctx); });
  quit();
  t3.join();
  EXPECT_EQ(quitter.index, -1);
  EXPECT_FALSE(quitter.ok);
  // The probe ends only once the second caller waits for it: with the
  // prober's lock free, its sleep is the wait for the running probe.
  test::AwaitSleeping(secondThread);
  open();
  t1.join();
  t2.join();
  EXPECT_EQ(first.index, 0);
  EXPECT_EQ(second.index, 0);
  EXPECT_EQ(b.lines.size(), 1u) << "one probe for all callers";
}

}  // namespace
}  // namespace tavro::netintel
