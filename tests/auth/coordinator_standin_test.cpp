// The account layer against the stand-in service over loopback HTTPS: the
// API client with the coordinator's generation and the vault's token, and
// the scripted failures of the service, on a fake clock.
#include <gtest/gtest.h>

#include "auth/device_id.h"
#include "auth/session_coordinator.h"
#include "auth/token_vault.h"
#include "base/files.h"
#include "base/strings.h"
#include "netintel/network_intel_gate.h"
#include "standin_service.h"
#include "test_support/temp_dir.h"

namespace tavro::auth {
namespace {

class StandinAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::Service::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    auto transport = std::make_shared<httptransport::Transport>(cfg);
    vault_ = std::make_shared<ProtectedTokenStore>(ProtectedTokenStoreOptions{
        .path = file("token.bin"), .legacyPath = file("token.txt"), .codec = std::make_shared<LinuxCodec>(dir(), nullptr)});
    devices_ = std::make_shared<DeviceIDStore>(DeviceIDStoreOptions{.path = file("device_id")});
    auto deviceID = [d = devices_](const base::Context&) { return d->DeviceID(); };
    auto client =
        api::NewClient({netintel::WithNetworkIntelligence(), api::WithTransport(transport), api::WithBuiltInBaseURLs({svc_->BaseURL()}),
                        api::WithTokenProvider([v = vault_](const base::Context& c) { return v->LoadToken(c); }),
                        api::WithGenerationProvider([this] { return coord_ ? coord_->Generation() : 1; }),
                        api::WithDeviceIDProvider(deviceID)});
    ASSERT_TRUE(client) << client.error().Text();
    SessionStore store(file("session.json"), vault_);
    coord_ = std::make_unique<SessionCoordinator>(SessionCoordinatorOptions{
        .login = LoginManager({
            .authService = std::make_shared<APIAuthService>(api::NewAuthService(*client, api::DefaultClientIdentity())),
            .sessionStore = store,
            .deviceIDProvider = deviceID,
            .appVersion = "1.1.7",
        }),
        .store = store,
        .hasToken = [v = vault_] { return v->HasToken(); },
        .clock = clock_,
    });
  }

  std::string dir() const { return tmp_.File("data"); }
  std::string file(const std::string& n) const { return tmp_.File("data/" + n); }
  std::string files() const {
    std::string out;
    if (base::FileExists(file("session.json"))) out += "S";
    if (base::FileExists(file("token.bin"))) out += "T";
    return out.empty() ? "-" : out;
  }
  standin::Action jsonError(int status, const std::string& error) {
    standin::Action a;
    a.status = status;
    a.body = "{\"error\":\"" + error + "\"}";
    return a;
  }

  test::TempDir tmp_;
  base::FakeClock clock_;
  std::unique_ptr<standin::Service> svc_;
  std::shared_ptr<ProtectedTokenStore> vault_;
  std::shared_ptr<DeviceIDStore> devices_;
  std::unique_ptr<SessionCoordinator> coord_;
  base::Context ctx_;
};

