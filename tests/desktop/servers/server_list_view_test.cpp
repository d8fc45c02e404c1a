// The server list's reads through its hooks: the list view's loads (reuse,
// retries on the clock, empty answers, fallbacks), the disk copy and the
// display-ready output, with a real disk copy in a temporary folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "apirecords/errors.h"
#include "base/files.h"
#include "desktop/servers/server_list.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// Drives a ServerList through the hooks of ServerListOptions and checks how often a load calls the
// refresh hook and which view comes back. A case hands Script the replies to give, loads, then
// compares Refreshes() and the flags of the view. The refresh hook picks its reply under mu_ and
// passes a good one to StoreAnswer of the same list, returning what that gives. The folder dir_
// outlives a single list, so assigning a new Make() to list_ acts as a restart that keeps only the
// disk copy.
apirecords::GroupedServer Server(const std::string& id) {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = "Node " + id;
  s.CountryCode = "DE";
  s.Protocols.push_back(apirecords::ServerProtocolEntry{.Protocol = "vless", .NodeID = id, .Port = 443});
  return s;
}

apirecords::GroupedServersResponse Answer(std::vector<std::string> ids) {
  apirecords::GroupedServersResponse r;
  for (const auto& id : ids) r.Servers.push_back(Server(id));
  return r;
}

// A failed reply of the service without a body.
base::Error ServerFailure(int status) { return apirecords::decodeAPIError(status, nullptr, ""); }

// A list whose refresh answers from a script of answers or failures.
class ServerListViewTest : public ::testing::Test {
 protected:
  // An error wins over an answer. With neither set the hook answers with an empty list, which is
  // also what an empty script gives.
  struct Reply {
    std::optional<apirecords::GroupedServersResponse> answer;
    base::Error err;
  };

  // The hooks capture this and read user_ and replies_ when called, so a case can change them
  // after the list is built. The refresh hook stores through list_, so the new list must be
  // assigned there before it loads.
  std::unique_ptr<ServerList> Make(base::Duration pause = 0s) {
    return std::make_unique<ServerList>(ServerListOptions{
        .clock = &clock_,
        .cachePath = dir_.File("servers-cache.json"),
        .product = "zelmar",
        .retryPause = pause,
        .userID = [this] { return user_; },
        .freeSharedEnabled = [] { return true; },
        .refresh = [this](const base::Context&) -> base::Result<std::shared_ptr<const ServerSnapshot>> {
          Reply r;
          {
            // The lock ends before StoreAnswer is called: supportLog takes the same mutex, and a
            // log line written from inside that call would deadlock.
            std::lock_guard lock(mu_);
            ++refreshes_;
            refreshed_.notify_all();
            r = replies_.empty() ? Reply{} : replies_.front();
            // The last reply stays and answers every later refresh: a script of A and B gives A,
            // B, B and so on.
            if (replies_.size() > 1) replies_.erase(replies_.begin());
          }
          if (r.err) return base::Fail(r.err);
          return list_->StoreAnswer(r.answer.value_or(Answer({})));
        },
        .connectionMode = [] { return ConnectionModeOutput{ConnectMode::kManual, "n1", false}; },
        .autoAvailable = [](const ServerSnapshot&) { return true; },
        .supportLog =
            [this](const std::string& line) {
              std::lock_guard lock(mu_);
              support_.push_back(line);
            },
    });
  }
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
    // Counts start again with each script, so an expected number covers only the loads after it.
    refreshes_ = 0;
  }
  int Refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  bool AwaitRefreshes(int n) {
    std::unique_lock lock(mu_);
    // The predicate is a count, so a refresh that came before the wait is not missed. The 10 s are
    // real time, not clock_.
    return refreshed_.wait_for(lock, 10s, [&] { return refreshes_ >= n; });
  }

  tavro::test::TempDir dir_;
  base::FakeClock clock_;
  std::string user_ = "u1";
  std::mutex mu_;
  std::condition_variable refreshed_;
  std::vector<Reply> replies_;
  int refreshes_ = 0;
  std::vector<std::string> support_;
  // Declared last, so the clock, the folder and the mutex exist before the list is built and
  // outlive it when the fixture goes.
  std::unique_ptr<ServerList> list_ = Make();
};

