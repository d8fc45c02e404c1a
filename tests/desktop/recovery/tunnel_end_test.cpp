// The settlements of a tunnel that ended without the user, each against
// recording hooks: what is reported, what the ladder is told, and that two
// paths racing for one connection report it once.
#include "desktop/recovery/tunnel_end.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::desktop {
namespace {

// Each hook either answers from these fields or notes its call in one of the lists, so a test can
// compare exact sequences. make() captures this, so the rig must outlive the TunnelEnd and must
// not move. mu guards active and the lists, since the racing test calls the hooks from three
// threads at once.
struct EndRig {
  std::mutex mu;
  std::optional<ActiveConnection> active;
  std::vector<std::string> ladder;       // "begin:trigger:level:node", "end:reason", "s3:id:epoch"
  std::vector<std::string> disconnects;  // "trigger|reason"
  std::vector<apirecords::DisconnectRequest> reports;
  std::vector<std::string> stability;
  std::optional<LadderLevel> ladderLevel;
  bool killSwitch = false;
  bool intentHeld = true;
  bool trafficExceeded = false;
  int stops = 0;

  EndRig() {
    ActiveConnection c;
    c.NodeID = "node-1";
    c.ConnectionID = "conn-1";
    c.StartedAt = base::Time::FromUnix(1767225000);
    active = c;
  }

  TunnelEnd make() {
    TunnelEndOptions o;
    o.activeConnection = [this] {
      std::lock_guard l(mu);
      return active;
    };
    // Takes the connection out in one step under mu. Whichever settlement gets it does the
    // reporting, and a later one finds nothing; the once-only tests rest on this.
    o.takeActiveConnection = [this] {
      std::lock_guard l(mu);
      auto c = active;
      active.reset();
      return c;
    };
    o.statusMatchesAttempt = [](const ipc::StatusResult& s) { return s.attempt_id == "attempt-1"; };
    o.ladderLevel = [this] { return ladderLevel; };
    o.ladderIntentHeld = [this] { return intentHeld; };
    o.ladderEndIntent = [this](const std::string& r) { note(ladder, "end:" + r); };
    o.ladderBegin = [this](LadderTrigger t, LadderLevel l, const ActiveConnection& c) {
      note(ladder, "begin:" + LadderText(t) + ":" + LadderText(l) + ":" + c.NodeID);
      // Run ID 7 and the epoch 3 returned below make up the "s3:7:3" that the tests expect.
      return uint64_t{7};
    };
    o.ladderHandoffS3 = [this](uint64_t id, uint64_t epoch, const ActiveConnection&) {
      note(ladder, "s3:" + std::to_string(id) + ":" + std::to_string(epoch));
    };
    o.connectionEpoch = [] { return uint64_t{3}; };
    o.userDisconnected = [] { return false; };
    o.killSwitchOnOrUnknown = [this] { return killSwitch; };
    o.setTrafficExceeded = [this] { trafficExceeded = true; };
    o.stopTunnel = [this](const base::Context&, const std::string& reason) -> base::Result<ipc::StopTunnelResult> {
      EXPECT_EQ(reason, "policy");
      std::lock_guard l(mu);
      ++stops;
      ipc::StopTunnelResult r;
      // Sent comes first and received second. The two values differ, so a report that mixed them
      // up would show.
      r.stats = ipc::TrafficStats{100, 2000};
      return r;
    };
    o.disconnectRequest = [](const ActiveConnection& c, uint64_t sent, uint64_t recv, const std::string& reason) {
      apirecords::DisconnectRequest r;
      r.ConnectionID = c.ConnectionID;
      r.BytesSent = static_cast<int64_t>(sent);
      r.BytesRecv = static_cast<int64_t>(recv);
      r.DisconnectReason = reason;
      return r;
    };
    // Queued, direct and settling reports all land in the one list, so its size counts the reports
    // for a connection whichever route they took.
    auto send = [this](const apirecords::DisconnectRequest& r) {
      std::lock_guard l(mu);
      reports.push_back(r);
    };
    o.queueDisconnectAsync = send;
    o.reportDisconnectWithQueue = [send](const base::Context&, const apirecords::DisconnectRequest& r) {
      send(r);
      return base::Error();
    };
    o.settleConnection = [send](const base::Context&, const apirecords::DisconnectRequest& r) { send(r); };
    o.recordDisconnect = [this](const ActiveConnection&, const std::string& t, const std::string& r) {
      note(disconnects, t + "|" + r);
    };
    o.recordStability = [this](const std::string& e, const std::optional<ActiveConnection>&, const json::Value&) {
      note(stability, e);
    };
    return TunnelEnd(std::move(o));
  }
  void note(std::vector<std::string>& list, const std::string& v) {
    std::lock_guard l(mu);
    list.push_back(v);
  }
};

ipc::StatusResult failedReply() {
  ipc::StatusResult s;
  s.status = ipc::Status::kFailed;
  s.recovery_generation = 2;
  s.recovery_result = "failed";
  s.recovery_node_id = "node-1";
  s.attempt_id = "attempt-1";
  return s;
}

// Carries no attempt ID, so statusMatchesAttempt does not hold for it; the cause of the teardown
// is given by the diagnostic entry.
ipc::StatusResult teardownReply() {
  ipc::StatusResult s;
  s.status = ipc::Status::kDisconnected;
  s.recovery_result = "cancelled";
  s.recovery_diagnostics.push_back(ipc::RecoveryDiagnostic{"", "node-1", "system", "system", 0, "cancelled"});
  return s;
}

// An exhausted recovery starts a ladder run and hands it to S3 only if the kill switch is off and
// the intent is held; otherwise the intent ends. In both cases the connection is reported as
// stalled. A ladder already at S3 or a reply about another node leaves everything alone, while one
// at S2 is begun anew from S0.
TEST(TunnelEnd, ExhaustedRecovery) {
  struct Case {
    const char* name;
    bool killSwitch;
    bool intentHeld;
    std::optional<LadderLevel> level;
    std::string node;  // of the reply
    std::vector<std::string> ladder;
    size_t reports;
  } cases[] = {
      {"kill switch off", false, true, std::nullopt, "node-1",
       {"begin:service_exhausted:S0:node-1", "s3:7:3"}, 1},
      {"kill switch on", true, true, std::nullopt, "node-1", {"end:recovery_exhausted"}, 1},
      {"no intent", false, false, std::nullopt, "node-1", {"end:recovery_exhausted"}, 1},
      {"ladder at S3", false, true, LadderLevel::kS3, "node-1", {}, 0},
      {"ladder below S3", false, true, LadderLevel::kS2, "node-1", {"begin:service_exhausted:S0:node-1", "s3:7:3"}, 1},
      {"reply of another node", false, true, std::nullopt, "node-2", {}, 0},
  };
  for (const auto& c : cases) {
    EndRig rig;
    rig.killSwitch = c.killSwitch;
    rig.intentHeld = c.intentHeld;
    rig.ladderLevel = c.level;
    ipc::StatusResult s = failedReply();
    s.recovery_node_id = c.node;
    rig.make().FinishExhausted(s);
    // The whole list is compared, so the order counts as well: the run has to begin before it is
    // handed over.
    EXPECT_EQ(rig.ladder, c.ladder) << c.name;
    ASSERT_EQ(rig.reports.size(), c.reports) << c.name;
    // The rows without a report have no disconnect to look at, so they are judged by the ladder
    // and the report count alone.
    if (c.reports) {
      EXPECT_EQ(rig.reports[0].DisconnectReason, "stalled") << c.name;
      EXPECT_EQ(rig.disconnects, std::vector<std::string>{"recovery-exhausted|stalled"}) << c.name;
      EXPECT_EQ(rig.stability, std::vector<std::string>{"connection_recovery_failed"}) << c.name;
      EXPECT_FALSE(rig.active) << c.name;
    }
  }
}

TEST(TunnelEnd, SystemTeardownEndsTheIntentAndReportsOnce) {
  EndRig rig;
  TunnelEnd end = rig.make();
  end.FinishTeardown(teardownReply());
  // The same reply comes twice. The first call took the connection, so the second one must add
  // nothing to the ladder, the disconnects or the reports.
  end.FinishTeardown(teardownReply());
  EXPECT_EQ(rig.ladder, std::vector<std::string>{"end:system_revoked"});
  EXPECT_EQ(rig.disconnects, std::vector<std::string>{"service-teardown:system_disconnect|system_revoked"});
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0].DisconnectReason, "system_revoked");
}

