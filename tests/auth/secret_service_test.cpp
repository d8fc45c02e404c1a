// The token key with a Secret Service that misbehaves: our own fake on a
// private bus.
#include "auth/secret_service.h"

#include <gtest/gtest.h>
#include <thread>
#include <optional>

#include "auth/fake_auth_service.h"
#include "auth/fake_secret_service.h"
#include "auth/session_coordinator.h"
#include "auth/token_vault.h"
#include "auth/vault_test_util.h"
#include "base/files.h"
#include "test_support/temp_dir.h"
#include "version/version.h"
#include "test_support/eventually.h"

namespace tavro::auth {
namespace {

using Mode = test::FakeSecretService::Mode;
using test::ReadAll;

class SecretServiceVault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new test::PrivateBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  std::string dir() const { return tmp_.File("data"); }
  std::string file(const std::string& name) const { return base::JoinPath(dir(), name); }
  // A vault as a new process would build it, reaching the private bus.
  std::shared_ptr<ProtectedTokenStore> vault(base::Duration timeout = SecretServiceStoreOptions::kCallTimeout) const {
    auto secrets = std::make_shared<SecretServiceStore>(SecretServiceStoreOptions{
        .channel = version::AppChannel(), .busAddress = bus_->address(), .callTimeout = timeout});
    return std::make_shared<ProtectedTokenStore>(ProtectedTokenStoreOptions{
        .path = file("token.bin"), .legacyPath = file("token.txt"), .codec = std::make_shared<LinuxCodec>(dir(), secrets)});
  }
  static std::string keyWith(char c) { return std::string(32, c); }
  // Seals a token under a given key, as an earlier run would have.
  std::string sealWith(const std::string& key, const std::string& token) const {
    test::TempDir other;
    EXPECT_FALSE(base::WriteFileAtomic(other.File(".token-key"), key));
    return *LinuxCodec(other.path(), nullptr).Encrypt(token);
  }
  void writeKeyFile(const std::string& key) const {
    ASSERT_FALSE(base::MakeDirs(dir()));
    ASSERT_FALSE(base::WriteFileAtomic(file(".token-key"), key));
  }
  void writeBlob(const std::string& blob) const {
    ASSERT_FALSE(base::MakeDirs(dir()));
    ASSERT_FALSE(base::WriteFileAtomic(file("token.bin"), blob));
  }

  static test::PrivateBus* bus_;
  test::TempDir tmp_;
  base::Context ctx_;
};
test::PrivateBus* SecretServiceVault::bus_ = nullptr;

TEST_F(SecretServiceVault, KeyGoesToTheDefaultCollectionWithTheItemsAttributes) {
  test::FakeSecretService service(bus_->address(), Mode::kNormal);
  auto v = vault();
  ASSERT_FALSE(v->SaveToken(ctx_, "tok"));
  EXPECT_EQ(v->Codec().Name(), kKeySourceSecretService);
  EXPECT_FALSE(base::FileExists(file(".token-key")));
  EXPECT_EQ(service.Secret().size(), 32u);
  const std::string channel = version::AppChannel();
  EXPECT_EQ(service.Attributes(),
            (std::map<std::string, std::string>{{"application", "zelmar-vpn"}, {"channel", channel}}));
  EXPECT_EQ(service.Label(), "Zelmar VPN token key (" + channel + ")");

  auto again = vault();
  EXPECT_EQ(again->Codec().Name(), kKeySourceKeyFile);  // nothing loaded yet in this "process"
  EXPECT_EQ(*again->LoadToken(ctx_), "tok");
  EXPECT_EQ(again->Codec().Name(), kKeySourceSecretService);
}

TEST_F(SecretServiceVault, EveryUnusableServiceLeadsToTheKeyFile) {
  struct Case {
    const char* name;
    std::optional<Mode> mode;  // nullopt: nobody owns the name
    int createCalls;           // CreateItem attempts the save makes
  };
  const Case cases[] = {
      {"prompt required", Mode::kPrompt, 1},
      {"locked collection", Mode::kLocked, 0},
      {"never answers", Mode::kHangOpen, 0},
      {"no service", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    std::optional<test::FakeSecretService> service;
    if (c.mode) service.emplace(bus_->address(), *c.mode);
    auto secrets = std::make_shared<SecretServiceStore>(SecretServiceStoreOptions{
        .channel = version::AppChannel(), .busAddress = bus_->address(), .callTimeout = std::chrono::milliseconds(300)});
    const std::string d = tmp.File("data");
    ProtectedTokenStore v({.path = d + "/token.bin", .legacyPath = d + "/token.txt",
                           .codec = std::make_shared<LinuxCodec>(d, secrets)});
    ASSERT_FALSE(v.SaveToken(ctx_, "tok"));
    EXPECT_EQ(v.Codec().Name(), kKeySourceKeyFile);
    EXPECT_EQ(ReadAll(d + "/.token-key").size(), 32u);
    if (service) {
      EXPECT_EQ(service->Calls("CreateItem"), c.createCalls);
    }
    EXPECT_EQ(*v.LoadToken(ctx_), "tok");
  }
}

TEST_F(SecretServiceVault, LockedItemIsReportedAsLocked) {
  test::FakeSecretService service(bus_->address(), Mode::kLocked);
  SecretServiceStore store({.channel = version::AppChannel(), .busAddress = bus_->address()});
  auto loaded = store.Load(base::Background());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "secret service item is locked");
  EXPECT_EQ(service.Calls("GetSecret"), 0);
}

TEST_F(SecretServiceVault, CallThatNeverAnswersEndsAtItsDeadline) {
  test::FakeSecretService service(bus_->address(), Mode::kHangOpen);
  SecretServiceStore store(
      {.channel = version::AppChannel(), .busAddress = bus_->address(), .callTimeout = std::chrono::milliseconds(200)});
  auto loaded = store.Load(base::Background());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Text().find("open session"), std::string::npos) << loaded.error().Text();
}