TEST_F(ServerListViewTest, AYoungListOfTheSameAccountIsReusedElseFetched) {
  Script({{Answer({"n1", "n2"}), {}}});
  auto first = list_->LoadView(base::Background(), false, false);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->serverCount(), 2u);
  EXPECT_EQ(first->ConnectionMode, ConnectMode::kManual);
  EXPECT_EQ(first->SelectedNodeID, "n1");
  EXPECT_TRUE(first->AutoSelectAvailable);
  EXPECT_EQ(Refreshes(), 1);

  ASSERT_TRUE(list_->LoadView(base::Background(), false, false));
  EXPECT_EQ(Refreshes(), 1) << "reused within 30 s";
  clock_.Advance(31s);
  ASSERT_TRUE(list_->LoadView(base::Background(), false, false));
  EXPECT_EQ(Refreshes(), 2) << "older than 30 s";
  // The list was fetched at the present clock time, so only the change of account can cause the
  // next refresh.
  user_ = "u2";
  ASSERT_TRUE(list_->LoadView(base::Background(), false, false));
  EXPECT_EQ(Refreshes(), 3) << "another account's list";
  ASSERT_TRUE(list_->LoadView(base::Background(), true, false));
  EXPECT_EQ(Refreshes(), 4) << "forced";
}

TEST_F(ServerListViewTest, RetriesServerFailuresOnTheClockThenFallsBackToTheDiskCopy) {
  Script({{Answer({"n1"}), {}}});
  ASSERT_TRUE(list_->LoadView(base::Background(), true, false));
  ASSERT_TRUE(base::FileExists(dir_.File("servers-cache.json")));

  // A new process: nothing in memory, the disk copy of the last run.
  list_ = Make(3s);
  Script({{std::nullopt, ServerFailure(503)}});
  // The load blocks in its retry pauses until this thread moves the clock, so it needs a thread of
  // its own.
  auto load = std::async(std::launch::async, [&] { return list_->LoadView(base::Background(), true, true); });
  // Each pause starts after a failed try and ends only when the clock moves.
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(AwaitRefreshes(pause + 1));
    // Advancing before the load sleeps would not end its pause, and load.get() would then wait for
    // good.
    ASSERT_TRUE(clock_.AwaitSleepers(1)) << "pause " << pause;
    EXPECT_EQ(Refreshes(), pause + 1);
    clock_.Advance(3s);
  }
  auto stale = load.get();
  ASSERT_TRUE(stale) << stale.error().Text();
  // Three tries with two pauses of 3 s between them; the third failure ends the retries.
  EXPECT_EQ(Refreshes(), 3);
  EXPECT_TRUE(stale->Stale);
  EXPECT_TRUE(stale->RefreshFailed);
  EXPECT_EQ(stale->serverCount(), 1u);

  // A failure that is not the server's own is not retried; without a copy
  // it is the load's error.
  list_->Clear();
  Script({{std::nullopt, ServerFailure(404)}});
  EXPECT_FALSE(list_->LoadView(base::Background(), true, true));
  EXPECT_EQ(Refreshes(), 1);
}

TEST_F(ServerListViewTest, AnEmptyAnswerIsPendingUntilConfirmedBySecond) {
  Script({{Answer({"n1"}), {}}});
  ASSERT_TRUE(list_->LoadView(base::Background(), true, false));
  // This single reply serves both loads below, so the second one brings the confirming empty
  // answer.
  Script({{Answer({}), {}}});
  auto pending = list_->LoadView(base::Background(), true, false);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->EmptyPending);
  EXPECT_TRUE(pending->Stale);
  EXPECT_EQ(pending->serverCount(), 1u) << "the earlier list stays on show";
  auto confirmed = list_->LoadView(base::Background(), true, false);
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(confirmed->EmptyConfirmed);
  EXPECT_EQ(confirmed->serverCount(), 0u);
}

TEST_F(ServerListViewTest, TheDiskCopyBelongsToItsProductAndAccount) {
  EXPECT_EQ(list_->Cached().serverCount(), 0u) << "nothing at all";
  Script({{Answer({"n1", "n2"}), {}}});
  ASSERT_TRUE(list_->LoadView(base::Background(), true, false));
  EXPECT_FALSE(list_->Cached().Stale) << "the published list";

  list_ = Make();
  auto copy = list_->Cached();
  EXPECT_TRUE(copy.Stale);
  EXPECT_EQ(copy.serverCount(), 2u);
  user_ = "u2";
  EXPECT_EQ(list_->Cached().serverCount(), 0u) << "another account's copy";

  // The write returns an error value, so false means it succeeded.
  ASSERT_FALSE(base::WriteFileInPlace(dir_.File("servers-cache.json"), "{not json"));
  EXPECT_EQ(list_->Cached().serverCount(), 0u);
  std::lock_guard lock(mu_);
  // One line for the whole case: the empty start, the other account's copy and the damaged file
  // together leave no more.
  ASSERT_EQ(support_.size(), 1u);
  EXPECT_EQ(support_[0].rfind("servers cache ignored: ", 0), 0u);
}

}  // namespace
}  // namespace tavro::desktop
