// The active-connection record on disk: the record file or, for a free
// shared node, the orphan candidate; takes, restores and replacements.
#include <sys/stat.h>

#include "records_fixture.h"
#include "desktop/stores/active_connection_store.h"

namespace tavro::desktop::testing {
namespace {

// Each test here begins without a running App and calls StartApp() itself, so a test can plant
// files in the data directory before the App reads them.
class ActiveConnectionTest : public RecordsFixture {};

// Keeps only the nine permission bits, so the file type does not disturb a comparison. A file that
// cannot be read by stat gives 0, which makes a mode check fail rather than pass by accident.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Takes one record through three shapes, ordinary, free shared and without identifiers, and checks
// both files after each step: at no step are the two present together.
TEST_F(ActiveConnectionTest, FreeSharedRecordBecomesAnOrphanCandidate) {
  StartApp();
  SignIn();
  // The candidate text expected further down contains the signed-in user's identifier, so it is
  // read from the session first and must not be empty.
  const std::string userID = app_->sessionCoordinator().EnsureSession(ctx_)->UserID;
  ASSERT_FALSE(userID.empty());

  ActiveConnection rec = Record("node-de-1", "conn-1", "req-1");
  AppTestPeer::setActiveConnection(*app_, rec);
  ASSERT_TRUE(Exists("active-connection.json"));
  EXPECT_FALSE(Exists("orphan-candidate.json"));
  EXPECT_EQ(modeOf(DataFile("active-connection.json")), 0600u);
  const std::string text = ReadData("active-connection.json");
  // The whole text is compared: two-space indentation and no newline at the end. A change of
  // layout fails here even when the values stay the same.
  EXPECT_EQ(text, json::DumpIndented(json::EncodeValue(rec), 2));
  EXPECT_NE(text.back(), '\n');

  // Only the category changes, so the same connection moves from the record file to the candidate
  // file.
  rec.Category = "free_shared";
  AppTestPeer::setActiveConnection(*app_, rec);
  EXPECT_FALSE(Exists("active-connection.json"));
  ASSERT_TRUE(Exists("orphan-candidate.json"));
  // Unlike the record file, the candidate is compact JSON with a fixed key order. The user
  // identifier is spliced in between two raw string pieces.
  EXPECT_EQ(ReadData("orphan-candidate.json"),
            R"({"connectionId":"conn-1","requestId":"req-1","nodeId":"node-de-1","deviceId":"device-1","userId":")" +
                userID + R"(","startedAt":"2025-12-31T23:50:00Z"})");
  auto loaded = AppTestPeer::connection(*app_).LoadOrphanCandidate();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->UserID, userID);
  EXPECT_TRUE(Queue().empty()) << "the same connection set again is no replacement";

  // Without a connection or request identifier there is nothing to settle.
  rec.ConnectionID.clear();
  rec.RequestID.clear();
  // The callback overwrites the whole record, which is still free shared. With both identifiers
  // blank the update has to remove the candidate already written, not just skip writing a new one.
  AppTestPeer::updateActiveConnection(*app_, [&](ActiveConnection& a) { a = rec; });
  EXPECT_FALSE(Exists("orphan-candidate.json"));
  EXPECT_FALSE(Exists("active-connection.json"));
}

TEST_F(ActiveConnectionTest, TakeDeletesBothFilesEvenWithoutARecord) {
  StartApp();
  AppTestPeer::setActiveConnection(*app_, Record("node-de-1", "conn-1"));
  // The file helpers return an error that is false on success, so ASSERT_FALSE here means that the
  // write worked.
  ASSERT_FALSE(base::WriteFileAtomic(DataFile("orphan-candidate.json"), "{}"));
  auto taken = AppTestPeer::takeActiveConnection(*app_);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ConnectionID, "conn-1");
  EXPECT_FALSE(Exists("active-connection.json"));
  EXPECT_FALSE(Exists("orphan-candidate.json"));

  // The record in memory is gone after the first take, so these two files are planted behind the
  // App's back. The second take returns nothing, yet it still has to delete both and queue no
  // report.
  ASSERT_FALSE(base::WriteFileAtomic(DataFile("active-connection.json"), "{}"));
  ASSERT_FALSE(base::WriteFileAtomic(DataFile("orphan-candidate.json"), "{}"));
  EXPECT_FALSE(AppTestPeer::takeActiveConnection(*app_));
  EXPECT_FALSE(Exists("active-connection.json"));
  EXPECT_FALSE(Exists("orphan-candidate.json"));
  EXPECT_TRUE(Queue().empty());
}

