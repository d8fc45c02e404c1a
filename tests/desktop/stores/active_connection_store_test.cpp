// The active-connection store alone, against real files in a temporary
// folder.
#include "desktop/stores/active_connection_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// The request ID is derived from the connection, so Record("node-1", "conn-1") carries
// "req-conn-1". The fixed start time lets a test compare the stored JSON as whole text. The
// "premium" category is one the store keeps in its record file; tests switch it to "free_shared"
// to reach the other path.
ActiveConnection Record(const std::string& node, const std::string& connection) {
  ActiveConnection a;
  a.NodeID = node;
  a.ConnectionID = connection;
  a.RequestID = "req-" + connection;
  a.DeviceID = "device-1";
  a.Category = "premium";
  a.StartedAt = *base::ParseRFC3339("2026-01-01T00:00:00Z");
  return a;
}

class ActiveConnectionStoreTest : public ::testing::Test {
 protected:
  // Each call builds a separate store on the same path, so a second Open acts like a restart: the
  // two share the disk and nothing in memory. The user is captured by value because the callback
  // outlives this call.
  std::unique_ptr<ActiveConnectionStore> Open(std::string user = "user-1") {
    return std::make_unique<ActiveConnectionStore>(ActiveConnectionStoreOptions{
        .path = recordPath(),
        .userID = [user] { return user; },
    });
  }
  std::string recordPath() const { return dir_.File("data/active-connection.json"); }
  // The options name the record path alone; the tests expect the store to put the candidate under
  // this name in the same folder.
  std::string orphanPath() const { return dir_.File("data/orphan-candidate.json"); }
  // A file that cannot be read gives "", so a comparison with expected text fails cleanly instead
  // of dereferencing an empty optional.
  std::string read(const std::string& path) { return base::ReadFileSkippingBOM(path).value_or(""); }

  tavro::test::TempDir dir_;
};

TEST_F(ActiveConnectionStoreTest, SavesLoadsAndClearsTheRecordFile) {
  auto store = Open();
  ActiveConnection rec = Record("node-1", "conn-1");
  // A marker that must stay in memory: the file text may not contain it, and the reopened store
  // must come back with an empty endpoint.
  rec.Endpoint = "in-memory-only";
  EXPECT_FALSE(store->Set(rec));
  store->PersistLatest();
  const std::string text = read(recordPath());
  EXPECT_EQ(text, json::DumpIndented(json::EncodeValue(rec), 2));
  EXPECT_EQ(text.find("in-memory-only"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(recordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::FileExists(orphanPath()));

  auto reopened = Open();
  reopened->Restore();
  auto restored = reopened->Current();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->ConnectionID, "conn-1");
  EXPECT_TRUE(restored->Endpoint.empty());
  EXPECT_EQ(read(recordPath()), text) << "a restore never rewrites the file";

  auto taken = reopened->Take();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(reopened->Current());
  // Take changes the record in memory; this call brings the disk in line with it, and having no
  // record means having no file.
  reopened->PersistLatest();
  EXPECT_FALSE(base::FileExists(recordPath()));
}

TEST_F(ActiveConnectionStoreTest, CorruptOrUnusableFilesAreDeletedAtRestore) {
  ActiveConnection shared = Record("node-fs", "conn-2");
  shared.Category = "free_shared";
  // Serves as the source of the torn row: half of a valid file is a plausible beginning with no
  // end.
  const std::string valid = json::DumpIndented(json::EncodeValue(Record("node-1", "conn-1")), 2);
  const struct {
    const char* name;
    std::string content;
  } rows[] = {
      {"torn", valid.substr(0, valid.size() / 2)},
      {"not an object", "[1,2]"},
      {"no node", R"({"connectionId":"c","startedAt":"2026-01-01T00:00:00Z"})"},
      {"free shared", json::EncodeText(shared)},
  };
  // The rows write their file before a store exists to create the folder, so the test makes it
  // first. Both helpers return an error that is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(base::MakeDirs(dir_.File("data"), 0700));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(base::WriteFileInPlace(recordPath(), row.content));
    auto store = Open();
    store->Restore();
    EXPECT_FALSE(store->Current());
    EXPECT_FALSE(base::FileExists(recordPath()));
  }
  auto store = Open();
  store->Restore();  // no file at all
  EXPECT_FALSE(store->Current());
}

