// The server list, its disk copy and recent servers of a whole App against
// the stand-in service.
#include "app_fixture.h"
#include "base/files.h"
#include "desktop/stores/recent_servers.h"
#include "desktop/servers/server_list.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

class AppServers : public AppFixture {
 protected:
  // The base must run first: build() asks service_ for its URL and certificate.
  void SetUp() override {
    AppFixture::SetUp();
    buildApp();
  }
  // A pause of 10 ms keeps the tests with retries short, as no fake clock is set here.
  void buildApp() {
    AppOptions o;
    o.serverListRetryPause = std::chrono::milliseconds(10);
    build(std::move(o));
  }
  standin::Action answer(int code, std::string body) {
    standin::Action a;
    a.status = code;
    a.body = std::move(body);
    return a;
  }
  // Counts from the last ClearRequests() or Reset(), as both empty the service's record of
  // requests.
  int fetches() const { return service_->Count("GET", "/client/servers"); }
  // The "raw:" prefix keeps an error that is not an AppError from matching an expected kind, and
  // puts its text into the failure message.
  std::string kind(const base::Error& e) {
    const AppError* a = AsAppError(e);
    return a ? a->Kind : "raw:" + e.Text();
  }
  const base::Context ctx_;
};

TEST_F(AppServers, ReuseWithinTheWindowsForTheSameUser) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));  // its refresh stores a list
  // Drops the fetch made by EnsureSession, so the counts below start at 0.
  service_->ClearRequests();
  auto a = app_->LoadServers(ctx_, false, false);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_GT(a->serverCount(), 0u);
  EXPECT_EQ(fetches(), 0);
  ASSERT_TRUE(AppTestPeer::serverSnapshot(*app_, ctx_, false));
  EXPECT_EQ(fetches(), 0);
  // With true as the second argument the list is fetched although the one in memory is still
  // fresh.
  ASSERT_TRUE(app_->LoadServers(ctx_, true, false));
  EXPECT_EQ(fetches(), 1);
  AppTestPeer::servers(*app_).Expire();
  ASSERT_TRUE(app_->LoadServers(ctx_, false, false));
  EXPECT_EQ(fetches(), 2) << "an expired list is fetched again";
}

TEST_F(AppServers, RetriesOnlyServerFailuresWithoutCodeThenFallsBack) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  service_->ClearRequests();
  // A 503 without a code in its body is tried three times in all. After that the list stored by
  // EnsureSession is handed out, marked as stale and as a failed refresh.
  service_->Always("GET", "/client/servers", answer(503, "{}"));
  auto stale = app_->LoadServers(ctx_, true, true);
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_EQ(fetches(), 3);
  EXPECT_TRUE(stale->Stale);
  EXPECT_TRUE(stale->RefreshFailed);
  EXPECT_GT(stale->serverCount(), 0u);

  service_->Reset();
  service_->Always("GET", "/client/servers", answer(404, "{\"error\":\"gone\"}"));
  // Takes away the list to fall back on, so the 404 comes out as an error. It is not retried: one
  // fetch.
  AppTestPeer::servers(*app_).Clear();
  auto failed = app_->LoadServers(ctx_, true, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(kind(failed.error()), "not_found");
  EXPECT_EQ(fetches(), 1);

  service_->Reset();
  // The same status as in the first part, but with a code in the body. That makes it a deliberate
  // answer, and it is not retried.
  service_->Always("GET", "/client/servers", answer(503, "{\"code\":\"MAINTENANCE\"}"));
  ASSERT_FALSE(app_->LoadServers(ctx_, true, true));
  EXPECT_EQ(fetches(), 1);
}

TEST_F(AppServers, EmptyListIsPendingThenConfirmed) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  // A successful answer with no servers. The first one is not believed yet: the earlier list
  // stays, marked pending and stale. A second one in a row confirms it, and the list becomes
  // empty.
  service_->Always("GET", "/client/servers", answer(200, "{\"servers\":[]}"));
  auto first = app_->LoadServers(ctx_, true, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->EmptyPending);
  EXPECT_TRUE(first->Stale);
  EXPECT_GT(first->serverCount(), 0u);
  auto second = app_->LoadServers(ctx_, true, false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->EmptyConfirmed);
  EXPECT_EQ(second->serverCount(), 0u);
  // The confirmed empty list must encode its sections as an empty array, not as null or a missing
  // field.
  EXPECT_EQ(json::EncodeValue(*second)["sections"], json::Value::array());
  // Brings back the service's normal list, which must clear both marks at once.
  service_->Reset();
  auto back = app_->LoadServers(ctx_, true, false);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->EmptyPending || back->EmptyConfirmed);
  EXPECT_GT(back->serverCount(), 0u);
}

