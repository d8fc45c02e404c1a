// NewApp with the platform token store on a real session bus with
// gnome-keyring: a guest session made through the App's coordinator keeps its
// token key in the Secret Service.
#include "app_fixture.h"
#include "base/files.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

class AppKeyring : public AppFixture {};

TEST_F(AppKeyring, GuestSessionKeepsItsKeyInTheSecretService) {
  ASSERT_NE(::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under with_keyring.sh";
  build({}, /*platformCodec=*/true);
  auto session = AppTestPeer::session(*app_).EnsureSession(base::Background());
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_TRUE(session->IsGuest);
  EXPECT_TRUE(base::FileExists(dataDir() + "/token.bin"));
  EXPECT_FALSE(base::FileExists(dataDir() + "/.token-key"));
  EXPECT_EQ(app_->GetDebugInfo(base::Background()).TokenProtection, "linux-secret-service");
  EXPECT_FALSE(app_->ServiceShutdown());
}

}  // namespace
}  // namespace tavro::desktop
