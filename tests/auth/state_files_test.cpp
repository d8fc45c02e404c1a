// Every store of the data folder against what may stand in place of its file:
// a FIFO (whose open would wait for a writer for ever) or a link to /dev/zero
// (which never ends). Each load refuses the file at once with a clear error or,
// where the store has no error to give, falls back without waiting; and each
// store removes the temporary files a crashed save left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "appconfig/manager.h"
#include "auth/device_id.h"
#include "auth/session_store.h"
#include "auth/token_vault.h"
#include "base/files.h"
#include "logging/journal.h"
#include "routing/manager.h"
#include "test_support/temp_dir.h"
#include "traffic/merger.h"

namespace tavro {
namespace {

struct StoreCase {
  const char* file;  // inside the data folder
  // Loads through the store; returns the error it reports (empty where the
  // store swallows read errors by design).
  std::function<base::Error(const std::string& dataDir)> load;
  bool reportsError;
};

std::shared_ptr<auth::ProtectedTokenStore> vault(const std::string& d) {
  return std::make_shared<auth::ProtectedTokenStore>(auth::ProtectedTokenStoreOptions{
      .path = base::JoinPath(d, "token.bin"),
      .legacyPath = base::JoinPath(d, "token.txt"),
      .codec = std::make_shared<auth::LinuxCodec>(d, nullptr),
  });
}

std::vector<StoreCase> storeCases() {
  return {
      {"session.json",
       [](const std::string& d) {
         auth::SessionStore s(base::JoinPath(d, "session.json"), nullptr);
         auto r = s.Load(base::Background());
         return r ? base::Error() : r.error();
       },
       true},
      {"token.bin",
       [](const std::string& d) {
         auto r = vault(d)->LoadToken(base::Background());
         return r ? base::Error() : r.error();
       },
       true},
      {".token-key",
       [](const std::string& d) {
         // An unreadable key file counts as no key: a token saved now is sealed with a new one.
         auth::LinuxCodec codec(d, nullptr);
         auto r = codec.Encrypt("token");
         return r ? base::Error() : r.error();
       },
       false},
      {"device_id",
       [](const std::string& d) {
         auth::DeviceIDStore s({.path = base::JoinPath(d, "device_id")});
         auto r = s.DeviceID();
         return r ? base::Error() : r.error();
       },
       true},
      {"routing-preferences.json",
       [](const std::string& d) {
         routing::FilePreferencesStore s({.path = base::JoinPath(d, "routing-preferences.json")});
         auto r = s.LoadRoutingPreferences(base::Background());
         return r ? base::Error() : r.error();
       },
       true},
      {"routing-templates.json",
       [](const std::string& d) {
         routing::FilePreferencesStore s({.path = base::JoinPath(d, "routing-preferences.json")});
         auto r = s.LoadRoutingTemplates(base::Background());
         return r ? base::Error() : r.error();
       },
       true},
      {"app-config.json",
       [](const std::string& d) {
         appconfig::Manager m({.cachePath = base::JoinPath(d, "app-config.json"),
                               .product = "tavro",
                               .platform = "linux",
                               .currentVersion = "1.0.0"});
         EXPECT_FALSE(m.Current().FromCache);
         return base::Error();
       },
       false},
      {"traffic-prompts.json",
       [](const std::string& d) {
         traffic::TrafficStateMerger m(base::JoinPath(d, "traffic-prompts.json"));
         EXPECT_EQ(m.PromptedVersion(), 0);
         return base::Error();
       },
       false},
      {"logs/diagnostics.jsonl",
       [](const std::string& d) {
         logging::DiagnosticStore s(base::JoinPath(d, "logs/diagnostics.jsonl"));
         logging::Record r;
         r.Level = "info";
         r.Cat = "app";
         r.Event = "probe";
         return s.Record(r);
       },
       true},
  };
}

TEST(StateFiles, FifoOrLinkToDevZeroIsRefusedAtOnce) {
  struct Impostor {
    const char* name;
    std::function<int(const std::string&)> make;
  };
  const Impostor impostors[] = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }},
  };
  for (const auto& c : storeCases()) {
    for (const auto& imp : impostors) {
      SCOPED_TRACE(std::string(c.file) + " as " + imp.name);
      test::TempDir tmp;
      const std::string d = tmp.File("data");
      const std::string p = base::JoinPath(d, c.file);
      ASSERT_FALSE(base::MakeDirs(base::DirName(p)));
      ASSERT_EQ(imp.make(p), 0);
      base::Error err = c.load(d);  // the test's own time limit bounds a hang
      if (c.reportsError) {
        ASSERT_TRUE(err);
        EXPECT_TRUE(base::Is(err, base::ErrNotRegularFile)) << err.Text();
        EXPECT_NE(err.Text().find(p + ": not a regular file"), std::string::npos) << err.Text();
      } else {
        EXPECT_FALSE(err) << err.Text();
      }
    }
  }
}

TEST(StateFiles, StoresRemoveTheirCrashedSavesWhenTheyOpen) {
  for (const auto& c : storeCases()) {
    if (std::string(c.file).find('/') != std::string::npos) continue;  // the journal cleans under its lock
    SCOPED_TRACE(c.file);
    test::TempDir tmp;
    const std::string d = tmp.File("data");
    ASSERT_FALSE(base::MakeDirs(d));
    const std::string stale = base::JoinPath(d, std::string(".") + c.file + ".tmp-crashed001");
    const std::string fresh = base::JoinPath(d, std::string(".") + c.file + ".tmp-writing001");
    ASSERT_FALSE(base::WriteFileInPlace(stale, "partial"));
    ASSERT_FALSE(base::WriteFileInPlace(fresh, "partial"));
    struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    (void)c.load(d);  // only the folder's content counts here
    EXPECT_FALSE(base::FileExists(stale));
    EXPECT_TRUE(base::FileExists(fresh));
  }
}

TEST(StateFiles, SignOutRemovesTheAccountsCrashedSaves) {
  test::TempDir tmp;
  const std::string d = tmp.File("data");
  ASSERT_FALSE(base::MakeDirs(d));
  auth::SessionStore store(base::JoinPath(d, "session.json"), vault(d));
  const char* leftovers[] = {".session.json.tmp-crashed001", ".token.bin.tmp-crashed001",
                             ".last-login-email.txt.tmp-crashed001"};
  for (const char* name : leftovers) {
    const std::string p = base::JoinPath(d, name);
    ASSERT_FALSE(base::WriteFileInPlace(p, "partial"));
    struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  }
  ASSERT_FALSE(store.Clear(base::Background()));
  for (const char* name : leftovers) EXPECT_FALSE(base::FileExists(base::JoinPath(d, name))) << name;
}

}  // namespace
}  // namespace tavro