// The caller's context ends a call that hangs long before the call's own limit.
TEST_F(SecretServiceVault, CallerContextEndsAHangingCall) {
  test::FakeSecretService service(bus_->address(), Mode::kHangOpen);
  SecretServiceStore store(
      {.channel = version::AppChannel(), .busAddress = bus_->address(), .callTimeout = std::chrono::hours(1)});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::optional<base::Result<SecretKeyStore::Loaded>> loaded;
  std::thread caller([&, ctx = ctx] { loaded = store.Load(ctx); });
  EXPECT_TRUE(::tavro::test::Eventually([&] { return service.Calls("OpenSession") > 0; }));
  cancel();
  caller.join();
  ASSERT_TRUE(loaded && !*loaded);
  EXPECT_TRUE(store.Store(ctx, std::string(32, 'k')));  // already ended: not even tried
  EXPECT_EQ(service.Calls("CreateItem"), 0);
}

TEST_F(SecretServiceVault, ItemOfTheWrongSizeIsReplacedByTheNextSave) {
  test::FakeSecretService service(bus_->address(), Mode::kNormal);
  service.SetItem(std::string(31, 'x'));
  auto v = vault();
  ASSERT_FALSE(v->SaveToken(ctx_, "tok"));
  EXPECT_EQ(v->Codec().Name(), kKeySourceSecretService);
  EXPECT_EQ(service.Secret().size(), 32u);
  EXPECT_FALSE(base::FileExists(file(".token-key")));
}

// A key file written while the keyring was unreachable and a keyring item
// from another run: the token opens whichever of the two sealed it.
TEST_F(SecretServiceVault, DecryptionTriesBothKeyHomes) {
  struct Case {
    const char* name;
    char sealedWith;  // 'i' item key, 'f' file key
  };
  for (const Case& c : {Case{"sealed by the key file", 'f'}, Case{"sealed by the keyring item", 'i'}}) {
    SCOPED_TRACE(c.name);
    test::FakeSecretService service(bus_->address(), Mode::kNormal);
    service.SetItem(keyWith('i'));
    writeKeyFile(keyWith('f'));
    writeBlob(sealWith(keyWith(c.sealedWith), "both-homes"));
    auto v = vault();
    auto loaded = v->LoadToken(ctx_);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*loaded, "both-homes");
  }
}

