// The progress board alone: every write goes through Set and reaches the
// watch in the order written, readers get copies, a connect counts as busy
// only between its start and its end, and the last connection state.
#include "desktop/connect/progress_board.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/wire_enum.h"

namespace tavro::desktop {
namespace {

TEST(ProgressBoard, EveryWriteReachesTheWatchInOrder) {
  ProgressBoard board;
  EXPECT_EQ(board.Snapshot().Phase, ConnectPhase::kNone) << "nothing before the first connect";
  std::vector<std::string> seen;
  board.SetWatch([&](const ConnectProgress& p) {
    // Keeps text instead of the record, so each entry shows the state at the moment of that write.
    seen.push_back(std::string(base::ToWire(p.Phase)) + (p.PromptAutoSelect ? "+prompt" : ""));
  });
  // Set edits the current record in place, so fields the function leaves alone carry over: the
  // second write touches only the prompt flag and still reads "connecting".
  board.Set([](ConnectProgress& p) { p.Phase = ConnectPhase::kConnecting; });
  board.Set([](ConnectProgress& p) { p.PromptAutoSelect = true; });
  // A default record has the phase idle, which differs from the kNone of a board that was never
  // written.
  board.Set([](ConnectProgress& p) { p = ConnectProgress{}; });
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connecting+prompt", "idle"}));

  ConnectProgress copy = board.Snapshot();
  copy.Phase = ConnectPhase::kFailed;
  EXPECT_EQ(board.Snapshot().Phase, ConnectPhase::kIdle) << "a snapshot is a copy";
  board.SetWatch(nullptr);
  board.Set([](ConnectProgress& p) { p.Phase = ConnectPhase::kProbing; });
  EXPECT_EQ(seen.size(), 3u) << "no watch, no record";
}

TEST(ProgressBoard, BusyOnlyWhileAConnectIsUnderWay) {
  struct Case {
    ConnectPhase phase;
    bool busy;
  } cases[] = {
      {ConnectPhase::kNone, false},       {ConnectPhase::kIdle, false},
      {ConnectPhase::kFailed, false},     {ConnectPhase::kConfiguring, true},
      {ConnectPhase::kConnecting, true},  {ConnectPhase::kProbing, true},
  };
  ProgressBoard board;
  for (const auto& c : cases) {
    // One board serves all the cases, so each phase also has to replace the busy state left by the
    // one before.
    board.Set([&](ConnectProgress& p) { p.Phase = c.phase; });
    EXPECT_EQ(board.Busy(), c.busy) << base::ToWire(c.phase);
  }
}

TEST(ProgressBoard, ConcurrentWritersAreSeenOneByOne) {
  ProgressBoard board;
  std::mutex mu;
  std::vector<int64_t> attempts;
  board.SetWatch([&](const ConnectProgress& p) {
    std::lock_guard lock(mu);
    attempts.push_back(p.Attempt);
  });
  {
    // The jthreads join when this block ends, so the checks below read the finished list without
    // the lock.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&] {
        // The increment reads and writes inside Set. If two writers overlapped, updates would be
        // lost and the total would fall short of 4 x 100 = 400.
        for (int i = 0; i < 100; ++i) board.Set([](ConnectProgress& p) { ++p.Attempt; });
      });
    }
  }
  EXPECT_EQ(board.Snapshot().Attempt, 400);
  ASSERT_EQ(attempts.size(), 400u);
  // The watch must see 1, 2, 3 up to 400. A notice delivered after a later write would break the
  // sequence even with the right total.
  for (size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], static_cast<int64_t>(i + 1));
}

TEST(ProgressBoard, TheLastConnectionState) {
  ProgressBoard board;
  // No state at all is distinct from any remembered one, hence the optional.
  EXPECT_FALSE(board.LastState().has_value());
  board.RememberState(ConnectionState::kConnected);
  board.RememberState(ConnectionStateValue::FromText("paused"));  // a status the table lacks keeps its text
  ASSERT_TRUE(board.LastState().has_value());
  EXPECT_EQ(board.LastState()->Text(), "paused");
}

}  // namespace
}  // namespace tavro::desktop
