/*
 * Checks how network states reach a subscriber, and how failure codes, wrapped failures and JSON
 * represent them. In the watch tests, ScriptedSource supplies a state that watch() polls once per
 * second of fake time, holding at most the newest undelivered change for the reader. tick() moves
 * the poller one step and waits until it sleeps again, so the tests need no real delays. The order
 * is to set a state, tick, then take.
 */
#include "networkstatus/network_status.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "test_support/eventually.h"

namespace tavro::networkstatus {
namespace {

using namespace std::chrono_literals;

// A source whose state the test sets; counts snapshots so that the test can
// wait for the poller deterministically.
class ScriptedSource : public Source {
 public:
  // Keeps a reference, so the clock must outlive the source; the tests declare the clock first.
  explicit ScriptedSource(base::Clock& clock) : clock_(clock) {}
  void Set(State s) {
    std::lock_guard<std::mutex> l(mu_);
    state_ = std::move(s);
  }
  State Snapshot() override {
    std::lock_guard<std::mutex> l(mu_);
    // Raised under the same lock that guards state_, so once the count reaches n, a later Set can
    // affect only snapshots after the n-th.
    ++snapshots_;
    return state_;
  }
  // The subscription polls *this, so it must end before the source is destroyed.
  std::unique_ptr<Subscription> Subscribe(const base::Context& ctx) override { return watch(ctx, *this, clock_); }
  void AwaitSnapshots(int n) {
    // On failure ASSERT_TRUE leaves only this function; the calling test carries on.
    ASSERT_TRUE(::tavro::test::Eventually(
        [&] {
          std::lock_guard<std::mutex> l(mu_);
          return snapshots_ >= n;
        },
        5s));
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  State state_;
  int snapshots_ = 0;
};

const State kWifi{true, true, true, "wlan0", "wifi"};
const State kWired{true, true, true, "eth0", "ethernet"};
const State kNoInternetState{true, true, false, "wlan0", "wifi"};

// One tick: advance the clock and wait until the poller has taken its
// snapshot and gone back to sleep.
void tick(base::FakeClock& clock, ScriptedSource& src, int& snapshots) {
  clock.Advance(1s);
  // The counter is raised first: it is 1 after the initial snapshot, so the first tick waits for
  // the second one.
  src.AwaitSnapshots(++snapshots);
  // If the clock moved again before the poller slept, its next wait would start from the later
  // time and that tick would bring no snapshot.
  ASSERT_TRUE(clock.AwaitSleepers(1));
}

TEST(SystemSource, DeliversUnknownOnceThenCloses) {
  base::FakeClock clock;
  systemSource src(clock);
  EXPECT_EQ(src.Snapshot(), State{});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto sub = src.Subscribe(ctx);
  auto first = sub->Take(base::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, State{});
  // Three more polls see the same unknown state, so nothing further may be delivered.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_FALSE(sub->TryTake());
  cancel();
  // Take gets a context that never ends, so it can return empty only because the subscription's
  // own context was cancelled.
  EXPECT_FALSE(sub->Take(base::Background())) << "closed when the context ends";
  EXPECT_TRUE(sub->Closed());
}

TEST(Watch, NewestWinsAndFlipsBackAreNotDelivered) {
  base::FakeClock clock;
  ScriptedSource src(clock);
  auto sub = src.Subscribe(base::Background());
  // The first snapshot is taken on subscribing, without any clock movement, so counting starts at
  // 1.
  int snapshots = 1;
  src.AwaitSnapshots(snapshots);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // Takes the initial state out, so that what later calls find is a change.
  ASSERT_EQ(sub->TryTake(), State{});

  // Two changes delivered while the reader is away: only the later one stays.
  src.Set(kWifi);
  tick(clock, src, snapshots);
  src.Set(kWired);
  tick(clock, src, snapshots);
  EXPECT_EQ(sub->TryTake(), kWired);
  EXPECT_FALSE(sub->TryTake());

  // A flip and a flip back between two ticks is no change.
  src.Set(kNoInternetState);
  // The poller sleeps through both calls, so it next sees kWired, equal to the state last
  // delivered.
  src.Set(kWired);
  tick(clock, src, snapshots);
  EXPECT_FALSE(sub->TryTake());

  // An unchanged state is not delivered again.
  tick(clock, src, snapshots);
  EXPECT_FALSE(sub->TryTake());
  sub.reset();  // ends the subscription and joins its task
}

TEST(Watch, WakeTakesASnapshotAtOnce) {
  base::FakeClock clock;
  ScriptedSource src(clock);
  auto wake = std::make_shared<Wake>();
  auto sub = watch(base::Background(), src, clock, wake);
  src.AwaitSnapshots(1);
  ASSERT_EQ(sub->Take(base::Background()), State{});
  // The state is set before the wake; the other way round, the snapshot could still read the old
  // state.
  src.Set(kWifi);
  wake->Notify();  // no clock movement
  EXPECT_EQ(sub->Take(base::Background()), kWifi);
}

TEST(Codes, TableIsCompleteAndDistinct) {
  const std::set<std::string_view> want{"N1", "N2", "N3", "N4", "S1", "S2", "T1", "V1", "V2", "A1"};
  std::set<std::string_view> got;
  for (const auto& c : Codes()) {
    EXPECT_EQ(base::ToWire(c.code).size(), 2u);
    EXPECT_FALSE(c.meaning.empty());
    got.insert(base::ToWire(c.code));
  }
  // Comparing whole sets catches a missing code as well as an unexpected one.
  EXPECT_EQ(got, want);
  EXPECT_TRUE(IsKnownCode("V2"));
  EXPECT_FALSE(IsKnownCode("N5"));
  EXPECT_FALSE(IsKnownCode(""));
}

TEST(Failure, TextIsTheCodeAndUnwrapsToItsCause) {
  const base::Error cause = base::Error::New("clock skew 3h");
  auto f = NewFailure(Code::kClockWrong, kWifi, "https://api.example", cause);
  f->Evidence = "date header";
  base::Error err = FailureError(f);
  EXPECT_EQ(err.Text(), "T1");
  EXPECT_TRUE(base::Is(err, cause));
  ASSERT_EQ(err.Wrapped().size(), 1u);
  EXPECT_TRUE(err.Wrapped()[0].SameAs(cause));

  // Two layers of wrapping show that AsFailure searches down the chain, not just the outermost
  // error.
  base::Error outer = base::Wrap(base::Wrap(err, "profile: "), "refresh: ");
  FailurePtr found = AsFailure(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found.get(), f.get()) << "shared by reference";
  // Written through one pointer and read through the other, which shows that wrapping did not copy
  // the failure.
  found->Elapsed = 1500ms;
  EXPECT_EQ(f->Elapsed, 1500ms);
  EXPECT_EQ(AsFailure(base::Error::New("other")), nullptr);
  // A null failure converts to an empty error, which tests as no error.
  EXPECT_FALSE(FailureError(nullptr));
}

TEST(StateJson, KeysAndOmission) {
  // The three flags are written even when false, while an empty interface or type is left out.
  EXPECT_EQ(json::EncodeText(State{}), R"({"known":false,"available":false,"internet":false})");
  EXPECT_EQ(json::EncodeText(kWifi),
            R"({"known":true,"available":true,"internet":true,"interface":"wlan0","type":"wifi"})");
  auto back = json::DecodeText<State>(json::EncodeText(kWifi));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kWifi);
}

}  // namespace
}  // namespace tavro::networkstatus
