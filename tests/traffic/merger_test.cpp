/*
 * Exercises the rules that decide which traffic state is kept, when an upgrade prompt may be
 * shown, and when a connection is refused. A merger holds one state and a set of prompt records:
 * Apply weighs an incoming state against the held one, and SetAccount both drops that state on a
 * change of account and selects which prompt record is read and written. The prompt tests give the
 * merger a path in a temporary folder, then inspect the JSON on disk and load it again through a
 * second merger. ConnectionGate takes a state directly, so its table needs no merger.
 */
#include "traffic/merger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "test_support/temp_dir.h"

namespace tavro::traffic {
namespace {

using apirecords::NetworkAccess;
using apirecords::TrafficState;

// State 7 carries TrafficUsed 700, so two states of the same version differ only in their access.
// Without a mode NetworkAccess stays unset, which is not the same as an access whose Mode is
// blank.
TrafficState state(int64_t version, std::optional<std::string> mode = std::nullopt) {
  TrafficState s;
  s.StateVersion = version;
  s.TrafficUsed = version * 100;  // tells the copies apart
  if (mode) {
    NetworkAccess a;
    a.Mode = *mode;
    s.NetworkAccess = a;
  }
  return s;
}

// Version 0 means unversioned and skips the comparison in either direction; otherwise only a lower
// version is refused, as with 5 against 7. Access is carried over only between equal versions when
// the incoming state has none: "full" at 3 survives another 3 but not a 4.
TEST(TrafficMerge, ByStateVersion) {
  struct Case {
    const char* name;
    std::optional<TrafficState> current;
    std::optional<TrafficState> incoming;
    // With nothing incoming this tells whether a state is held, not whether it changed: true when
    // 7 is held, false when there is none.
    bool taken;
    int64_t resultVersion;
    std::optional<std::string> resultMode;  // the network access mode of the result
  } cases[] = {
      {"first state", std::nullopt, state(5), true, 5, std::nullopt},
      {"older refused", state(7, "full"), state(5), false, 7, "full"},
      {"same version replaces", state(7), state(7, "shared_only"), true, 7, "shared_only"},
      {"newer taken", state(7), state(9), true, 9, std::nullopt},
      {"unversioned always taken", state(7), state(0), true, 0, std::nullopt},
      {"anything over unversioned", state(0), state(3), true, 3, std::nullopt},
      {"same version keeps access", state(3, "full"), state(3), true, 3, "full"},
      {"unversioned pair keeps access", state(0, "full"), state(0), true, 0, "full"},
      {"newer version drops access", state(3, "full"), state(4), true, 4, std::nullopt},
      {"own access wins", state(3, "full"), state(3, "denied"), true, 3, "denied"},
      {"nothing given", state(7, "full"), std::nullopt, true, 7, "full"},
      {"nothing given, no state", std::nullopt, std::nullopt, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new merger for each case keeps the version held by one row from deciding the next.
    TrafficStateMerger m("");
    if (c.current) {
      ASSERT_TRUE(m.Apply(c.current).taken);
    }
    auto [got, taken] = m.Apply(c.incoming);
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_EQ(got.StateVersion, c.resultVersion) << c.name;
    EXPECT_EQ(got.NetworkAccess.has_value(), c.resultMode.has_value()) << c.name;
    // Presence was compared above without stopping the test, so both optionals are checked again
    // before they are dereferenced.
    if (got.NetworkAccess && c.resultMode) {
      EXPECT_EQ(got.NetworkAccess->Mode, *c.resultMode) << c.name;
    }
    // What Apply answers is what Current holds.
    auto [cur, has] = m.Current();
    // A refused state still leaves the earlier one in place, so either input is enough for one to
    // be present.
    EXPECT_EQ(has, c.current.has_value() || c.incoming.has_value()) << c.name;
    EXPECT_EQ(cur.TrafficUsed, got.TrafficUsed) << c.name;
  }
}

TEST(TrafficMerge, AccountSwitchDropsState) {
  TrafficStateMerger m("");
  EXPECT_TRUE(m.SetAccount("u-1"));
  m.Apply(state(4));
  // The id is trimmed before it is compared, so this is still "u-1": the answer is false and the
  // held state stays.
  EXPECT_FALSE(m.SetAccount("  u-1 \t"));
  EXPECT_TRUE(m.Current().present);
  EXPECT_TRUE(m.SetAccount("u-2"));
  EXPECT_FALSE(m.Current().present);
  // After a switch an older version is taken again: there is nothing to compare.
  EXPECT_TRUE(m.Apply(state(1)).taken);
}

// A true answer also records the version, so asking is not free of effects. Only a version above
// the recorded one is granted: after 5, both 5 and 4 are refused and 6 is granted.
TEST(TrafficPrompt, OncePerAccountAndVersion) {
  test::TempDir dir;
  const std::string path = dir.File("data/traffic-prompts.json");
  TrafficStateMerger m(path);

  // Without an account the record is kept under "_anonymous".
  EXPECT_TRUE(m.ShouldPromptUpgrade(3));
  EXPECT_FALSE(m.ShouldPromptUpgrade(3));
  EXPECT_FALSE(m.ShouldPromptUpgrade(0));
  EXPECT_FALSE(m.ShouldPromptUpgrade(-1));

  m.SetAccount("u-1");
  // The 3 recorded without an account does not carry over to a named one.
  EXPECT_EQ(m.PromptedVersion(), 0);
  EXPECT_TRUE(m.ShouldPromptUpgrade(5));
  EXPECT_FALSE(m.ShouldPromptUpgrade(5));
  EXPECT_FALSE(m.ShouldPromptUpgrade(4));
  EXPECT_TRUE(m.ShouldPromptUpgrade(6));
  EXPECT_EQ(m.PromptedVersion(), 6);

  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  // The file holds one number for each account, the last version granted, not a list of all of
  // them.
  EXPECT_EQ(*text, R"({"_anonymous":3,"u-1":6})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The listing also shows that no temporary file stays behind after the writes.
  EXPECT_EQ(test::ListDir(dir.File("data")), std::vector<std::string>{"traffic-prompts.json"});

  // The records survive a restart.
  TrafficStateMerger restarted(path);
  restarted.SetAccount("u-1");
  EXPECT_EQ(restarted.PromptedVersion(), 6);
  EXPECT_FALSE(restarted.ShouldPromptUpgrade(6));

  // Sign-out forgets the account's record, never the anonymous one.
  restarted.Reset();
  // Reset also leaves the account, so the version read here is the anonymous 3.
  EXPECT_EQ(restarted.PromptedVersion(), 3);
  restarted.SetAccount("u-1");
  // 5 is below the 6 recorded earlier, so it can be granted only because that record is gone.
  EXPECT_TRUE(restarted.ShouldPromptUpgrade(5));
  EXPECT_EQ(*base::ReadFile(path), R"({"_anonymous":3,"u-1":5})");
}

// Content that cannot be used reads as version 0 and raises no error. The fraction 2.5 is dropped
// whole, not cut to 2.
TEST(TrafficPrompt, DamagedFileGivesNoRecords) {
  struct Case {
    const char* name;
    const char* content;
    int64_t want;  // recorded version of "u-1"
  } cases[] = {
      {"null", "null", 0},         {"not JSON", "{\"u-1\":", 0},
      {"array", "[1,2]", 0},       {"fraction", "{\"u-1\":2.5}", 0},
      {"valid", "{\"u-1\":4}", 4},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ASSERT_FALSE(base::WriteFileAtomic(dir.File("traffic-prompts.json"), c.content));
    TrafficStateMerger m(dir.File("traffic-prompts.json"));
    m.SetAccount("u-1");
    EXPECT_EQ(m.PromptedVersion(), c.want) << c.name;
  }
}

TEST(TrafficPrompt, UnwritableFolderKeepsMemoryRecords) {
  test::TempDir dir;
  // A regular file stands where the folder would have to be, so creating it fails whatever rights
  // the test runs with.
  ASSERT_FALSE(base::WriteFileAtomic(dir.File("blocker"), "x"));
  TrafficStateMerger m(dir.File("blocker/traffic-prompts.json"));
  EXPECT_TRUE(m.ShouldPromptUpgrade(2));
  EXPECT_FALSE(m.ShouldPromptUpgrade(2));
}

// With enforcement on, an explicit Allowed of false refuses even an unlimited state that is not
// exhausted. Without that flag only exhausted states are refused, and there the "full" mode, or no
// access on an unlimited plan, lets the connection through.
TEST(TrafficGate, RefusesUsedUpAllowance) {
  auto st = [](bool unlimited, bool exhausted, std::optional<NetworkAccess> access) {
    TrafficState s;
    s.IsUnlimited = unlimited;
    s.IsExhausted = exhausted;
    s.NetworkAccess = access;
    return s;
  };
  auto access = [](std::optional<bool> allowed, std::string mode) {
    NetworkAccess a;
    a.Allowed = allowed;
    a.Mode = std::move(mode);
    return a;
  };
  struct Case {
    const char* name;
    bool enforce;
    TrafficState state;
    bool refused;
  } cases[] = {
      {"not enforced", false, st(false, true, std::nullopt), false},
      {"not enforced, denied", false, st(false, true, access(false, "denied")), false},
      {"unlimited exhausted, no access", true, st(true, true, std::nullopt), false},
      {"limited exhausted, no access", true, st(false, true, std::nullopt), true},
      {"exhausted, full", true, st(false, true, access(std::nullopt, "full")), false},
      {"exhausted, blank mode", true, st(false, true, access(std::nullopt, "  ")), true},
      {"exhausted, DENIED", true, st(false, true, access(std::nullopt, "DENIED")), true},
      {"exhausted, padded denied", true, st(false, true, access(std::nullopt, " denied ")), true},
      {"allowed false, not exhausted", true, st(true, false, access(false, "full")), true},
      {"allowed true, not exhausted", true, st(false, false, access(true, "denied")), false},
      {"not exhausted, no access", true, st(false, false, std::nullopt), false},
  };
  for (const auto& c : cases) {
    base::Error err = ConnectionGate(c.enforce, c.state);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.name;
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrTrafficExhausted)) << c.name;
      EXPECT_EQ(err.Text(), "traffic allowance exhausted");
    }
  }
}

}  // namespace
}  // namespace tavro::traffic