TEST_F(AppServers, DiskCopyIsCheckedBeforeUse) {
  auto session = app_->EnsureSession(ctx_);
  ASSERT_TRUE(session);
  // A forced load, so that the service's list is in the disk copy before it is read as the model
  // for the cases.
  ASSERT_TRUE(app_->LoadServers(ctx_, true, false));
  const std::string path = dataDir() + "/servers-cache.json";
  auto good = json::Parse(*base::ReadFile(path));
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)["schema"], 1);
  EXPECT_EQ((*good)["userId"], session->UserID);

  // Each case changes one field of a good copy, so a refusal can be put down to that field. An
  // empty userId is accepted, while another user's is not.
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit;
    bool accepted;
  } cases[] = {
      {"as written", [](json::Value&) {}, true},
      {"no user in the file", [](json::Value& v) { v["userId"] = ""; }, true},
      {"schema 2", [](json::Value& v) { v["schema"] = 2; }, false},
      {"other channel", [](json::Value& v) { v["channel"] = "release"; }, false},
      {"other product", [](json::Value& v) { v["product"] = "other"; }, false},
      {"other user", [](json::Value& v) { v["userId"] = "someone-else"; }, false},
      {"no servers", [](json::Value& v) { v["list"]["sections"] = json::Value::array(); }, false},
  };
  for (const auto& c : cases) {
    // The App goes before the file is edited, so it cannot write over the edit, and the next App
    // starts with no list in memory.
    app_.reset();
    json::Value v = *good;
    c.edit(v);
    ASSERT_FALSE(base::WriteFileAtomic(path, json::Dump(v)));
    buildApp();
    // Makes the user known for the userId check. It must not bring in a list of its own, or the
    // refused cases could not end up with no servers.
    ASSERT_TRUE(app_->RestoreSession(ctx_));
    auto cached = app_->GetCachedServers(ctx_);
    ASSERT_TRUE(cached);
    // An accepted copy is shown as stale, since it was not fetched now. A refused one gives an
    // empty list without that mark, and no error.
    EXPECT_EQ(cached->Stale, c.accepted) << c.name;
    EXPECT_EQ(cached->serverCount() > 0, c.accepted) << c.name;
  }

  app_.reset();
  // JSON that breaks off in the middle is treated like a refused copy: the call succeeds with an
  // empty list.
  ASSERT_FALSE(base::WriteFileAtomic(path, "{\"schema\":"));
  buildApp();
  auto cached = app_->GetCachedServers(ctx_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->serverCount(), 0u);
}

// With shared set, the display category makes the recent entry go by country: node("s1", "jp",
// true) is kept as "country:JP", while node("n1", "de") is kept as "node:n1".
apirecords::GroupedServer node(const std::string& id, const std::string& cc, bool shared = false) {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = "Server " + id;
  s.CountryCode = cc;
  if (shared) {
    s.Display = apirecords::ServerDisplay{.SchemaVersion = 1, .Category = "free_shared"};
  }
  return s;
}

