// The routing manager over real files in a temporary folder, with the
// template answer of the service scripted per test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "routing/manager.h"
#include "test_support/temp_dir.h"

namespace tavro::routing {
namespace {

using base::Context;

// One template as the service would send it. Its single rule names geosite:netflix, while the
// built-in bypass-cn starts with geosite:cn, so a test can tell from the built section which of
// the two was used.
apirecords::RoutingTemplateDTO Remote(std::string id) {
  apirecords::RoutingTemplateDTO t;
  t.ID = std::move(id);
  t.Name = "Streaming";
  t.DisplayName = "Streaming sites";
  t.Recommended = true;
  t.DefaultOutbound = "proxy";
  t.Rules = {apirecords::XrayRuleDTO{.Type = "field", .Domain = {"geosite:netflix"}, .Port = "443", .OutboundTag = "direct"}};
  return t;
}

// The scripted service. An empty list is a successful answer and differs from fail, which returns
// an error: the manager may act on the first but has to fall back on the second.
struct Service {
  bool fail = false;
  std::vector<apirecords::RoutingTemplateDTO> templates;
  int calls = 0;
  // The fetcher reads this object at each call, so changes to fail or templates also reach a
  // manager that already exists. The object has to outlive every manager that holds the fetcher.
  TemplateFetcher Fetcher() {
    return [this](const Context&) -> base::Result<std::vector<apirecords::RoutingTemplateDTO>> {
      ++calls;
      if (fail) return base::Fail(base::Error::New("dial tcp: connection refused"));
      return templates;
    };
  }
};

class RoutingManagerTest : public ::testing::Test {
 protected:
  // The data folder does not exist at first: a test that plants a file creates it, otherwise the
  // store does when it saves.
  std::string PrefsPath() const { return dir_.File("data/routing-preferences.json"); }
  std::string CachePath() const { return dir_.File("data/routing-templates.json"); }
  // Each call gives a new store on the same path, so what one store saves reaches the next only
  // through the file.
  std::shared_ptr<FilePreferencesStore> Store() {
    return std::make_shared<FilePreferencesStore>(FilePreferencesStoreOptions{
        .path = PrefsPath(), .supportLog = [this](const std::string& line) { support_.push_back(line); }});
  }
  // A new manager with a new store each time. Two calls in one test therefore act like two program
  // runs that share nothing but the folder and the scripted service.
  RoutingManager Manager() { return RoutingManager(service_.Fetcher(), Store(), {"api.example.com"}); }
  void WritePrefs(const std::string& text) {
    ASSERT_FALSE(base::MakeDirs(dir_.File("data")));
    ASSERT_FALSE(base::WriteFileAtomic(PrefsPath(), text));
  }
  // A failed read comes back as the error text in angle brackets, so a comparison fails with the
  // reason in its message.
  std::string Read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : "<" + r.error().Text() + ">";
  }

  test::TempDir dir_;
  Service service_;
  std::vector<std::string> support_;
  Context ctx_ = base::Background();
};

TEST_F(RoutingManagerTest, NoFileGivesDefaultsAndWritesNothing) {
  auto built = Manager().BuildConfigWithPreferences(ctx_);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->Preferences, DefaultPreferences());
  EXPECT_EQ(built->Preferences.Mode.Text(), "global");
  EXPECT_EQ(built->Preferences.SelectedTemplateID, "bypass-cn");
  EXPECT_FALSE(base::FileExists(PrefsPath()));
  // Global mode with one configured host: the direct rule for that host, then the catch-all to the
  // proxy.
  EXPECT_EQ(built->Config.at("rules").size(), 2u);
}