TEST_F(ActiveConnectionStoreTest, FreeSharedRecordIsKeptAsTheOrphanCandidateOnly) {
  auto store = Open("user-9");
  store->Set(Record("node-1", "conn-1"));
  store->PersistLatest();
  ASSERT_TRUE(base::FileExists(recordPath()));

  // Update returns the edited record, which is kept because the store without an account is given
  // the same one further down.
  auto edited = store->Update([](ActiveConnection& a) { a.Category = "free_shared"; });
  ASSERT_TRUE(edited);
  // One persist does both halves of the move: the record file goes and the candidate file appears.
  store->PersistLatest();
  EXPECT_FALSE(base::FileExists(recordPath()));
  // The text is compact and compared exactly, so key order counts. The user ID comes from the
  // store's userID callback, as Record sets none.
  EXPECT_EQ(read(orphanPath()), R"({"connectionId":"conn-1","requestId":"req-conn-1","nodeId":"node-1",)"
                                R"("deviceId":"device-1","userId":"user-9","startedAt":"2026-01-01T00:00:00Z"})");
  auto candidate = store->LoadOrphanCandidate();
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->UserID, "user-9");

  // Without an account there is nothing to settle: no candidate.
  auto anonymous = Open("");
  // The candidate of user-9 is still on disk here, so the check proves that persisting without an
  // account removes an existing candidate, not just that it writes none.
  anonymous->Persist(*edited);
  EXPECT_FALSE(base::FileExists(orphanPath()));

  ASSERT_FALSE(base::WriteFileInPlace(orphanPath(), "{"));
  EXPECT_FALSE(store->LoadOrphanCandidate());
  EXPECT_FALSE(base::FileExists(orphanPath())) << "an undecodable candidate is deleted";
  // Puts a file back first, so that ClearOrphanCandidate has something to delete.
  store->WriteOrphanCandidate(*candidate);
  store->ClearOrphanCandidate();
  EXPECT_FALSE(base::FileExists(orphanPath()));
}

TEST_F(ActiveConnectionStoreTest, TakeIfTakesOnlyWhatTheTestAccepts) {
  auto store = Open();
  // With no record held, even a null test must be harmless, and the Update below must report
  // nothing edited instead of creating a record.
  EXPECT_FALSE(store->TakeIf(nullptr));
  EXPECT_FALSE(store->Update([](ActiveConnection& a) { a.NodeID = "x"; }));
  store->Set(Record("node-1", "conn-1"));
  EXPECT_FALSE(store->TakeIf([](const ActiveConnection& a) { return a.ConnectionID == "conn-2"; }));
  // A rejected test leaves the record in place, so the next TakeIf can still find it.
  ASSERT_TRUE(store->Current());
  auto taken = store->TakeIf([](const ActiveConnection& a) { return a.ConnectionID == "conn-1"; });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->NodeID, "node-1");
  EXPECT_FALSE(store->Current());
}

TEST_F(ActiveConnectionStoreTest, RacingWritersLeaveTheFileMirroringTheLatestRecord) {
  auto store = Open();
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&store, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Another writer can call Set between this Set and the persist below. The persist must
        // then write what is current at that moment; writing this thread's own older record last
        // would leave the file behind memory.
        store->Set(Record("node-" + std::to_string(w), "conn-" + std::to_string(i)));
        store->PersistLatest();
        (void)store->Current();
      }
    });
  }
  // Destroying a jthread joins it, so all writers have finished before the record and the file are
  // compared.
  writers.clear();
  // Whichever thread set last wins, so the test compares the file with the store's own record and
  // not with a fixed one.
  const auto latest = store->Current();
  ASSERT_TRUE(latest);
  EXPECT_EQ(read(recordPath()), json::DumpIndented(json::EncodeValue(*latest), 2));
}

}  // namespace
}  // namespace tavro::desktop