// Each row writes a record file while no App runs and then starts one. What cannot be restored
// must vanish from disk as well as from memory, so one flag serves both checks.
TEST_F(ActiveConnectionTest, RestoreAtStart) {
  const std::string valid = json::DumpIndented(json::EncodeValue(Record("node-de-1", "conn-1")), 2);
  ActiveConnection shared = Record("node-fs-1", "conn-2");
  shared.Category = "free_shared";
  // The torn row is the first half of the valid text. The wrong-type row does have a node, but its
  // probeSuccess is text where a number belongs, so decoding fails as a whole.
  struct Row {
    const char* name;
    std::string content;
    bool restored;
  } rows[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + valid, true},
      {"plain", valid, true},
      {"null", "null", false},
      {"no node", R"({"connectionId":"conn-1","startedAt":"2026-01-01T00:00:00Z"})", false},
      {"free shared", json::EncodeText(shared), false},
      {"torn", valid.substr(0, valid.size() / 2), false},
      {"wrong type", R"({"nodeId":"n","probeSuccess":"two"})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The App of the previous row has to be gone before the file is replaced; otherwise the new
    // content would not be what the next start reads.
    app_.reset();
    ASSERT_FALSE(base::MakeDirs(DataFile(""), 0700));
    ASSERT_FALSE(base::WriteFileInPlace(DataFile("active-connection.json"), row.content));
    StartApp();
    auto current = app_->currentActiveConnection();
    EXPECT_EQ(current.has_value(), row.restored);
    EXPECT_EQ(Exists("active-connection.json"), row.restored);
    if (current) {
      EXPECT_EQ(current->ConnectionID, "conn-1");
      EXPECT_TRUE(current->Endpoint.empty());
      EXPECT_EQ(ReadData("active-connection.json"), row.content) << "a restore never rewrites the file";
    }
  }
}

