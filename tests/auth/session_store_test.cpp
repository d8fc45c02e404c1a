/*
 * Checks how a login is kept on disk and used again, through SessionStore, DeviceIDStore and
 * LoginManager. The account goes into session.json and the token into a separate vault, and most
 * tests pin down how the two are combined on loading. The fixture builds a new store over the same
 * paths for each use, so what one step sees of another has gone through the files. The login
 * manager tests reuse that fixture and put a scripted service in place of the network. Each test
 * works in its own temporary directory.
 */
#include "auth/session_store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "auth/device_id.h"
#include "auth/fake_auth_service.h"
#include "auth/login_manager.h"
#include "auth/vault_test_util.h"
#include "base/files.h"
#include "ids/ids.h"
#include "test_support/temp_dir.h"

namespace tavro::auth {
namespace {

using test::FileMode;
using test::ListDir;
using test::ReadAll;

// store() and vault() return new objects on each call, so checks through them read the disk and
// not something cached by the object that wrote it.
class StoreTest : public ::testing::Test {
 protected:
  // The data directory is not created here; the code under test has to do that on its first write.
  std::string file(const std::string& name) const { return tmp_.File("data/" + name); }
  std::shared_ptr<ProtectedTokenStore> vault() const {
    return std::make_shared<ProtectedTokenStore>(ProtectedTokenStoreOptions{
        .path = file("token.bin"),
        .legacyPath = file("token.txt"),
        .codec = std::make_shared<LinuxCodec>(tmp_.File("data"), nullptr),
    });
  }
  SessionStore store() const { return SessionStore(file("session.json"), vault()); }
  void writeSessionFile(const std::string& text) const {
    ASSERT_FALSE(base::MakeDirs(tmp_.File("data")));
    ASSERT_FALSE(base::WriteFileAtomic(file("session.json"), text));
  }
  test::TempDir tmp_;
  base::Context ctx_;
};

// The file's is_logged_in is ignored in both directions; the token decides. A token without a file
// is not a login either, but marks the session dirty. A file that is damaged or has a member of
// the wrong type is an error even though a token exists.
TEST_F(StoreTest, LoggedInComesFromTheVaultNeverFromTheFile) {
  struct Case {
    const char* name;
    bool token;
    std::optional<std::string> file;  // nullopt: no session.json
    bool wantError, wantLoggedIn, wantDirty;
  };
  const Case cases[] = {
      {"file says logged in, no token", false, R"({"is_logged_in": true, "is_guest": true, "user_id": "u"})", false,
       false, false},
      {"file says logged out, token", true, R"({"is_logged_in": false, "is_guest": false, "user_id": "u"})", false,
       true, false},
      {"token without a file", true, std::nullopt, false, false, true},
      {"nothing at all", false, std::nullopt, false, false, false},
      {"damaged file", true, R"({"is_logged_in": tr)", true, false, false},
      {"wrong member type", true, R"({"is_guest": "yes"})", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::string d = tmp.File("data");
    auto v = std::make_shared<ProtectedTokenStore>(
        ProtectedTokenStoreOptions{.path = d + "/token.bin", .codec = std::make_shared<LinuxCodec>(d, nullptr)});
    if (c.token) {
      // SaveToken returns an error, which is true on failure, so ASSERT_FALSE here means that it
      // worked. The file helpers below follow the same pattern.
      ASSERT_FALSE(v->SaveToken(ctx_, "tok"));
    }
    if (c.file) {
      ASSERT_FALSE(base::MakeDirs(d));
      ASSERT_FALSE(base::WriteFileAtomic(d + "/session.json", *c.file));
    }
    auto s = SessionStore(d + "/session.json", v).Load(ctx_);
    ASSERT_EQ(!s, c.wantError);
    // An expected failure has no session to look at.
    if (!s) continue;
    EXPECT_EQ(s->IsLoggedIn, c.wantLoggedIn);
    EXPECT_EQ(s->Dirty, c.wantDirty);
  }
}

TEST_F(StoreTest, SaveLoginWritesTheSessionFileInItsFixedShape) {
  auto answer = test::FakeAuthService::GuestAnswer("g1");
  // The blanks must be gone from the file: merge_status is stored trimmed.
  answer.MergeStatus = "  merged  ";
  auto s = store().SaveLogin(ctx_, answer, "dev-1", true);
  ASSERT_TRUE(s);
  // Compared byte for byte, so the order of members, the two-space indent and the missing final
  // newline are all fixed. The token does not appear in it.
  EXPECT_EQ(ReadAll(file("session.json")),
            "{\n"
            "  \"is_logged_in\": true,\n"
            "  \"is_guest\": true,\n"
            "  \"user_id\": \"g1\",\n"
            "  \"user_email\": \"g1@guest.zelmar.local\",\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"server_device_id\": \"server-device-1\",\n"
            "  \"merge_status\": \"merged\"\n"
            "}");
  EXPECT_EQ(FileMode(file("session.json")), 0600u);
  EXPECT_EQ(FileMode(tmp_.File("data")), 0700u);
  // A guest's pseudo address is no login address.
  EXPECT_FALSE(base::FileExists(file("last-login-email.txt")));
  auto loaded = store().Load(ctx_);
  ASSERT_TRUE(loaded);
  // What SaveLogin returns must equal what a later start loads.
  EXPECT_EQ(*loaded, *s);
}

// The guest flag and the device identifier can each come from the answer or from the argument,
// with opposite precedence: the argument wins for the device, the answer's user for the guest
// flag.
TEST_F(StoreTest, SaveLoginFillsTheRecordFromTheAnswer) {
  struct Case {
    const char* name;
    std::string deviceArg;
    bool guestArg;
    std::optional<bool> userGuest;
    std::string wantDevice;
    bool wantGuest;
  };
  const Case cases[] = {
      {"argument device id wins", "dev-arg", true, std::nullopt, "dev-arg", true},
      {"empty argument takes the answer's", "", true, std::nullopt, "answer-device-id", true},
      {"user's guest flag wins", "d", true, false, "d", false},
      {"user's guest flag wins the other way", "d", false, true, "d", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = test::FakeAuthService::GuestAnswer("g");
    // Replaces the true that GuestAnswer sets. With nullopt the answer is silent and the argument
    // decides.
    answer.User->IsGuest = c.userGuest;
    auto s = store().SaveLogin(ctx_, answer, c.deviceArg, c.guestArg);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->DeviceID, c.wantDevice);
    EXPECT_EQ(s->IsGuest, c.wantGuest);
  }
}

TEST_F(StoreTest, AnswerWithoutTokenStoresNothing) {
  auto answer = test::FakeAuthService::EmailAnswer("u", "a@example.com");
  // A token of blanks counts as missing.
  answer.Token = "  ";
  auto s = store().SaveLogin(ctx_, answer, "d", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "login response missing token");
  // Not even the data directory may exist, so the token has to be checked before anything is
  // written.
  EXPECT_TRUE(ListDir(tmp_.path()).empty());
}

TEST_F(StoreTest, VerifiedEmailTable) {
  struct Case {
    const char* email;
    bool verified;
  };
  const Case cases[] = {
      {"a@example.com", true}, {"  A@Example.com ", true},      {"", false},
      {"   ", false},          {"x@guest.zelmar.local", false}, {"X@GUEST.ZELMAR.LOCAL", false},
  };
  for (const auto& c : cases) {
    Session s;
    s.UserEmail = c.email;
    EXPECT_EQ(s.HasVerifiedEmail(), c.verified) << c.email;
    // For a session with nothing but an address, repair as a guest is allowed exactly when the
    // address is not verified.
    EXPECT_EQ(s.CanRepairAsGuest(), !c.verified) << c.email;
  }
}

// The token is offered for a guest without a verified address, and for a session marked as
// payment-bound although that is no longer a guest. A guest flag next to a verified address is not
// enough.
TEST_F(StoreTest, GuestTokenIsOfferedOnlyForMerging) {
  struct Case {
    const char* name;
    bool save;
    bool guest;
    std::string email;
    bool paymentBound;
    std::string want;
  };
  const Case cases[] = {
      {"guest with pseudo address", true, true, "g@guest.zelmar.local", false, "token-x"},
      {"guest without address", true, true, "", false, "token-x"},
      {"e-mail account", true, false, "a@example.com", false, ""},
      {"guest that carries a verified address", true, true, "a@example.com", false, ""},
      {"payment-bound e-mail", true, false, "a@example.com", true, "token-x"},
      {"no session", false, true, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::string d = tmp.File("data");
    SessionStore st(d + "/session.json",
                    std::make_shared<ProtectedTokenStore>(ProtectedTokenStoreOptions{
                        .path = d + "/token.bin", .codec = std::make_shared<LinuxCodec>(d, nullptr)}));
    if (c.save) {
      auto answer = test::FakeAuthService::GuestAnswer("x");
      answer.User->Email = c.email;
      answer.User->IsGuest = c.guest;
      // GuestAnswer("x") carries token-x, the value the table expects wherever the token is
      // offered.
      ASSERT_TRUE(st.SaveLogin(ctx_, answer, "d", c.guest));
      if (c.paymentBound) {
        // Must follow SaveLogin, since marking needs a stored session to update.
        ASSERT_TRUE(st.MarkPaymentBound(ctx_, c.email));
      }
    }
    auto t = st.GuestToken(ctx_);
    // Having no token to offer is a success with an empty string, not an error.
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.want);
  }
}

TEST_F(StoreTest, MarkPaymentBound) {
  struct Case {
    const char* email;
    const char* wantError;
  };
  // No session exists yet, so these rows also show that the address is checked before the session
  // is looked up. A pseudo address is refused like a blank one, in any letter case.
  for (const auto& c :
       {Case{"", "payment bound email is required"}, Case{"p@Guest.Zelmar.Local", "payment bound email is required"}}) {
    EXPECT_EQ(store().MarkPaymentBound(ctx_, c.email).error().Text(), c.wantError) << c.email;
  }
  EXPECT_EQ(store().MarkPaymentBound(ctx_, "a@example.com").error().Text(), "no local session to update");

  ASSERT_TRUE(store().SaveLogin(ctx_, test::FakeAuthService::GuestAnswer("g"), "d", true));
  // The address is trimmed but keeps its letter case.
  auto s = store().MarkPaymentBound(ctx_, "  Buyer@Example.com ");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->IsGuest);
  EXPECT_TRUE(s->PaymentBoundEmail);
  EXPECT_EQ(s->UserEmail, "Buyer@Example.com");
  // Only the address and the flags change; it is still the guest's account.
  EXPECT_EQ(s->UserID, "g");
  EXPECT_EQ(*store().Load(ctx_), *s);
  // The bound address also becomes the remembered login address.
  EXPECT_EQ(store().LastEmail(), "Buyer@Example.com");
}

TEST_F(StoreTest, ClearKeepsTheLastLoginEmail) {
  ASSERT_TRUE(store().SaveLogin(ctx_, test::FakeAuthService::EmailAnswer("u", " a@example.com "), "d", false));
  EXPECT_EQ(ReadAll(file("last-login-email.txt")), "a@example.com");
  EXPECT_EQ(FileMode(file("last-login-email.txt")), 0600u);
  ASSERT_FALSE(store().Clear(ctx_));
  // Session and token are gone. The key file stays, and so does the address, which has its own
  // ClearLastEmail.
  EXPECT_EQ(ListDir(tmp_.File("data")), (std::vector<std::string>{".token-key", "last-login-email.txt"}));
  EXPECT_EQ(store().LastEmail(), "a@example.com");
  // Clearing again with nothing left is no error; the same holds for ClearLastEmail below.
  EXPECT_FALSE(store().Clear(ctx_));
  ASSERT_FALSE(store().ClearLastEmail());
  EXPECT_FALSE(store().ClearLastEmail());
  EXPECT_EQ(store().LastEmail(), "");
}

// A null vault is allowed: saving succeeds and the account is written, but no token is kept, so
// the loaded session is not logged in.
TEST_F(StoreTest, WithoutTokenStoreNothingIsLoggedIn) {
  SessionStore st(file("session.json"), nullptr);
  ASSERT_TRUE(st.SaveLogin(ctx_, test::FakeAuthService::GuestAnswer("g"), "d", true));
  EXPECT_FALSE(st.Load(ctx_)->IsLoggedIn);
  EXPECT_EQ(*st.GuestToken(ctx_), "");
  EXPECT_FALSE(st.ClearToken(ctx_));
}

TEST(StableDeviceIDTest, SameSeedSameUUIDShapedIdentifier) {
  const std::string a = StableDeviceID("seed");
  EXPECT_EQ(a, StableDeviceID("seed"));
  EXPECT_NE(a, StableDeviceID("seed2"));
  // 32 hex digits for 16 bytes plus four hyphens make 36; the last group starts at index 24 and
  // has 12 digits.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a.substr(24).size(), 12u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[23], '-');
  // The first 16 bytes of SHA-256("seed") (no version bits touched).
  EXPECT_EQ(a, "19b25856-e1c1-50ca-834c-ffc8b59b23ad");
  EXPECT_EQ(StableDeviceID(""), StableDeviceID(""));
}

TEST(DeviceIDStoreTest, CreatedOnceAndKept) {
  test::TempDir tmp;
  const std::string path = tmp.File("data/device_id");
  DeviceIDStore store({.path = path});
  auto id = store.DeviceID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(ids::IsUUID(*id));
  EXPECT_EQ(ReadAll(path), *id + "\n");
  EXPECT_EQ(FileMode(path), 0600u);
  // The identifier is alone in the directory, so writing it left no temporary file behind.
  EXPECT_EQ(ListDir(tmp.File("data")), (std::vector<std::string>{"device_id"}));
  // The cached value wins over a changed file.
  ASSERT_FALSE(base::WriteFileAtomic(path, "other\n"));
  EXPECT_EQ(*store.DeviceID(), *id);
  // A new process reads the file, trimmed.
  EXPECT_EQ(*DeviceIDStore({.path = path}).DeviceID(), "other");
}

// The identifier is derived from the seed only if a seed is given and the legacy test exists and
// returns true; otherwise it is a new UUID. A file holding only white space is treated like no
// file.
TEST(DeviceIDStoreTest, NewIdentifierSources) {
  struct Case {
    const char* name;
    std::string content;  // "-" for no file
    std::string seed;
    std::optional<bool> legacy;  // nullopt: no test given
    bool wantStable;
  };
  const Case cases[] = {
      {"white space only", " \n\t", "", std::nullopt, false},
      {"legacy session with seed", "-", "legacy-seed", true, true},
      {"seed without legacy session", "-", "legacy-seed", false, false},
      {"seed without a test", "-", "legacy-seed", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::string path = tmp.File("device_id");
    if (c.content != "-") {
      ASSERT_FALSE(base::WriteFileInPlace(path, c.content));
    }
    std::function<bool()> test;
    // With nullopt the function stays empty, which the store must accept and not call.
    if (c.legacy) test = [v = *c.legacy] { return v; };
    auto id = DeviceIDStore({.path = path, .legacySeed = c.seed, .hasLegacySession = test}).DeviceID();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id == StableDeviceID(c.seed), c.wantStable);
    // A derived identifier has no UUID version bits set, so it is excused from the IsUUID check.
    EXPECT_TRUE(ids::IsUUID(*id) || c.wantStable);
    // Whatever its source, the identifier is written back, and the blank file is overwritten.
    EXPECT_EQ(ReadAll(path), *id + "\n");
  }
  EXPECT_EQ(DeviceIDStore({}).DeviceID().error().Text(), "device id path is not configured");
}

// If two threads could each create an identifier, the set would hold more than one value.
TEST(DeviceIDStoreTest, ConcurrentCallersGetOneIdentifier) {
  test::TempDir tmp;
  DeviceIDStore store({.path = tmp.File("device_id")});
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  // got has its full size beforehand and each thread writes only its own element, so no lock is
  // needed; the joins come before the elements are read.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = *store.DeviceID(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
}

// Adds a scripted service, shared by every manager a test builds, so its counters and last
// arguments span them all.
class LoginManagerTest : public StoreTest {
 protected:
  LoginManager manager(DeviceIDProvider provider) const {
    return LoginManager(
        {.authService = service_, .sessionStore = store(), .deviceIDProvider = std::move(provider), .appVersion = "9.9.9"});
  }
  // Hands the identifier back untouched, blanks included, so any trimming seen in a test was done
  // by the manager.
  static DeviceIDProvider fixed(std::string id) {
    return [id](const base::Context&) -> base::Result<std::string> { return id; };
  }
  std::shared_ptr<test::FakeAuthService> service_ = std::make_shared<test::FakeAuthService>();
};

// The order is device identifier, then e-mail, then code. The first row has a blank e-mail too,
// yet the provider's own error must come back.
TEST_F(LoginManagerTest, DeviceIdentifierIsCheckedBeforeTheArguments) {
  auto failing = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail(base::Error::New("device store broken"));
  };
  struct Case {
    const char* name;
    DeviceIDProvider provider;
    std::string email, code;
    const char* want;
  };
  const Case cases[] = {
      {"failing provider, blank e-mail", failing, " ", "1", "device store broken"},
      {"blank provider answer", fixed(" \n"), "a@example.com", "1", "device id is unavailable"},
      {"blank e-mail and code", fixed("d"), " ", " ", "email is required"},
      {"blank code", fixed("d"), "a@example.com", " ", "code is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manager(c.provider);
    EXPECT_EQ(m.VerifyCode(ctx_, c.email, c.code).error().Text(), c.want);
    // RequestCode takes no code, so the row with only a blank code would not fail there.
    if (std::string(c.want) != "code is required") {
      EXPECT_EQ(m.RequestCode(ctx_, c.email).error().Text(), c.want);
    }
  }
  // Every row must be refused before the service is reached.
  EXPECT_EQ(service_->Calls("verify") + service_->Calls("request"), 0);
  // Without a provider the host-derived identifier is used.
  ASSERT_TRUE(manager(nullptr).RegisterGuest(ctx_));
  EXPECT_EQ(service_->LastDeviceID(), StableDeviceID(""));
}

TEST_F(LoginManagerTest, GuestTokenTravelsWithTheCodeOnlyForAGuest) {
  auto m = manager(fixed(" dev-7 "));
  ASSERT_TRUE(m.VerifyCode(ctx_, "a@example.com", "123"));
  EXPECT_EQ(service_->LastGuestToken(), "");  // no session yet
  EXPECT_EQ(service_->LastAppVersion(), "9.9.9");
  EXPECT_EQ(service_->LastDeviceID(), "dev-7");

  // The guest takes the place of the stored e-mail session, so the next verification has a guest
  // token to send: token-guest-1, from the fake's first default guest.
  ASSERT_TRUE(m.RegisterGuest(ctx_));
  ASSERT_TRUE(m.VerifyCode(ctx_, " b@example.com ", " 456 "));
  EXPECT_EQ(service_->LastGuestToken(), "token-guest-1");
  // The address given with blanks around it is remembered trimmed.
  EXPECT_EQ(m.LastEmail(), "b@example.com");

  // Now an e-mail session: nothing to merge.
  ASSERT_TRUE(m.VerifyCode(ctx_, "b@example.com", "789"));
  EXPECT_EQ(service_->LastGuestToken(), "");
}

TEST_F(LoginManagerTest, RenewalWithoutUserKeepsTheStoredAccount) {
  auto m = manager(fixed("d"));
  ASSERT_TRUE(m.VerifyCode(ctx_, "a@example.com", "1"));
  // The fake's renewal answer holds only a token, so the user, address and guest flag checked
  // below can only come from the stored session.
  auto renewed = m.RenewSession(ctx_);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->UserID, "user-1");
  EXPECT_EQ(renewed->UserEmail, "a@example.com");
  EXPECT_FALSE(renewed->IsGuest);
  // Read through a new vault, so the renewed token really is on disk.
  EXPECT_EQ(*vault()->LoadToken(ctx_), "renewed-1");

  // Queued for one call only: a register answer whose token is empty.
  service_->Script("register", [] {
    auto a = test::FakeAuthService::GuestAnswer("g");
    a.Token = "";
    return a;
  }());
  EXPECT_EQ(m.RegisterGuest(ctx_).error().Text(), "login response missing token");
  // The refused answer must leave the earlier token in place.
  EXPECT_EQ(*vault()->LoadToken(ctx_), "renewed-1");
  ASSERT_FALSE(m.Logout(ctx_));
  EXPECT_FALSE(vault()->HasToken());
  EXPECT_FALSE(base::FileExists(file("session.json")));
}

}  // namespace
}  // namespace tavro::auth
