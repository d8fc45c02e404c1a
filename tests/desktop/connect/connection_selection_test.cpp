// The connection selection alone: the mode file in a temporary folder, the
// manual failures and the auto-select prompt on a fake clock.
#include "desktop/connect/connection_selection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "desktop/app_error.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// Builds the published answer that the selection checks node IDs against. Only free-1 carries a
// display record, and its category "free_shared" is what marks it as a free shared node; ind-1 has
// none and counts as an ordinary node. The plan's pool, "independent", comes back as the last part
// of the prompt's activity lines.
std::shared_ptr<const ServerSnapshot> Snapshot() {
  auto snap = std::make_shared<ServerSnapshot>();
  apirecords::GroupedServer ind;
  ind.ID = "ind-1";
  apirecords::GroupedServer shared;
  shared.ID = "free-1";
  shared.Display = apirecords::ServerDisplay{.SchemaVersion = 1, .Category = "free_shared"};
  snap->response.Servers = {ind, shared};
  apirecords::AutoSelectPlan plan;
  plan.SchemaVersion = 1;
  plan.Pool = "independent";
  plan.Candidates.push_back(apirecords::AutoSelectCandidate{.NodeID = "ind-1"});
  plan.TotalBudgetMs = 30000;
  plan.SoftNoticeMs = 8000;
  plan.PerAttemptTimeoutMs = 12000;
  plan.ParallelProbe.Count = 2;
  plan.ParallelProbe.TimeoutMs = 1500;
  snap->response.AutoSelect = plan;
  return snap;
}

// Goes through AppError so that the kind survives inside a plain base::Error. The kind decides
// whether ManualResult counts the failure: "probe_failed" counts, "node_not_found" does not.
base::Error Failure(const std::string& kind) {
  AppError e;
  e.Kind = kind;
  return e.AsError();
}

class ConnectionSelectionTest : public ::testing::Test {
 protected:
  // Each call gives a new selection over the same folder, clock and records, so it stands for the
  // next run of the client: what it knows of earlier choices comes from the mode file. The
  // callbacks capture this, so a selection must not outlive the fixture.
  std::unique_ptr<ConnectionSelection> Make() {
    return std::make_unique<ConnectionSelection>(ConnectionSelectionOptions{
        .clock = &clock_,
        .dataDir = dir_.path(),
        .autoSelectEnabled = [] { return true; },
        .published = [this] { return snap_; },
        .showPrompt =
            [this](bool shown) {
              std::lock_guard lock(mu_);
              prompt_ = shown;
            },
        .activity =
            [this](const std::string& event, const std::string& trigger, const std::string& result,
                   const std::string& pool) {
              std::lock_guard lock(mu_);
              // An empty result leaves two slashes in a row, as in
              // "auto_select_prompt_shown/manual_failures//independent".
              activity_.push_back(event + "/" + trigger + "/" + result + "/" + pool);
            },
        .background = [](std::function<void()> task) { task(); },
        .connectAuto = [this](const base::Context&, const std::string& trigger) -> base::Result<json::Value> {
          std::lock_guard lock(mu_);
          // Stands in for the automatic connect and records only its trigger, so a test can tell
          // that a run was started and by what.
          activity_.push_back("run/" + trigger);
          return json::Value{{"status", "connected"}};
        },
    });
  }
  bool Prompted() {
    std::lock_guard lock(mu_);
    return prompt_;
  }
  std::vector<std::string> Activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }

  tavro::test::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<const ServerSnapshot> snap_ = Snapshot();
  std::mutex mu_;
  bool prompt_ = false;
  std::vector<std::string> activity_;
  // Must stay the last member. Members are built in declaration order and Make() reads dir_, and
  // the reverse order of destruction ends the selection before the mutex and records its callbacks
  // write to.
  std::unique_ptr<ConnectionSelection> sel_ = Make();
};