TEST_F(RoutingManagerTest, ServiceAnswerIsMergedAndCached) {
  service_.templates = {Remote("streaming")};
  auto list = Manager().Templates(ctx_);
  ASSERT_TRUE(list);
  // The two built-in templates come first, so the one from the service is at index 2.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].ID, "streaming");
  EXPECT_EQ((*list)[2].DisplayName, "Streaming sites");
  EXPECT_TRUE((*list)[2].Recommended);
  EXPECT_EQ((*list)[2].Rules,
            (std::vector<Rule>{
                Rule{.Type = "field", .Domain = {"geosite:netflix"}, .Port = "443", .OutboundTag = "direct"}}));
  EXPECT_FALSE((*list)[2].DisplayFromCache);
  auto cached = json::DecodeText<std::vector<Template>>(Read(CachePath()));
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *list);
  struct stat st {};
  ASSERT_EQ(stat(CachePath().c_str(), &st), 0);
  // File and folder are open to their owner only, and it is the save that created both.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.File("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RoutingManagerTest, EmptyServiceListCachesBuiltins) {
  auto list = Manager().Templates(ctx_);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, BuiltinTemplates());
  // An empty answer still counts as an answer, so the cache is written, with just the built-in
  // templates.
  EXPECT_NE(Read(CachePath()).find("builtin.smart-routing"), std::string::npos);
}

TEST_F(RoutingManagerTest, FailedServiceUsesMarkedCache) {
  service_.templates = {Remote("streaming")};
  // A separate manager fills the cache; the one below can know the template only from the file.
  ASSERT_TRUE(Manager().Templates(ctx_));
  service_.fail = true;
  auto list = Manager().Templates(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The mark covers the whole list, built-in templates included. It is set while loading, and the
  // check below shows that it is not part of the stored text.
  for (const auto& t : *list) EXPECT_TRUE(t.DisplayFromCache) << t.ID;
  EXPECT_EQ(Read(CachePath()).find("DisplayFromCache"), std::string::npos);
}

TEST_F(RoutingManagerTest, FailedServiceAndBrokenCacheGiveBuiltins) {
  ASSERT_FALSE(base::MakeDirs(dir_.File("data")));
  // JSON cut off in the middle: a cache that cannot be parsed is passed over without an error to
  // the caller.
  ASSERT_FALSE(base::WriteFileAtomic(CachePath(), "[{\"id\":"));
  service_.fail = true;
  auto list = Manager().Templates(ctx_);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, BuiltinTemplates());
}

TEST_F(RoutingManagerTest, StoreWithoutCacheNeverCaches) {
  // Implements the preferences interface and nothing for templates, so the manager has nowhere to
  // cache.
  struct PrefsOnly : RoutingPreferencesStore {
    base::Result<RoutingPreferences> LoadRoutingPreferences(const Context&) override { return DefaultPreferences(); }
    base::Error SaveRoutingPreferences(const Context&, const RoutingPreferences&) override { return {}; }
  };
  service_.templates = {Remote("streaming")};
  RoutingManager m(service_.Fetcher(), std::make_shared<PrefsOnly>());
  ASSERT_EQ(m.Templates(ctx_)->size(), 3u);
  service_.fail = true;
  // The same manager received "streaming" a moment ago and still returns only the built-in
  // templates: it keeps no copy of the last answer in memory.
  EXPECT_EQ(*m.Templates(ctx_), BuiltinTemplates());
  EXPECT_FALSE(base::FileExists(CachePath()));
}

TEST_F(RoutingManagerTest, WithdrawnTemplateIsReplacedOnceAndSaved) {
  // The service answers here, with an empty list, so the missing template is really withdrawn and
  // the replacement may be saved. Mode and user rules have to survive that save.
  WritePrefs(
      R"({"mode":"rules","selectedTemplateId":"retired","userRules":[{"type":"field","ip":["10.9.0.0/16"],"outboundTag":"direct"}]})");
  auto m = Manager();
  auto first = m.ResolvePreferences(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->SelectedTemplateID, "bypass-cn");
  EXPECT_EQ(first->TemplateFallbackReason, "template_unavailable");
  EXPECT_EQ(first->Mode.Text(), "rules");
  ASSERT_EQ(first->UserRules.size(), 1u);
  // The fallback reason is for the caller only and is not written to the file.
  EXPECT_EQ(Read(PrefsPath()),
            "{\n  \"mode\": \"rules\",\n  \"selectedTemplateId\": \"bypass-cn\",\n  \"userRules\": [\n    {\n"
            "      \"type\": \"field\",\n      \"ip\": [\n        \"10.9.0.0/16\"\n      ],\n"
            "      \"outboundTag\": \"direct\"\n    }\n  ]\n}");
  auto second = m.ResolvePreferences(ctx_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SelectedTemplateID, "bypass-cn");
  // The file now names an existing template, so the second pass has nothing to replace and gives
  // no reason.
  EXPECT_EQ(second->TemplateFallbackReason, "");
}