TEST(TunnelEnd, PolicyStopSetsTheTrafficFlagAndQueuesTheReportWithTheStopsCounters) {
  EndRig rig;
  // The quota reason is what sets the traffic flag; the kOther stop below leaves it unset. The
  // byte counts in the report are the 100 and 2000 returned by the stop, so the tunnel has to be
  // stopped before the report is built.
  rig.make().PolicyStop(base::Background(), DisconnectReason::kQuotaExceeded);
  EXPECT_TRUE(rig.trafficExceeded);
  EXPECT_EQ(rig.stops, 1);
  EXPECT_EQ(rig.ladder, std::vector<std::string>{"end:quota_exceeded"});
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0].DisconnectReason, "quota_exceeded");
  EXPECT_EQ(rig.reports[0].BytesSent, 100);
  EXPECT_EQ(rig.reports[0].BytesRecv, 2000);
  EXPECT_EQ(rig.disconnects, std::vector<std::string>{"policy|quota_exceeded"});

  // A recorded end reason wins over the policy's.
  EndRig recorded;
  // Set on the connection itself, as if the reason had been learned before the stop. It replaces
  // "other" in the report.
  recorded.active->EndReason = "session_expired";
  recorded.make().PolicyStop(base::Background(), DisconnectReason::kOther);
  ASSERT_EQ(recorded.reports.size(), 1u);
  EXPECT_EQ(recorded.reports[0].DisconnectReason, "session_expired");
  EXPECT_FALSE(recorded.trafficExceeded);
}

// The three settlements compete for one connection, and any of them may win. The reason therefore
// varies from round to round, and only the number of reports and disconnects is checked. Fifty
// rounds with a new rig each give different interleavings a chance.
TEST(TunnelEnd, SettlementsRacingForOneConnectionReportItOnce) {
  for (int round = 0; round < 50; ++round) {
    EndRig rig;
    TunnelEnd end = rig.make();
    std::atomic<int> ready{0};
    // A starting gate: each thread adds itself and spins until all three have arrived. Without it
    // the first could be finished before the last had even started.
    auto together = [&] {
      ready.fetch_add(1);
      while (ready.load() < 3) std::this_thread::yield();
    };
    std::thread a([&] {
      together();
      end.FinishTeardown(teardownReply());
    });
    std::thread b([&] {
      together();
      end.SettleOrphaned(base::Background(), teardownReply());
    });
    std::thread c([&] {
      together();
      end.PolicyStop(base::Background(), DisconnectReason::kOther);
    });
    // All three are joined before the assertions, because a failed ASSERT returns from the test
    // and destroying a thread that is still joinable ends the process. After the joins the lists
    // can be read without mu.
    a.join();
    b.join();
    c.join();
    ASSERT_EQ(rig.reports.size(), 1u) << "round " << round;
    ASSERT_EQ(rig.disconnects.size(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace tavro::desktop
