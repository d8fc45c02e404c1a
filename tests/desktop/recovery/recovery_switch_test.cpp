// The recovery switch against recording hooks: what the daemon is told, how
// the old connection is reported, which reconnect runs, and where the ladder
// goes when nothing could be connected.
#include "desktop/recovery/recovery_switch.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app_error.h"

namespace tavro::desktop {
namespace {

// The hooks wired up by make() answer from these fields and write what they were asked into log
// and ends, so a test sets the fields, calls make().Run() and then reads the records. mu guards
// what changes during a run: active, epoch, userDisconnected, log, ends and the two result lists.
// Plain settings such as keepOn and killSwitchOff are read without it, so they are set before Run
// starts. The hooks capture this, so the rig must stay in place and outlive the switch it made.
struct SwitchRig {
  std::mutex mu;
  RunLock runLock;
  std::optional<ActiveConnection> active;
  bool claim = true;
  bool keepOn = true;
  bool killSwitchOff = true;
  bool userDisconnected = false;
  uint64_t epoch = 1;
  OriginRefresh refresh{false, true, {}};
  bool nodeInList = true;
  std::vector<base::Error> reportResults;  // per reportDisconnect call; then no error
  std::vector<base::Error> settleResults;  // per settleDisconnect call; then no error
  // A node ID makes the reconnect hooks succeed on that node, an error makes them fail with it.
  // The pool, origin and manual paths all read this one value, so the outcome does not depend on
  // which of them runs.
  base::Result<std::string> reconnect = std::string("node-2");
  std::vector<std::string> log;  // what happened, in order
  std::vector<json::Value> ends;  // EndRecoverySwitch params
  std::vector<std::string> events;
  // Runs during the reconnect (a user stop, say).
  std::function<void()> duringReconnect;

  // The switch gets record and episodes as raw pointers. They stay owned here, so a test can still
  // read the count or the parked episode after the temporary switch is gone.
  std::unique_ptr<KeepConnected> record = std::make_unique<KeepConnected>(KeepConnectedOptions{});
  std::unique_ptr<AutoSwitchEpisodes> episodes;

  SwitchRig() {
    ActiveConnection c;
    c.NodeID = "node-1";
    c.ConnectionID = "conn-1";
    c.Category = "independent";
    active = c;
    AutoSwitchOptions a;
    a.settleDisconnect = [this](const base::Context&, const apirecords::DisconnectRequest&) { return settle(); };
    // The new connection carries no AutoPool, so the pool has to come back through the restorePool
    // hook, which the tests look for as "pool:pool-a". On failure active is left untouched.
    a.connectAutoPool = [this](const base::Context&, const std::string& pool) -> base::Error {
      note("connectAutoPool:" + pool);
      if (!reconnect) return reconnect.error();
      std::lock_guard l(mu);
      ActiveConnection n = *original();
      n.NodeID = *reconnect;
      n.ConnectionID = "conn-2";
      n.AutoPool.clear();
      active = n;
      return {};
    };
    a.recordStability = [this](const std::string& e, const std::optional<ActiveConnection>&, const json::Value&) {
      note("event:" + e);
    };
    a.supportLog = [this](const std::string& l) { note("log:" + l); };
    episodes = std::make_unique<AutoSwitchEpisodes>(std::move(a));
  }
  // Only the two IDs are filled in. Connections copied from this do not carry the "independent"
  // category that the constructor gives the opening connection.
  std::optional<ActiveConnection> original() {
    ActiveConnection c;
    c.NodeID = "node-1";
    c.ConnectionID = "conn-1";
    return c;
  }
  // Takes mu, which is not recursive, so a hook that already holds mu must push to log directly,
  // as settle() and the endSwitch hook do.
  void note(const std::string& s) {
    std::lock_guard l(mu);
    log.push_back(s);
  }
  // Both the switch and the episodes settle through here, so settleResults is one queue that
  // either of them may drain.
  base::Error settle() {
    std::lock_guard l(mu);
    log.push_back("settle");
    if (settleResults.empty()) return {};
    base::Error e = settleResults.front();
    settleResults.erase(settleResults.begin());
    return e;
  }
  // Matches a whole entry, while count() matches by prefix.
  bool has(const std::string& s) {
    std::lock_guard l(mu);
    return std::find(log.begin(), log.end(), s) != log.end();
  }
  int count(const std::string& prefix) {
    std::lock_guard l(mu);
    int n = 0;
    // rfind with start 0 can match only at position 0, which makes this a starts-with test:
    // "begin:" counts "begin:4:node-1" but no entry that opens with "ladderBegin:".
    for (const auto& x : log) n += x.rfind(prefix, 0) == 0;
    return n;
  }

