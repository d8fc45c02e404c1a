// The token vault against the desktop's real keyring (gnome-keyring on a
// session bus of its own; see with_keyring.sh).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "auth/secret_service.h"
#include "auth/token_vault.h"
#include "auth/vault_test_util.h"
#include "base/files.h"
#include "test_support/temp_dir.h"
#include "version/version.h"

namespace tavro::auth {
namespace {

TEST(RealKeyring, TokenKeyLivesInTheKeyringAndServesTheNextProcess) {
  ASSERT_FALSE(SessionBusAddress().empty()) << "run through with_keyring.sh";
  test::TempDir tmp;
  const std::string dir = tmp.File("data");
  base::Context ctx;
  auto first = NewTokenStore(dir);
  ASSERT_FALSE(first->SaveToken(ctx, "  real-keyring-token\n"));
  EXPECT_EQ(first->Codec().Name(), kKeySourceSecretService);
  EXPECT_FALSE(base::FileExists(dir + "/.token-key"));
  EXPECT_EQ(test::FileMode(dir + "/token.bin"), 0600u);

  // The key is an item found by the attributes alone.
  SecretServiceStore store({.channel = version::AppChannel(), .busAddress = SessionBusAddress()});
  auto loaded = store.Load(base::Background());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_TRUE(loaded->found);
  EXPECT_EQ(loaded->key.size(), 32u);

  auto next = NewTokenStore(dir);
  auto token = next->LoadToken(ctx);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "real-keyring-token");
  EXPECT_EQ(next->Codec().Name(), kKeySourceSecretService);

  // Storing again replaces the item instead of adding one.
  ASSERT_FALSE(store.Store(base::Background(), loaded->key));
  auto again = store.Load(base::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, loaded->key);

  // A second data directory on the same keyring shares the key.
  const std::string other = tmp.File("other");
  auto second = NewTokenStore(other);
  ASSERT_FALSE(second->SaveToken(ctx, "x"));
  EXPECT_FALSE(base::FileExists(other + "/.token-key"));
}

}  // namespace
}  // namespace tavro::auth