TEST_F(ConnectionSelectionTest, KeepsTheModeInAPrivateFileWithoutFreeSharedNodes) {
  EXPECT_EQ(sel_->Get().Mode, ConnectMode::kAuto) << "no file";
  EXPECT_TRUE(sel_->Get().AutoSelectAvailable);
  EXPECT_EQ(mapError(sel_->Set("fastest", "")).Kind, "validation");
  EXPECT_EQ(mapError(sel_->Set("manual", "")).Kind, "validation");
  EXPECT_FALSE(base::FileExists(sel_->Path())) << "a refused mode writes nothing";

  // Set returns a base::Error that tests true when it holds a failure, so ASSERT_FALSE means the
  // mode was accepted.
  ASSERT_FALSE(sel_->Set("manual", "ind-1"));
  struct stat st {};
  ASSERT_EQ(::stat(sel_->Path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Make()->Load().NodeID, "ind-1") << "read back by the next run";

  // The choice is accepted, but the file gets an empty node ID. Load reads the file and Get the
  // memory, so the two differ here, and a new selection starts without the node.
  ASSERT_FALSE(sel_->Set("manual", "free-1"));
  EXPECT_EQ(sel_->Load().NodeID, "") << "a free shared node stays in memory only";
  EXPECT_EQ(sel_->Get().NodeID, "free-1");
  EXPECT_EQ(Make()->Get().NodeID, "");

  // The JSON behind the mark is well formed and asks for manual, so the automatic mode below can
  // only come from dropping the whole content.
  ASSERT_FALSE(base::WriteFileInPlace(sel_->Path(), "\xEF\xBB\xBF{\"mode\":\"manual\",\"nodeId\":\"ind-1\"}"));
  EXPECT_EQ(sel_->Load().Mode, ConnectMode::kAuto) << "a byte-order mark reads as the defaults";
}

TEST_F(ConnectionSelectionTest, TwoCountedFailuresPromptOnceAndADeclineSnoozesADay) {
  ASSERT_FALSE(sel_->Set("manual", "ind-1"));
  // The count runs 1, then 0 after the success, 1 again, still 1 after the uncounted failure, and
  // 2 with the last one, which raises the prompt.
  sel_->ManualResult(base::Background(), Failure("probe_failed"));
  sel_->ManualResult(base::Background(), base::Error());  // a success ends the count
  sel_->ManualResult(base::Background(), Failure("probe_failed"));
  // An uncounted failure neither adds to the count nor clears it; otherwise the next failure would
  // not be the second.
  sel_->ManualResult(base::Background(), Failure("node_not_found"));  // not counted
  EXPECT_FALSE(Prompted());
  sel_->ManualResult(base::Background(), Failure("probe_failed"));
  ASSERT_TRUE(Prompted());

  auto declined = sel_->RespondPrompt(base::Background(), false);
  ASSERT_TRUE(declined);
  EXPECT_FALSE(Prompted());
  EXPECT_EQ(sel_->Load().Mode, ConnectMode::kManual);
  // The snooze is written to the mode file as an absolute time, which is how it reaches the next
  // run.
  EXPECT_EQ(sel_->Load().SuppressUntil, base::Time::FromSys(clock_.Now()).Add(24h));

  // The next run may prompt again, but not before the day is over.
  sel_ = Make();
  for (int i = 0; i < 2; ++i) sel_->ManualResult(base::Background(), Failure("probe_failed"));
  EXPECT_FALSE(Prompted());
  sel_ = Make();
  // 25 hours is one hour past the stored limit of 24, so the next two failures may prompt again.
  clock_.Advance(25h);
  for (int i = 0; i < 2; ++i) sel_->ManualResult(base::Background(), Failure("probe_failed"));
  EXPECT_TRUE(Prompted());
  // The records belong to the fixture and span all three runs. The two failures inside the snooze
  // left no line.
  EXPECT_EQ(Activity(), (std::vector<std::string>{
                            "auto_select_prompt_shown/manual_failures//independent",
                            "auto_select_prompt_result/manual_failures/declined/independent",
                            "auto_select_prompt_shown/manual_failures//independent",
                        }));
}

TEST_F(ConnectionSelectionTest, AnAcceptedPromptSwitchesToAutoAndRuns) {
  ASSERT_FALSE(sel_->Set("manual", "ind-1"));
  for (int i = 0; i < 2; ++i) sel_->ManualResult(base::Background(), Failure("probe_failed"));
  // Accepting stores the automatic mode and hands back the result of connectAuto, here the stub's
  // "connected".
  auto run = sel_->RespondPrompt(base::Background(), true);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ((*run)["status"], "connected");
  EXPECT_EQ(sel_->Load().Mode, ConnectMode::kAuto);
  EXPECT_EQ(Activity().back(), "run/failure_prompt");
}

}  // namespace
}  // namespace tavro::desktop