  RecoverySwitch make() {
    RecoverySwitchOptions o;
    o.record = record.get();
    o.episodes = episodes.get();
    // This is a real RunLock, so a test can hold it to make the switch find it busy, or take it
    // afterwards to show that it was released.
    o.tryLockConnectRun = [this] { return runLock.TryLock(); };
    o.connectionEpoch = [this] {
      std::lock_guard l(mu);
      return epoch;
    };
    o.activeConnection = [this] {
      std::lock_guard l(mu);
      return active;
    };
    // Copying and clearing under one hold of mu means that only one caller can get the connection;
    // the next one gets an empty optional.
    o.takeActiveConnection = [this] {
      std::lock_guard l(mu);
      auto c = active;
      active.reset();
      return c;
    };
    o.keepConnectedEnabled = [this] { return keepOn; };
    o.userDisconnected = [this] {
      std::lock_guard l(mu);
      return userDisconnected;
    };
    o.beginConnectionRun = [](const base::Context& ctx, uint64_t) -> base::Result<ConnectionRun> {
      return ConnectionRun{ctx, nullptr};
    };
    o.teardownApplies = [this](const ActiveConnection&) { return killSwitchOff; };
    o.beginSwitch = [this](const base::Context&, uint64_t g, const std::string& node) -> base::Result<ipc::StatusResult> {
      note("begin:" + std::to_string(g) + ":" + node);
      ipc::StatusResult s;
      s.recovery_action_claimed = claim;
      return s;
    };
    o.endSwitch = [this](const base::Context&, uint64_t g, const std::string& node, const std::string& conn, bool ok) {
      std::lock_guard l(mu);
      json::Value p{{"recoveryGeneration", g}, {"nodeId", node}, {"success", ok}};
      // The key is left out when there is no connection, so the tests read it with a default of
      // "".
      if (!conn.empty()) p["connectionId"] = conn;
      ends.push_back(p);
      log.push_back("end");
    };
    o.stopTunnel = [this](const base::Context&) {
      note("stop");
      return base::Error();
    };
    o.refreshOrigin = [this](const base::Context&, const ActiveConnection&) { return refresh; };
    // The snapshot is empty, and neither poolAvailable nor findNode looks into it: the pool is
    // found by its name and the node by nodeInList.
    o.serverSnapshot = [](const base::Context&) -> base::Result<std::shared_ptr<const ServerSnapshot>> {
      return std::make_shared<const ServerSnapshot>();
    };
    o.poolAvailable = [](const ServerSnapshot&, const std::string& pool) { return pool == "pool-a"; };
    o.findNode = [this](const ServerSnapshot&, const std::string& node) -> std::optional<apirecords::GroupedServer> {
      if (!nodeInList) return std::nullopt;
      apirecords::GroupedServer g;
      g.ID = node;
      return g;
    };
    // An access_denied error answers both this hook and intentEndReason. A plain error such as
    // "probe failed" answers neither, and the ladder then goes on to S3.
    o.prohibited = [](const base::Error& e) { return HasAppErrorKind(e, "access_denied"); };
    o.intentEndReason = [](const base::Error& e) -> std::optional<std::string> {
      if (HasAppErrorKind(e, "access_denied")) return std::string("access_denied");
      return std::nullopt;
    };
    o.policyStop = [this](const base::Context&, DisconnectReason r) { note("policyStop:" + std::string(base::ToWire(r))); };
    o.rememberFailed = [this](const std::string& n) { note("failed:" + n); };
    o.disconnectRequest = [](const ActiveConnection& c, const std::string& reason) {
      apirecords::DisconnectRequest r;
      r.ConnectionID = c.ConnectionID;
      r.DisconnectReason = reason;
      r.DisconnectEventID = "ev-" + c.ConnectionID;
      return r;
    };
    o.reportDisconnect = [this](const base::Context&, const apirecords::DisconnectRequest& r) {
      std::lock_guard l(mu);
      log.push_back("report:" + r.ConnectionID + ":" + r.DisconnectReason);
      if (reportResults.empty()) return base::Error();
      base::Error e = reportResults.front();
      reportResults.erase(reportResults.begin());
      return e;
    };
    o.settleDisconnect = [this](const base::Context&, const apirecords::DisconnectRequest&) { return settle(); };
    o.restoreOriginConnection = [this](const base::Context&, uint64_t, const ActiveConnection& origin) {
      note("restore:" + origin.NodeID);
      std::lock_guard l(mu);
      ActiveConnection c = origin;
      // A third ID tells the restored connection from the old "conn-1" and from the "conn-2" of a
      // successful reconnect.
      c.ConnectionID = "conn-1b";
      active = c;
      return std::string("conn-1b");
    };
    auto connected = [this](const std::string& how) -> base::Result<std::string> {
      note(how);
      // Called before mu is taken, because a test's callback locks mu itself, and before reconnect
      // is read, so the callback acts while the attempt is still open.
      if (duringReconnect) duringReconnect();
      if (!reconnect) return base::Fail(reconnect.error());
      std::lock_guard l(mu);
      ActiveConnection n = *original();
      n.NodeID = *reconnect;
      n.ConnectionID = "conn-2";
      active = n;
      return *reconnect;
    };
    o.connectOrigin = [connected, this](const base::Context&, const ServerSnapshot&, const apirecords::GroupedServer&) {
      return connected("connectOrigin");
    };
    o.ladderManualStallSwitch = [connected](const base::Context&, uint64_t, const ServerSnapshot&, bool,
                                            const apirecords::GroupedServer&, const ActiveConnection&) {
      return connected("ladderManualStallSwitch");
    };
    o.restorePool = [this](const std::string& pool) { note("pool:" + pool); };
    o.ladderBegin = [this](LadderTrigger t, LadderLevel l, const ActiveConnection&) {
      note("ladderBegin:" + LadderText(t) + ":" + LadderText(l));
      // The fixed run ID explains the 9 in later entries such as "finish:9:superseded" and "s3:9".
      return uint64_t{9};
    };
    // A manual connection starts the ladder at S0, a pooled one at S2.
    o.ladderLevelForStall = [](const ActiveConnection& c) {
      return c.AutoPool.empty() ? LadderLevel::kS0 : LadderLevel::kS2;
    };
    o.ladderEndIntent = [this](const std::string& r) { note("endIntent:" + r); };
    o.ladderFinish = [this](uint64_t id, const std::string& exit) { note("finish:" + std::to_string(id) + ":" + exit); };
    o.ladderHandoffS3 = [this](uint64_t id, uint64_t, const ActiveConnection&) { note("s3:" + std::to_string(id)); };
    o.ladderManualSwitched = [this](const base::Context&, const std::string& from, const std::string& to) {
      note("manualSwitched:" + from + ">" + to);
    };
    o.activity = [this](const std::string& t, const std::string& v) { note("activity:" + t + ":" + v); };
    o.recordStability = [this](const std::string& e, const std::optional<ActiveConnection>&, const json::Value&) {
      note("event:" + e);
    };
    o.supportLog = [this](const std::string& l) { note("log:" + l); };
    return RecoverySwitch(std::move(o));
  }
  // Makes the opening connection a pooled one. It dereferences active unchecked, so it belongs
  // before Run, which may take the connection away.
  void pooled() {
    std::lock_guard l(mu);
    active->AutoPool = "pool-a";
  }
};

// The generation has to travel through the whole switch: 4 comes back in "begin:4:node-1" and as
// the record's finishedGeneration. The trigger comes back in "activity:stall:independent".
ipc::StatusResult reply(uint64_t g = 4) {
  ipc::StatusResult s;
  s.recovery_generation = g;
  s.recovery_trigger = "stall";
  s.recovery_switch_ready = true;
  return s;
}

// The network kind is what matters here. When both the report and the settlement fail with it the
// switch is parked, whereas plain errors send the ladder to S3.
base::Error offline() {
  AppError e = networkAppError("N1");
  return e.AsError();
}

TEST(RecoverySwitch, UnclaimedLeavesTheTunnelAloneAndTellsTheDaemonNothingMore) {
  SwitchRig rig;
  rig.claim = false;
  rig.pooled();
  // The claim is asked for before anything is torn down, so a refusal costs nothing: no stop, no
  // end for a claim that was not granted, and the old connection still in place.
  EXPECT_FALSE(rig.make().Run(false, reply()));
  EXPECT_TRUE(rig.has("begin:4:node-1"));
  EXPECT_FALSE(rig.has("stop"));
  EXPECT_TRUE(rig.ends.empty());
  EXPECT_TRUE(rig.active.has_value());
  // The connect-run lock went back.
  EXPECT_TRUE(rig.runLock.TryLock().has_value());
}

// In each row the switch gives up before it asks the daemon for a claim. The first two rows differ
// only in keepOn: a manual connection is not switched at the daemon's request in either, but the
// skip is recorded as an event only while keep-connected is on.
TEST(RecoverySwitch, NotMadeWhenItMayNotRun) {
  struct Case {
    const char* name;
    bool stallDriven;
    bool pooled;
    bool keepOn;
    bool killSwitchOff;
    bool lockBusy;
    bool skippedEvent;
  } cases[] = {
      {"daemon-requested manual, keep-connected on", false, false, true, true, false, true},
      {"daemon-requested manual, keep-connected off", false, false, false, true, false, false},
      {"kill switch on", true, false, true, false, false, false},
      {"connect-run lock busy", true, true, true, true, true, false},
  };
  for (const auto& c : cases) {
    SwitchRig rig;
    if (c.pooled) rig.pooled();
    rig.keepOn = c.keepOn;
    rig.killSwitchOff = c.killSwitchOff;
    // Declared after rig, so the guard is released before the lock it belongs to is destroyed at
    // the end of the pass.
    std::optional<RunLockGuard> held;
    if (c.lockBusy) held = rig.runLock.TryLock();
    EXPECT_FALSE(rig.make().Run(c.stallDriven, reply())) << c.name;
    EXPECT_EQ(rig.count("begin:"), 0) << c.name;
    EXPECT_EQ(rig.has("event:manual_switch_skipped"), c.skippedEvent) << c.name;
  }
}

// The rows cover the three ways to reconnect: a pooled connection whose origin changed goes back
// to that origin, one whose origin did not change goes through its pool, and a manual one uses the
// ladder's own switch. A failed reconnect still closes the claim, with success false and no
// connection ID, and hands the ladder to S3.
TEST(RecoverySwitch, EndRecoverySwitchOncePerClaimWithSuccessAndConnectionID) {
  struct Case {
    const char* name;
    bool stallDriven;
    bool pooled;
    bool changed;
    bool fails;
    const char* reconnect;  // the hook that reconnected
    bool success;
    const char* connectionId;  // "" when none is reported
    const char* ladder;        // the ladder's last word
  } cases[] = {
      {"pooled, origin changed", false, true, true, false, "connectOrigin", true, "conn-2", ""},
      {"pooled, origin unchanged", false, true, false, false, "connectAutoPool:pool-a", true, "conn-2", ""},
      {"manual, stall-driven", true, false, false, false, "ladderManualStallSwitch", true, "conn-2",
       "manualSwitched:node-1>node-2"},
      {"manual, reconnect fails", true, false, false, true, "ladderManualStallSwitch", false, "", "s3:9"},
      {"pooled, reconnect fails", false, true, false, true, "connectAutoPool:pool-a", false, "", "s3:9"},
  };
  for (const auto& c : cases) {
    SwitchRig rig;
    if (c.pooled) rig.pooled();
    rig.refresh.changed = c.changed;
    if (c.fails) rig.reconnect = base::Fail(base::Error::New("probe failed"));
    // Run returns true for the failing rows too: the result says that the switch was claimed and
    // carried through, not that it connected.
    EXPECT_TRUE(rig.make().Run(c.stallDriven, reply())) << c.name;
    // ASSERT rather than EXPECT, because the lines below index ends[0].
    ASSERT_EQ(rig.ends.size(), 1u) << c.name;
    EXPECT_EQ(rig.ends[0]["success"], c.success) << c.name;
    EXPECT_EQ(rig.ends[0]["nodeId"], "node-1") << c.name;
    EXPECT_EQ(rig.ends[0].value("connectionId", ""), c.connectionId) << c.name;
    EXPECT_TRUE(rig.has(c.reconnect)) << c.name;
    EXPECT_TRUE(rig.has("report:conn-1:auto_switch")) << c.name;
    EXPECT_EQ(rig.count("report:"), 1) << c.name;  // the old connection, once
    if (*c.ladder) {
      EXPECT_TRUE(rig.has(c.ladder)) << c.name;
    }
    if (c.success) {
      EXPECT_EQ(rig.record->Current().count, 1) << c.name;
      EXPECT_EQ(rig.record->Current().finishedGeneration, 4u) << c.name;
      EXPECT_TRUE(rig.has("activity:stall:independent")) << c.name;
      EXPECT_EQ(rig.count("s3:"), 0) << c.name;
    } else {
      EXPECT_TRUE(rig.has("log:keep_connected switch failed: probe failed")) << c.name;
    }
    EXPECT_EQ(rig.has("pool:pool-a"), c.pooled && c.success) << c.name;
    // A daemon-requested switch whose origin did not change remembers it.
    EXPECT_EQ(rig.has("failed:node-1"), !c.stallDriven && !c.changed) << c.name;
  }
}

TEST(RecoverySwitch, PooledChangedOriginGoneFromTheList) {
  SwitchRig rig;
  rig.pooled();
  rig.refresh.changed = true;
  // A changed origin is looked up again in the server list. When findNode has nothing to return,
  // the switch fails like any other reconnect and still ends its claim.
  rig.nodeInList = false;
  EXPECT_TRUE(rig.make().Run(false, reply()));
  EXPECT_TRUE(rig.has("log:keep_connected switch failed: original node missing from auto-select snapshot"));
  ASSERT_EQ(rig.ends.size(), 1u);
  EXPECT_EQ(rig.ends[0]["success"], false);
}

TEST(RecoverySwitch, UnconfirmedDisconnectGivesNoNewConnection) {
  SwitchRig rig;
  rig.pooled();
  // The report fails and then the settlement does, so nothing has confirmed that conn-1 is over
  // and no pool connection is tried. The log line carries the settlement's error, not the report's
  // "503".
  rig.reportResults = {base::Error::New("503")};
  rig.settleResults = {base::Error::New("context deadline exceeded")};
  EXPECT_TRUE(rig.make().Run(false, reply()));
  EXPECT_FALSE(rig.has("connectAutoPool:pool-a"));
  EXPECT_TRUE(rig.has("log:auto_switch disconnect unconfirmed: context deadline exceeded"));
  ASSERT_EQ(rig.ends.size(), 1u);
  EXPECT_EQ(rig.ends[0]["success"], false);
  EXPECT_TRUE(rig.has("s3:9"));
}

TEST(RecoverySwitch, NetworkAwayParksTheSwitchAndTheResumeFinishesItOnce) {
  SwitchRig rig;
  rig.pooled();
  // Same course as with the plain errors above, but with the network kind in both places. The
  // episode stays pending and the ladder run is closed as superseded instead of going to S3.
  rig.reportResults = {offline()};
  rig.settleResults = {offline()};
  EXPECT_TRUE(rig.make().Run(false, reply()));
  EXPECT_TRUE(rig.has("finish:9:superseded"));
  EXPECT_TRUE(rig.has("log:auto_switch waiting for network"));
  EXPECT_EQ(rig.count("s3:"), 0);
  EXPECT_TRUE(rig.episodes->Pending());
  // The origin's connection is reported again so the service keeps it.
  EXPECT_TRUE(rig.has("restore:node-1"));
  ASSERT_EQ(rig.ends.size(), 1u);
  // The claim ends with the restored connection's ID although success is false, so a connection ID
  // here does not by itself mean that the switch worked.
  EXPECT_EQ(rig.ends[0]["connectionId"], "conn-1b");
  EXPECT_EQ(rig.ends[0]["success"], false);

  // The network is back: the resumption finishes the episode, once.
  EXPECT_FALSE(rig.episodes->Run(base::Background(), "pool-a"));
  // The first Finish closes the pending episode and the second finds none, so it returns false.
  // Both recordStability hooks write to the same log, so the count of one recovered event covers
  // the episodes and the switch together.
  EXPECT_TRUE(rig.episodes->Finish(base::Error()));
  EXPECT_FALSE(rig.episodes->Finish(base::Error()));
  EXPECT_FALSE(rig.episodes->Pending());
  EXPECT_EQ(rig.count("event:connection_recovered"), 1);
}

TEST(RecoverySwitch, UserStopDuringTheSwitchIsSupersededWithoutRetryLoop) {
  SwitchRig rig;
  rig.reconnect = base::Fail(cancelledAppError().AsError());
  // Plays a user stop that lands in the middle of the reconnect: the flag is set and the epoch
  // moves on before the hook returns its cancelled error. The ladder run then ends as superseded
  // and is not handed to S3.
  rig.duringReconnect = [&] {
    std::lock_guard l(rig.mu);
    rig.userDisconnected = true;
    ++rig.epoch;
  };
  EXPECT_TRUE(rig.make().Run(true, reply()));
  EXPECT_TRUE(rig.has("finish:9:superseded"));
  EXPECT_EQ(rig.count("s3:"), 0);
  ASSERT_EQ(rig.ends.size(), 1u);
  EXPECT_EQ(rig.ends[0]["success"], false);
}

TEST(RecoverySwitch, ProhibitedAccessStopsByPolicy) {
  SwitchRig rig;
  AppError denied;
  denied.Kind = "access_denied";
  rig.reconnect = base::Fail(denied.AsError());
  EXPECT_TRUE(rig.make().Run(true, reply()));
  // The reason given to the ladder comes from intentEndReason, while the policy stop itself is
  // made with the general reason "other".
  EXPECT_TRUE(rig.has("endIntent:access_denied"));
  EXPECT_TRUE(rig.has("policyStop:other"));
}

// The ten values all differ, so a dropped or swapped field would change the string. The order is
// fixed and the port is written in decimal.
TEST(RecoverySwitch, EndpointFingerprintJoinsTheTenValues) {
  apirecords::ServerInfo s;
  s.Host = "h.example";
  s.Port = 443;
  s.Protocol = "vless";
  s.Config.UUID = "u";
  s.Config.Flow = "xtls-rprx-vision";
  s.Config.Security = "reality";
  s.Config.SNI = "sni";
  s.Config.PublicKey = "pk";
  s.Config.ShortID = "sid";
  s.Config.Fingerprint = "chrome";
  EXPECT_EQ(EndpointFingerprint(s), "h.example|443|vless|u|xtls-rprx-vision|reality|sni|pk|sid|chrome");
}

}  // namespace
}  // namespace tavro::desktop