TEST_F(SecretServiceVault, KeyringThatDoesNotAnswerNeverMakesTheTokenVanish) {
  // Sealed by the keyring's key; this start finds the keyring locked, and a
  // key file from an earlier fallback does not open the token.
  writeKeyFile(keyWith('f'));
  writeBlob(sealWith(keyWith('i'), "kept"));
  const std::string blob = ReadAll(file("token.bin"));
  {
    test::FakeSecretService service(bus_->address(), Mode::kLocked);
    auto v = vault();
    auto loaded = v->LoadToken(ctx_);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(base::Is(loaded.error(), ErrTokenKeyUnreachable));
    EXPECT_EQ(ReadAll(file("token.bin")), blob);
  }
  {
    // Once the keyring answers again, the token is there.
    test::FakeSecretService service(bus_->address(), Mode::kNormal);
    service.SetItem(keyWith('i'));
    EXPECT_EQ(*vault()->LoadToken(ctx_), "kept");
  }
  {
    // A keyring that answers but holds no key: the token is truly unreadable.
    test::FakeSecretService service(bus_->address(), Mode::kNormal);
    auto loaded = vault()->LoadToken(ctx_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, "");
  }
}

// A session bus on which no Secret Service exists (none runs and none can be
// started): the key file is the only home the key can have, so a token it
// does not open is unreadable for good and loads as no token.
TEST_F(SecretServiceVault, WithoutAnyServiceAnUnopenableTokenIsNoToken) {
  struct Case {
    const char* name;
    std::optional<std::string> keyFile;  // nullopt: none
  };
  const Case cases[] = {
      {"no key file", std::nullopt},
      {"key file of 31 bytes", std::string(31, 'k')},
      {"key file with another key", keyWith('f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::string d = tmp.File("data");
    ASSERT_FALSE(base::MakeDirs(d));
    if (c.keyFile) {
      ASSERT_FALSE(base::WriteFileAtomic(d + "/.token-key", *c.keyFile));
    }
    ASSERT_FALSE(base::WriteFileAtomic(d + "/token.bin", sealWith(keyWith('i'), "lost")));
    auto secrets = std::make_shared<SecretServiceStore>(
        SecretServiceStoreOptions{.channel = version::AppChannel(), .busAddress = bus_->address()});
    ProtectedTokenStore v({.path = d + "/token.bin", .legacyPath = d + "/token.txt",
                           .codec = std::make_shared<LinuxCodec>(d, secrets)});
    auto loaded = v.LoadToken(ctx_);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*loaded, "");
    EXPECT_TRUE(base::FileExists(d + "/token.bin"));
  }
}

// A start while the keyring is locked: the stored account is neither
// dropped nor replaced by a new guest, and comes back once the keyring
// answers.
TEST_F(SecretServiceVault, SessionSurvivesAStartWithTheKeyringLocked) {
  auto auth = std::make_shared<test::FakeAuthService>();
  auto coordinator = [&] {
    auto v = vault();
    SessionStore store(file("session.json"), v);
    return std::make_unique<SessionCoordinator>(SessionCoordinatorOptions{
        .login = LoginManager({
            .authService = auth,
            .sessionStore = store,
            .deviceIDProvider = [](const base::Context&) -> base::Result<std::string> { return "dev-1"; },
            .appVersion = "1",
        }),
        .store = store,
        .hasToken = [v] { return v->HasToken(); },
    });
  };
  std::string key;
  {
    test::FakeSecretService service(bus_->address(), Mode::kNormal);
    auto c = coordinator();
    ASSERT_TRUE(c->Restore(ctx_));
    ASSERT_TRUE(c->Login(ctx_, "a@example.com", "1"));
    key = service.Secret();
  }
  const std::string blob = ReadAll(file("token.bin"));
  auto locked = std::make_unique<test::FakeSecretService>(bus_->address(), Mode::kLocked);
  auto c = coordinator();
  auto restored = c->Restore(ctx_);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(base::Is(restored.error(), ErrTokenKeyUnreachable));
  EXPECT_EQ(base::ToWire(c->State().phase), "error");
  EXPECT_FALSE(c->EnsureSession(ctx_));
  EXPECT_FALSE(c->ContinueAsGuest(ctx_));
  EXPECT_EQ(auth->Calls("register"), 0);
  EXPECT_EQ(ReadAll(file("token.bin")), blob);
  EXPECT_TRUE(base::FileExists(file("session.json")));

  locked.reset();
  test::FakeSecretService unlocked(bus_->address(), Mode::kNormal);
  unlocked.SetItem(key);
  auto s = c->EnsureSession(ctx_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->UserEmail, "a@example.com");
  EXPECT_EQ(base::ToWire(c->State().phase), "ready");
  EXPECT_EQ(auth->Calls("register"), 0);
}

}  // namespace
}  // namespace tavro::auth