// A passing outage (no answer, no cache) must not cost the user a template
// that only the service offers: the fallback serves this build only.
TEST_F(RoutingManagerTest, OutageNeverOverwritesStoredChoice) {
  // Kept as compact text on purpose: a save writes indented JSON, so even a rewrite with equal
  // content would show in the comparison.
  const std::string stored = R"({"mode":"rules","selectedTemplateId":"streaming","userRules":null})";
  WritePrefs(stored);
  service_.fail = true;
  auto m = Manager();
  auto built = m.BuildConfigWithPreferences(ctx_);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->Preferences.SelectedTemplateID, "bypass-cn");
  EXPECT_EQ(built->Preferences.TemplateFallbackReason, "template_unavailable");
  // Index 0 is the rule for the control-plane host, so the template's first rule is at index 1.
  EXPECT_EQ(built->Config.at("rules")[1].at("domain")[0], "geosite:cn");
  EXPECT_EQ(Read(PrefsPath()), stored);

  // A cache that predates the template behaves the same way.
  service_.fail = false;
  service_.templates = {};
  // The successful empty answer stores a cache without "streaming". With the service failing
  // again, that cache answers, but a template missing from it does not count as withdrawn; only a
  // live answer decides that.
  ASSERT_TRUE(m.Templates(ctx_));
  service_.fail = true;
  ASSERT_TRUE(m.ResolvePreferences(ctx_));
  EXPECT_EQ(Read(PrefsPath()), stored);

  // Once the service answers with the template, the choice is back.
  service_.fail = false;
  service_.templates = {Remote("streaming")};
  // Nothing had to be restored: the file still named "streaming", and the template can be found
  // again.
  auto back = m.BuildConfigWithPreferences(ctx_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Preferences.SelectedTemplateID, "streaming");
  EXPECT_EQ(back->Config.at("rules")[1].at("domain")[0], "geosite:netflix");
}

TEST_F(RoutingManagerTest, PreferenceFileForms) {
  // Empty texts turn into the defaults, and a null or missing rule list sets UserRulesAbsent,
  // while an empty list does not. Text that cannot be decoded gives the full defaults and one
  // support line.
  struct Row {
    const char* name;
    const char* text;
    RoutingPreferences want;
    bool supportLine;
  } rows[] = {
      {"empty_texts", R"({"mode":"","selectedTemplateId":"","userRules":[]})",
       RoutingPreferences{.Mode = Mode::kGlobal, .SelectedTemplateID = "bypass-cn"}, false},
      {"null_rules", R"({"mode":"direct","selectedTemplateId":"bypass-cn","userRules":null})",
       RoutingPreferences{.Mode = Mode::kDirect, .SelectedTemplateID = "bypass-cn", .UserRulesAbsent = true}, false},
      {"no_rules_member", R"({"mode":"direct","selectedTemplateId":"bypass-cn"})",
       RoutingPreferences{.Mode = Mode::kDirect, .SelectedTemplateID = "bypass-cn", .UserRulesAbsent = true}, false},
      {"truncated", R"({"mode":"rules","selectedTem)", DefaultPreferences(), true},
      {"wrong_type", R"({"mode":7})", DefaultPreferences(), true},
  };
  for (const auto& r : rows) {
    // The lines pile up over the rows, so the count below needs a fresh list.
    support_.clear();
    WritePrefs(r.text);
    auto got = Store()->LoadRoutingPreferences(ctx_);
    ASSERT_TRUE(got) << r.name << ": " << got.error().Text();
    EXPECT_EQ(*got, r.want) << r.name;
    EXPECT_EQ(support_.size(), r.supportLine ? 1u : 0u) << r.name;
    EXPECT_EQ(Read(PrefsPath()), r.text) << r.name << ": the file must not be rewritten by a read";
  }
}