TEST_F(AppServers, RecentServersKeepFiveNewestPerAccount) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  const uint64_t gen = AppTestPeer::session(*app_).Generation();
  // n6 pushes out n1, and the second n3 moves to the front without a duplicate: n3, n6, n5, n4,
  // n2. Then s1 comes in as country:JP and pushes out n2; s2 has the same key and so takes no
  // further place.
  for (const char* id : {"n1", "n2", "n3", "n4", "n5", "n6", "n3"}) AppTestPeer::recent(*app_).RecordServer(ctx_, gen, node(id, "de"));
  AppTestPeer::recent(*app_).RecordServer(ctx_, gen, node("s1", "jp", true));
  AppTestPeer::recent(*app_).RecordServer(ctx_, gen, node("s2", "jp", true));
  AppTestPeer::recent(*app_).RecordServer(ctx_, gen + 1, node("late", "de"));  // a moved generation records nothing
  const auto list = app_->GetRecentServers(ctx_);
  std::vector<std::string> keys;
  for (const auto& r : list) keys.push_back(r.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"country:JP", "node:n3", "node:n6", "node:n5", "node:n4"}));
  EXPECT_TRUE(list[0].Shared);
  // A shared entry is named by its country code, not by the name of the server recorded, which was
  // "Server s2".
  EXPECT_EQ(list[0].Name, "JP");
  EXPECT_EQ(list[0].SectionKey, "free_shared_nodes");
  EXPECT_TRUE(list[1].Offline) << "n3 is not in the stand-in's list";
  EXPECT_EQ(list[1].Name, "Server n3");

  // A node that vanished is removed when the user tries to connect to it.
  auto r = app_->ConnectRecentServer(ctx_, "node:n3");
  ASSERT_FALSE(r);
  const AppError* e = AsAppError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, "node_not_found");
  EXPECT_EQ(e->NodeID, "n3");
  // Four and not five: n2 was dropped when the list was full, so it does not move up into the free
  // place.
  EXPECT_EQ(app_->GetRecentServers(ctx_).size(), 4u);

  EXPECT_FALSE(app_->ClearRecentServers(ctx_));
  EXPECT_TRUE(app_->GetRecentServers(ctx_).empty());
}

// The stand-in's list in the current layout and, behind its option, in the
// old nested one: the current one comes in its sections with the premium node
// locked; the old one is flattened into one section of the same nodes.
TEST_F(AppServers, TheStandInsListInBothLayouts) {
  struct Case {
    const char* name;
    bool legacy;
    std::vector<std::string> keys;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"current layout", false, {"independent_nodes", "free_shared_nodes"},
       {"de-fra-1", "de-fra-wg", "nl-ams-1", "jp-tyo-1", "nl-ams-shared"}},
      {"old nested layout", true, {"legacy"}, {"de-fra-1", "de-fra-wg", "nl-ams-1", "jp-tyo-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The App goes before the service it talks to is replaced; buildApp() then takes the new
    // service's address and certificate.
    app_.reset();
    standin::Options o;
    o.legacy_server_list = c.legacy;
    auto started = standin::Service::Start(o);
    ASSERT_TRUE(started) << started.error().Text();
    service_ = std::move(*started);
    buildApp();
    ASSERT_TRUE(app_->EnsureSession(ctx_));
    ASSERT_TRUE(app_->RefreshAppConfig(ctx_).Flags.FreeSharedNodesEnabled);
    // Forced, because the data folder is shared by both cases and the second must not be answered
    // with the first one's list.
    auto list = app_->LoadServers(ctx_, true, false);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->Legacy, c.legacy);
    std::vector<std::string> keys, ids;
    // Points into list, which stays unchanged until the end of this round.
    const ServerOutput* premium = nullptr;
    for (const auto& section : list->Sections) {
      keys.push_back(section.Key);
      for (const auto& server : section.Servers) {
        ids.push_back(server.ID);
        if (server.ID == "jp-tyo-1") premium = &server;
      }
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(ids, c.ids);
    // Has to stop the test on failure, as the checks below read through the pointer.
    ASSERT_NE(premium, nullptr);
    if (!c.legacy) {
      EXPECT_TRUE(premium->Locked);
      EXPECT_EQ(premium->LockedReason, "premium");
      EXPECT_FALSE(premium->Access.Allowed);
      EXPECT_TRUE(list->Sections[0].HasUnlocked);
      EXPECT_EQ(list->Sections[1].Title, "Free shared servers");
      EXPECT_TRUE(list->FreeSharedNodesEnabled);
    }
  }
}

TEST_F(AppServers, ResolvedCountryEntryIsNamedByItsCountryCode) {
  app_.reset();
  standin::Options withShared;
  withShared.feature_flags["free_shared_nodes_enabled"] = true;
  auto started = standin::Service::Start(withShared);
  ASSERT_TRUE(started) << started.error().Text();
  service_ = std::move(*started);
  buildApp();
  // The server's name is "Tokyo Shared 1" on purpose: the recent entry must still be shown as
  // "JP", though it resolves to this server.
  const json::Value server = {{"id", "srv-s1"},
                              {"name", "Tokyo Shared 1"},
                              {"country_code", "JP"},
                              {"display", {{"schema_version", 1}, {"category", "free_shared"}}},
                              {"protocols", json::Value::array({{{"protocol", "vless"}, {"node_id", "s1"}, {"port", 443}}})}};
  const json::Value list = {{"servers", json::Value::array({server})},
                            {"network_access", {{"allowed", true}, {"mode", "full"}, {"shared_nodes_allowed", true},
                                                {"independent_nodes_allowed", true}}}};
  // Scripted before EnsureSession, whose refresh already loads a list.
  service_->Always("GET", "/client/servers", answer(200, json::Dump(list)));
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  ASSERT_TRUE(app_->RefreshAppConfig(ctx_).Flags.FreeSharedNodesEnabled);
  ASSERT_TRUE(app_->LoadServers(ctx_, true, false));
  // Recorded with "jp" in lower case, while the list has "JP"; the two must still match.
  AppTestPeer::recent(*app_).RecordServer(ctx_, AppTestPeer::session(*app_).Generation(), node("s1", "jp", true));
  const auto shown = app_->GetRecentServers(ctx_);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].Offline) << "the entry resolves to the shared server of its country";
  EXPECT_EQ(shown[0].Name, "JP");
  EXPECT_EQ(shown[0].Category, "free_shared");
}

