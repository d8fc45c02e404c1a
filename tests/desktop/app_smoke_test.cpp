// NewApp builds a whole client in a private data folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "auth/token_vault.h"
#include "desktop/app.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

TEST(AppSmoke, BuildsAndShutsDown) {
  test::TempDir dir;
  ::setenv("TAVRO_DATA_DIR", dir.path().c_str(), 1);
  AppOptions opts;
  opts.tokenCodec = std::make_shared<auth::LinuxCodec>(dir.path(), nullptr);
  auto app = NewApp(std::make_shared<ipc::NamedPipeTransport>(dir.File("none.sock")), opts);
  ASSERT_TRUE(app) << app.error().Text();
  EXPECT_EQ((*app)->paths().dataDir, dir.path());
  EXPECT_FALSE((*app)->ServiceShutdown());
}

}  // namespace
}  // namespace tavro::desktop