TEST_F(RoutingManagerTest, AbsentAndEmptyRuleListsRoundTripApart) {
  // The default preferences have no rule list and are stored with null; a present but empty list
  // is stored as []. Merging the two would break the comparison after loading.
  const std::pair<RoutingPreferences, const char*> rows[] = {
      {DefaultPreferences(), R"({"mode":"global","selectedTemplateId":"bypass-cn","userRules":null})"},
      {RoutingPreferences{.Mode = Mode::kRules, .SelectedTemplateID = "bypass-cn"},
       R"({"mode":"rules","selectedTemplateId":"bypass-cn","userRules":[]})"},
  };
  for (const auto& [prefs, text] : rows) {
    ASSERT_FALSE(Store()->SaveRoutingPreferences(ctx_, prefs));
    // Parsing and dumping again removes the indentation of the file, so the expected text can be
    // compact.
    EXPECT_EQ(json::Dump(*json::Parse(Read(PrefsPath()))), text);
    auto back = Store()->LoadRoutingPreferences(ctx_);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, prefs) << text;
  }
}

TEST_F(RoutingManagerTest, DamagedPreferencesStillConnect) {
  WritePrefs("{\"mode\":\"rules\",");
  auto built = Manager().BuildConfigWithPreferences(ctx_);
  ASSERT_TRUE(built) << built.error().Text();
  // The readable part said "rules", but nothing is taken from a damaged file: the defaults apply
  // as a whole.
  EXPECT_EQ(built->Preferences.Mode.Text(), "global");
  ASSERT_EQ(support_.size(), 1u);
}

TEST_F(RoutingManagerTest, SaveWritesAtomicallyWithDefaults) {
  auto store = Store();
  // Mode and template are left empty and are filled in by the save. The rule list is written as []
  // because UserRulesAbsent is not set.
  ASSERT_FALSE(
      store->SaveRoutingPreferences(ctx_, RoutingPreferences{.TemplateFallbackReason = "template_unavailable"}));
  EXPECT_EQ(Read(PrefsPath()),
            "{\n  \"mode\": \"global\",\n  \"selectedTemplateId\": \"bypass-cn\",\n  \"userRules\": []\n}");
  struct stat st {};
  ASSERT_EQ(stat(PrefsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file has to be alone in the folder, so a temporary file left over from the save would fail
  // here.
  EXPECT_EQ(test::ListDir(dir_.File("data")), std::vector<std::string>{"routing-preferences.json"});
}

// Damaged text gives defaults, but a failed read is passed on: the user's real choice may still be
// there, so it must not pass for a missing file.
TEST_F(RoutingManagerTest, UnreadablePreferencesFail) {
  // A folder where the file should be cannot be read: that error is returned.
  ASSERT_FALSE(base::MakeDirs(PrefsPath()));
  auto built = Manager().BuildConfigWithPreferences(ctx_);
  EXPECT_FALSE(built);
}

TEST_F(RoutingManagerTest, NoStoreUsesDefaults) {
  RoutingManager m(service_.Fetcher(), nullptr);
  auto built = m.BuildConfigWithPreferences(ctx_);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->Preferences, DefaultPreferences());
  // No hosts were given either, so the direct rule is left out and only the catch-all remains.
  EXPECT_EQ(built->Config.at("rules").dump(), R"([{"network":"tcp,udp","outboundTag":"proxy","type":"field"}])");
}

}  // namespace
}  // namespace tavro::routing