TEST_F(StandinAccount, GuestThenEmailLoginThenRenewalThenLogout) {
  ASSERT_TRUE(coord_->Restore(ctx_));
  auto guest = coord_->EnsureSession(ctx_);
  ASSERT_TRUE(guest) << guest.error().Text();
  EXPECT_TRUE(guest->IsGuest);
  EXPECT_EQ(guest->DeviceID, *devices_->DeviceID());
  EXPECT_EQ(base::ToWire(coord_->State().phase), "ready");
  EXPECT_EQ(coord_->Generation(), 2u);
  EXPECT_EQ(files(), "ST");
  const std::string guestToken = *vault_->LoadToken(ctx_);
  EXPECT_TRUE(base::HasPrefix(guestToken, "tok-guest-"));

  // The code login carries the guest's token so the service can merge it.
  auto wrong = coord_->Login(ctx_, "ada@example.com", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(coord_->Generation(), 3u);
  auto user = coord_->Login(ctx_, "ada@example.com", standin::Service::kLoginCode);
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->UserID, "user-42");
  EXPECT_EQ(coord_->Generation(), 5u);
  bool merged = false;
  for (const auto& r : svc_->Requests())
    if (r.path == "/auth/verify-code" && r.Header("Authorization") == "Bearer " + guestToken) merged = true;
  EXPECT_TRUE(merged);
  EXPECT_EQ(coord_->State().lastEmail, "ada@example.com");

  // A rejected token renews the e-mail session; the reply of the old
  // generation's request is not involved.
  auto action = coord_->HandleAuthError(
      ctx_, apirecords::decodeAPIError(401, nullptr, R"({"error":"invalid or expired token"})"), EndpointClass::kRead);
  EXPECT_EQ(base::ToWire(action), "rebuilt");
  EXPECT_EQ(svc_->Count("POST", "/client/session/renew"), 1);
  EXPECT_EQ(coord_->Generation(), 5u);
  EXPECT_TRUE(base::HasPrefix(*vault_->LoadToken(ctx_), "tok-user-42-"));

  ASSERT_TRUE(coord_->Logout(ctx_));
  EXPECT_EQ(files(), "-");
  EXPECT_EQ(base::ToWire(coord_->State().phase), "login_required");
  EXPECT_EQ(coord_->EnsureSession(ctx_).error().Text(), "login required");
  EXPECT_EQ(svc_->Count("POST", "/client/register"), 1);
}

TEST_F(StandinAccount, RenewalAnswersDecideTheSession) {
  struct Case {
    const char* name;
    standin::Action answer;
    const char* action;
    const char* phase;
    const char* files;
  };
  standin::Action html;
  html.status = 404;
  html.body = "<html><body>Not Found</body></html>";
  html.content_type = "text/html";
  const Case cases[] = {
      {"renewal refused", jsonError(403, "session_renew_not_allowed"), "login_required", "login_required", "-"},
      {"front door 404", html, "none", "ready", "ST"},
      {"service offers no renewal", jsonError(404, "not found"), "rebuilt", "ready", "ST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(coord_->Restore(ctx_));
    ASSERT_TRUE(coord_->Login(ctx_, "ada@example.com", standin::Service::kLoginCode));
    svc_->Script("POST", "/client/session/renew", c.answer);
    clock_.Advance(std::chrono::seconds(10));  // out of the reuse window of an earlier renewal
    auto action = coord_->HandleAuthError(
        ctx_, apirecords::decodeAPIError(401, nullptr, R"({"error":"invalid or expired token"})"), EndpointClass::kWrite);
    EXPECT_EQ(base::ToWire(action), c.action);
    EXPECT_EQ(base::ToWire(coord_->State().phase), c.phase);
    EXPECT_EQ(files(), c.files);
    (void)coord_->Logout(ctx_);
    (void)coord_->ContinueAsGuest(ctx_);  // lifts the block for the next case
    (void)coord_->Logout(ctx_);
  }
}

TEST_F(StandinAccount, FailingRegistrationBacksOff) {
  ASSERT_TRUE(coord_->Restore(ctx_));
  svc_->Script("POST", "/client/register", jsonError(503, "maintenance"), -1, 1);
  auto first = coord_->EnsureSession(ctx_);
  ASSERT_FALSE(first);
  EXPECT_EQ(coord_->State().failures, 1);
  EXPECT_EQ(coord_->EnsureSession(ctx_).error().Text(),
            "session rebuild is backing off: retry at 2026-01-01T00:00:01Z");
  const int sent = svc_->Count("POST", "/client/register");
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(coord_->EnsureSession(ctx_));
  EXPECT_EQ(svc_->Count("POST", "/client/register"), sent + 1);
  EXPECT_EQ(files(), "ST");
}

}  // namespace
}  // namespace tavro::auth