// A candidate needs a user, and a connection or request identifier: the first row passes with a
// request identifier alone. Loading a valid candidate leaves it on disk, so it can be loaded again
// until it is cleared.
TEST_F(ActiveConnectionTest, OrphanCandidateLoadDeletesOnlyWhatIsInvalid) {
  StartApp();
  EXPECT_FALSE(AppTestPeer::connection(*app_).LoadOrphanCandidate()) << "no file";
  struct Row {
    const char* name;
    std::string content;
    bool valid;
  } rows[] = {
      {"valid past a byte-order mark", "\xEF\xBB\xBF{\"requestId\":\"r\",\"nodeId\":\"n\",\"userId\":\"u\"}", true},
      {"no user", R"({"connectionId":"c","nodeId":"n"})", false},
      {"no identifier", R"({"nodeId":"n","userId":"u"})", false},
      {"not JSON", "{", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(base::WriteFileInPlace(DataFile("orphan-candidate.json"), row.content));
    EXPECT_EQ(AppTestPeer::connection(*app_).LoadOrphanCandidate().has_value(), row.valid);
    EXPECT_EQ(Exists("orphan-candidate.json"), row.valid);
  }
  // The load of the last row has already removed the file, so this clear runs with nothing to
  // delete.
  AppTestPeer::connection(*app_).ClearOrphanCandidate();
  EXPECT_FALSE(Exists("orphan-candidate.json"));
}

TEST_F(ActiveConnectionTest, EndpointStaysInMemory) {
  StartApp();
  ActiveConnection rec = Record("node-de-1", "conn-1");
  rec.Endpoint = "fp-123";
  AppTestPeer::setActiveConnection(*app_, rec);
  EXPECT_EQ(ReadData("active-connection.json").find("fp-123"), std::string::npos);
  // Destroying the App drops its memory, so the record seen after the second start can only come
  // from disk, where the endpoint was not written.
  app_.reset();
  StartApp();
  ASSERT_TRUE(app_->currentActiveConnection());
  EXPECT_TRUE(app_->currentActiveConnection()->Endpoint.empty());
}

// A record counts as replaced when its node differs, even if both identifiers are equal. The
// queued report describes the record that was pushed out, not the new one.
TEST_F(ActiveConnectionTest, ReplacementQueuesExactlyOneReportWithItsReason) {
  StartApp();
  AppTestPeer::setActiveConnection(*app_, Record("node-de-1", "conn-1", "req-1"));
  AppTestPeer::setActiveConnection(*app_, Record("node-de-1", "conn-1", "req-1"));
  EXPECT_TRUE(Queue().empty());

  AppTestPeer::setActiveConnection(*app_, Record("node-de-2", "conn-1", "req-1"));  // only the node differs
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Request.NodeID, "node-de-1");
  EXPECT_EQ(q[0].Request.DisconnectReason, "other");
  EXPECT_EQ(q[0].Request.BytesSent, 0);
  EXPECT_EQ(q[0].Request.BytesRecv, 0);
  // The report counts one attempt from the moment it is queued, although the desk has not been
  // called.
  EXPECT_EQ(q[0].Attempts, 1);
  EXPECT_EQ(desk_->Calls(standin::ReportDesk::kDisconnect), 0) << "queued, not sent";

  // The reason is put on the record for node-de-2 while it is still active. When node-de-3
  // replaces it, that reason goes into the report in place of the default "other".
  AppTestPeer::updateActiveConnection(*app_, [](ActiveConnection& a) { a.EndReason = "quota_exceeded"; });
  AppTestPeer::setActiveConnection(*app_, Record("node-de-3", "conn-3", "req-3"));
  q = Queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].Request.NodeID, "node-de-2");
  EXPECT_EQ(q[1].Request.DisconnectReason, "quota_exceeded");

  // Each replacement also leaves one journal event, in the same order as the queue.
  auto events = JournalEvents("disconnect");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["fields"]["trigger"], "replaced");
  EXPECT_EQ(events[1]["fields"]["disconnect_reason"], "quota_exceeded");
}

TEST_F(ActiveConnectionTest, UpdatePersistsAndNeverRunsWithoutARecord) {
  StartApp();
  bool ran = false;
  AppTestPeer::updateActiveConnection(*app_, [&](ActiveConnection&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Exists("active-connection.json"));

  AppTestPeer::setActiveConnection(*app_, Record("node-de-1", "conn-1"));
  AppTestPeer::updateActiveConnection(*app_, [](ActiveConnection& a) { a.ProbeSuccess = 3; });
  // The value is read back from the file and not from the App, which shows that an update is
  // written through to disk.
  auto onDisk = json::DecodeText<ActiveConnection>(ReadData("active-connection.json"));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->ProbeSuccess, 3);
}

// Which thread writes last is left open, so the test only asks that disk and memory agree. If the
// two were changed in separate unguarded steps, a slow writer could leave an older node in the
// file.
TEST_F(ActiveConnectionTest, RacingWritersLeaveTheLatestRecordOnDisk) {
  StartApp();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) AppTestPeer::setActiveConnection(*app_, Record("node-" + std::to_string(t), "conn"));
    });
  }
  for (auto& w : writers) w.join();
  auto onDisk = json::DecodeText<ActiveConnection>(ReadData("active-connection.json"));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->NodeID, app_->currentActiveConnection()->NodeID);
  // No temporary file is left beside the record.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(DataFile(""))) {
    // The match is on part of the name, so a leftover temporary file named after the record would
    // raise the count above one.
    if (e.path().filename().string().find("active-connection") != std::string::npos) files++;
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace tavro::desktop::testing