TEST_F(AppServers, RecentFileWithByteOrderMarkShowsItsFirstFive) {
  auto s = app_->EnsureSession(ctx_);
  ASSERT_TRUE(s);
  const std::string path = AppTestPeer::recent(*app_).Path(s->UserID);
  // The file name has 64 characters and an ending of five.
  EXPECT_EQ(base::BaseName(path).size(), 64u + 5u);
  // Nothing has been recorded yet, so the folder is made here for the file planted below.
  ASSERT_FALSE(base::MakeDirs(base::DirName(path), 0700));
  json::Value list = json::Value::array();
  // Seven entries, two more than are shown. The file's order is kept, so n1 to n5 appear and n6
  // and n7 are left out.
  for (int i = 1; i <= 7; ++i) list.push_back(json::Value{{"node_id", "n" + std::to_string(i)}, {"country_code", "DE"}});
  ASSERT_FALSE(base::WriteFileAtomic(path, "\xEF\xBB\xBF" + json::Dump(list)));
  const auto shown = app_->GetRecentServers(ctx_);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown.front().Key, "node:n1");
  EXPECT_EQ(shown.back().Key, "node:n5");

  ASSERT_FALSE(base::WriteFileAtomic(path, "\xEF\xBB\xBF\xEF\xBB\xBF" + json::Dump(list)));
  EXPECT_TRUE(app_->GetRecentServers(ctx_).empty()) << "a second byte-order mark is not skipped";

  // A file that cannot be parsed counts as an empty list, and it must not block the next record
  // either.
  ASSERT_FALSE(base::WriteFileAtomic(path, "{broken"));
  EXPECT_TRUE(app_->GetRecentServers(ctx_).empty());
  AppTestPeer::recent(*app_).RecordServer(ctx_, AppTestPeer::session(*app_).Generation(), node("n9", "de"));
  ASSERT_EQ(app_->GetRecentServers(ctx_).size(), 1u) << "the next good write replaces a broken file";
}

TEST_F(AppServers, ResolvedRecentEntriesShowTodaysServer) {
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  // Holds the published list for the rest of the test, since first below is a reference into it.
  auto snap = AppTestPeer::servers(*app_).Published();
  ASSERT_TRUE(snap);
  ASSERT_FALSE(snap->response.Servers.empty());
  const apirecords::GroupedServer& first = snap->response.Servers.front();
  // Records a server that is in the current list, so the entry resolves and is not offline, unlike
  // n3 in the test of the five newest.
  AppTestPeer::recent(*app_).RecordServer(ctx_, AppTestPeer::session(*app_).Generation(), first);
  const auto list = app_->GetRecentServers(ctx_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Offline);
  EXPECT_EQ(list[0].NodeID, access::NodeID(first));
  // Recording a server does not connect to it, so the entry must not claim a connection.
  EXPECT_FALSE(list[0].Connected);
}

}  // namespace
}  // namespace tavro::desktop
