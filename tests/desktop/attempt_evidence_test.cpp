#include "desktop/attempt_evidence.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavro::desktop {
namespace {

// A probe result with nested lists, as the prober's is.
struct FakeProbe {
  bool passed = false;
  std::vector<std::vector<std::string>> rounds;
};

using Evidence = AttemptEvidence<FakeProbe>;

TEST(AttemptEvidence, IndexesAddressTheirOwnRecordAndUnknownOnesAreIgnored) {
  Evidence ev;
  base::Time t0 = base::Time::FromUnix(100);
  EXPECT_EQ(ev.Begin("node-a", ConnectMode::kManual, t0), 0);
  EXPECT_EQ(ev.Begin("node-b", ConnectMode::kAuto, t0), 1);
  ev.Update(1, [](Evidence::Record& r) { r.AttemptID = "attempt-2"; });
  for (int64_t bad : {int64_t{-1}, int64_t{2}}) ev.Update(bad, [](Evidence::Record& r) { r.AttemptID = "x"; });
  ev.Update(0, nullptr);
  auto a = ev.Get(0);
  auto b = ev.Get(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->NodeID, "node-a");
  EXPECT_EQ(a->Mode, ConnectMode::kManual);
  EXPECT_EQ(a->ConfigStartedAt, t0);
  EXPECT_EQ(a->AttemptID, "");
  EXPECT_EQ(b->AttemptID, "attempt-2");
  EXPECT_EQ(ev.AttemptIDAt(1), "attempt-2");
  EXPECT_EQ(ev.AttemptIDAt(5), "");
  EXPECT_FALSE(ev.Get(2));
}

TEST(AttemptEvidence, StoredRecordSharesNothingWithWhatTheEditWasBuiltFrom) {
  Evidence ev;
  int64_t i = ev.Begin("n", ConnectMode::kManual, {});
  ipc::StatusResult status;
  status.attempt_id = "attempt-1";
  status.attempt = ipc::TunnelAttemptEvidence{};
  status.attempt->state = "failed";
  status.attempt->failure_reason = "cleanup_failed";
  status.attempt->cleanup_trigger = "stop";
  status.attempt->phase_ms = {{"dial", 12}};
  FakeProbe probe{false, {{"a", "b"}}};
  ev.Update(i, [&](Evidence::Record& r) {
    RecordServiceAttempt(r, status);
    r.Probe = probe;
  });
  status.attempt->phase_ms["dial"] = 999;
  probe.rounds[0].push_back("c");
  auto got = ev.Get(i);
  ASSERT_TRUE(got && got->ServiceAttempt && got->Probe);
  EXPECT_EQ(got->ServiceAttempt->phase_ms.at("dial"), 12);
  EXPECT_EQ(got->Probe->rounds[0].size(), 2u);
  EXPECT_EQ(got->AttemptID, "attempt-1");
  EXPECT_EQ(got->TerminalState.Text(), "failed");
  EXPECT_EQ(got->FailureReason.Text(), "cleanup_failed");
  EXPECT_EQ(got->CleanupTrigger, "stop");
  // A clone is as independent of its source as the stored record is.
  Evidence::Record clone = CloneConnectionAttemptRecord(*got);
  clone.ServiceAttempt->phase_ms["dial"] = 1;
  clone.Probe->rounds[0].clear();
  EXPECT_EQ(got->ServiceAttempt->phase_ms.at("dial"), 12);
  EXPECT_EQ(got->Probe->rounds[0].size(), 2u);
  EXPECT_EQ(ev.Get(i)->ServiceAttempt->phase_ms.at("dial"), 12);

  // A later status without an identifier or reason keeps the ones known.
  ipc::StatusResult later;
  later.attempt = ipc::TunnelAttemptEvidence{};
  later.attempt->state = "stopped";
  ev.Update(i, [&](Evidence::Record& r) { RecordServiceAttempt(r, later); });
  got = ev.Get(i);
  EXPECT_EQ(got->AttemptID, "attempt-1");
  EXPECT_EQ(got->FailureReason.Text(), "cleanup_failed");
  EXPECT_EQ(got->TerminalState.Text(), "stopped");
}

TEST(AttemptEvidence, OldRecordsAreDroppedWhileNewIndexesStayValid) {
  Evidence ev;
  int64_t last = -1;
  for (int k = 0; k < 200; ++k) last = ev.Begin("n" + std::to_string(k), ConnectMode::kManual, {});
  EXPECT_EQ(last, 199);
  EXPECT_EQ(ev.Size(), 200);
  EXPECT_FALSE(ev.Get(0));
  ev.Update(0, [](Evidence::Record& r) { r.AttemptID = "lost"; });
  ASSERT_TRUE(ev.Get(199));
  EXPECT_EQ(ev.Get(199)->NodeID, "n199");
  EXPECT_EQ(ev.Get(200 - static_cast<int64_t>(Evidence::kKeep))->NodeID,
            "n" + std::to_string(200 - Evidence::kKeep));
}

TEST(StartResult, TextsAndTheErrorsTheyComeFrom) {
  EXPECT_EQ(StartResultText(StartResultOf({})), "ack");
  EXPECT_EQ(StartResultText(StartResultOf(base::Wrap(base::ErrDeadlineExceeded, "ipc: "))), "ipc_timeout");
  EXPECT_EQ(StartResultText(StartResultOf(base::ErrCanceled)), "ipc_timeout");
  EXPECT_EQ(StartResultText(StartResultOf(base::Error::New("busy: tunnel busy"))), "ipc_error");
  EXPECT_EQ(StartResultText(StartResult::kNone), "");
}

}  // namespace
}  // namespace tavro::desktop
