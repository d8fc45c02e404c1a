/*
 * Saves tokens through the vault, reads them back and inspects the files in between, so both its
 * answers and its on-disk format are pinned. Vaults from the fixture share one folder, so building
 * a second one plays a restarted process that has only the files to go on. Damaged blobs go
 * through the vault, which reports no token, and the codec, which names the cause. The last test
 * derives the session bus address from two environment variables.
 */
#include "auth/token_vault.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/secret_service.h"
#include "auth/vault_test_util.h"
#include "base/files.h"
#include "test_support/temp_dir.h"

namespace tavro::auth {
namespace {

using test::FileMode;
using test::ListDir;
using test::ReadAll;

class KeyFileVault : public ::testing::Test {
 protected:
  // The folder does not exist at first: tests that plant a file call MakeDirs, while the round
  // trip leaves it to SaveToken and so can check its mode.
  std::string dir() const { return tmp_.File("data"); }
  std::string file(const std::string& name) const { return base::JoinPath(dir(), name); }
  // A vault as a new process would build it, with the key file as the only key home.
  std::shared_ptr<ProtectedTokenStore> vault() const {
    return std::make_shared<ProtectedTokenStore>(ProtectedTokenStoreOptions{
        .path = file("token.bin"), .legacyPath = file("token.txt"), .codec = std::make_shared<LinuxCodec>(dir(), nullptr)});
  }
  test::TempDir tmp_;
  base::Context ctx_;
};

TEST_F(KeyFileVault, RoundTripWritesOnlyPrivateFilesAndSurvivesANewProcess) {
  auto v = vault();
  // Errors are true on failure and results true on success, hence ASSERT_FALSE on a save and
  // ASSERT_TRUE on a load.
  ASSERT_FALSE(v->SaveToken(ctx_, "  secret-token \n"));
  EXPECT_EQ(FileMode(dir()), 0700u);
  EXPECT_EQ(FileMode(file("token.bin")), 0600u);
  EXPECT_EQ(FileMode(file(".token-key")), 0600u);
  EXPECT_EQ(ReadAll(file(".token-key")).size(), 32u);
  EXPECT_EQ(ListDir(dir()), (std::vector<std::string>{".token-key", "token.bin"}));
  EXPECT_EQ(v->Codec().Name(), kKeySourceKeyFile);

  const std::string blob = ReadAll(file("token.bin"));
  // One format byte, a 12-byte nonce, ciphertext as long as the trimmed token and a 16-byte tag: 1
  // + 12 + 12 + 16 = 41.
  ASSERT_EQ(blob.size(), 1 + 12 + std::string("secret-token").size() + 16);
  EXPECT_EQ(blob[0], '\x01');
  EXPECT_EQ(blob.find("secret-token"), std::string::npos);

  auto loaded = vault()->LoadToken(ctx_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "secret-token");

  // Every save draws a fresh nonce.
  ASSERT_FALSE(v->SaveToken(ctx_, "secret-token"));
  EXPECT_NE(ReadAll(file("token.bin")), blob);
}

TEST_F(KeyFileVault, RewriteTightensAnOpenFileMode) {
  ASSERT_FALSE(base::MakeDirs(dir()));
  // The umask can narrow the mode asked for here, so the chmod below makes sure the file starts
  // out as 0644.
  ASSERT_FALSE(base::WriteFileInPlace(file("token.bin"), "old", 0644));
  ::chmod(file("token.bin").c_str(), 0644);
  ASSERT_FALSE(vault()->SaveToken(ctx_, "t"));
  EXPECT_EQ(FileMode(file("token.bin")), 0600u);
}

TEST_F(KeyFileVault, UnreadableBlobsLoadAsNoTokenAndStayOnDisk) {
  auto v = vault();
  ASSERT_FALSE(v->SaveToken(ctx_, "good-token"));
  const std::string good = ReadAll(file("token.bin"));
  std::string tampered = good;
  // Flipping one bit of the last byte damages the tag alone; length and format byte stay valid, so
  // only authentication can catch it.
  tampered.back() ^= 0x01;
  std::string otherKeyBlob;
  {
    test::TempDir other;
    LinuxCodec c(other.path(), nullptr);
    otherKeyBlob = *c.Encrypt("good-token");
  }
  struct Case {
    const char* name;
    std::string blob;
    const char* decryptError;
  };
  // The shortest frame is 1 + 12 + 16 = 29 bytes, with no ciphertext. So 28 bytes fail on length,
  // while 29 pass that check and are rejected because the cut-off bytes do not authenticate.
  const Case cases[] = {
      {"format byte 0x02", std::string("\x02") + good.substr(1), "unsupported token format"},
      {"28 bytes", good.substr(0, 28), "token ciphertext too short"},
      {"29 bytes", good.substr(0, 29), "token ciphertext rejected"},
      {"tampered tag", tampered, "token ciphertext rejected"},
      {"sealed under another key", otherKeyBlob, "token ciphertext rejected"},
      {"empty", "", "nothing to decrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFileAtomic(file("token.bin"), c.blob));
    auto loaded = vault()->LoadToken(ctx_);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*loaded, "");
    EXPECT_EQ(ReadAll(file("token.bin")), c.blob);
    // LoadToken hides the cause behind an empty token, so the codec is asked directly.
    LinuxCodec codec(dir(), nullptr);
    auto d = codec.Decrypt(c.blob);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.decryptError);
  }
}

TEST_F(KeyFileVault, KeyFileOfTheWrongSizeIsDisregardedAndReplacedOnSave) {
  for (size_t size : {31u, 33u}) {
    SCOPED_TRACE(size);
    auto v = vault();
    ASSERT_FALSE(v->SaveToken(ctx_, "t1"));
    ASSERT_FALSE(base::WriteFileAtomic(file(".token-key"), std::string(size, 'k')));
    LinuxCodec codec(dir(), nullptr);
    auto d = codec.Decrypt(ReadAll(file("token.bin")));
    ASSERT_FALSE(d);
    // A wrong-sized key counts as a missing key, not as a rejected ciphertext, which is what a
    // valid but different key gives.
    EXPECT_TRUE(base::Is(d.error(), ErrTokenKeyUnavailable));
    EXPECT_EQ(*vault()->LoadToken(ctx_), "");

    auto fresh = vault();
    ASSERT_FALSE(fresh->SaveToken(ctx_, "t2"));
    EXPECT_EQ(ReadAll(file(".token-key")).size(), 32u);
    EXPECT_EQ(*vault()->LoadToken(ctx_), "t2");
  }
}

TEST_F(KeyFileVault, LegacyPlainTokenIsTakenOverAndRemoved) {
  ASSERT_FALSE(base::MakeDirs(dir()));
  ASSERT_FALSE(base::WriteFileInPlace(file("token.txt"), "  legacy-token\n"));
  auto v = vault();
  EXPECT_TRUE(v->HasToken());
  auto loaded = v->LoadToken(ctx_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "legacy-token");
  EXPECT_FALSE(base::FileExists(file("token.txt")));
  EXPECT_TRUE(base::FileExists(file("token.bin")));
  EXPECT_EQ(*vault()->LoadToken(ctx_), "legacy-token");
  EXPECT_EQ(ReadAll(file("token.bin")).find("legacy-token"), std::string::npos);
}

TEST_F(KeyFileVault, EmptyLegacyFileIsDeleted) {
  ASSERT_FALSE(base::MakeDirs(dir()));
  // Blank and newline trim to nothing, so there is no token to seal: the file goes and no
  // token.bin appears.
  ASSERT_FALSE(base::WriteFileInPlace(file("token.txt"), " \n"));
  EXPECT_EQ(*vault()->LoadToken(ctx_), "");
  EXPECT_FALSE(base::FileExists(file("token.txt")));
  EXPECT_FALSE(base::FileExists(file("token.bin")));
}

TEST_F(KeyFileVault, EmptyTokenIsRefusedAndClearKeepsTheKey) {
  auto v = vault();
  EXPECT_FALSE(v->HasToken());
  EXPECT_EQ(v->SaveToken(ctx_, " \t\n").Text(), "refusing to save an empty token");
  EXPECT_FALSE(base::FileExists(file("token.bin")));
  EXPECT_EQ(v->Codec().Encrypt("").error().Text(), "nothing to encrypt");

  ASSERT_FALSE(v->SaveToken(ctx_, "t"));
  // A leftover legacy file would be taken over by the next load and bring a token back, so
  // ClearToken has to remove it too.
  ASSERT_FALSE(base::WriteFileInPlace(file("token.txt"), "stale"));
  const std::string key = ReadAll(file(".token-key"));
  ASSERT_FALSE(v->ClearToken(ctx_));
  EXPECT_FALSE(v->HasToken());
  EXPECT_EQ(ListDir(dir()), (std::vector<std::string>{".token-key"}));
  EXPECT_FALSE(v->ClearToken(ctx_));  // nothing left is no failure
  ASSERT_FALSE(v->SaveToken(ctx_, "t2"));
  EXPECT_EQ(ReadAll(file(".token-key")), key);
}

TEST(SessionBusAddress, TakenFromTheEnvironmentOnly) {
  test::TempDir tmp;
  const std::string withBus = tmp.File("run");
  const std::string withoutBus = tmp.File("empty");
  ASSERT_FALSE(base::MakeDirs(withBus));
  ASSERT_FALSE(base::MakeDirs(withoutBus));
  ASSERT_FALSE(base::WriteFileInPlace(withBus + "/bus", ""));
  struct Case {
    const char* address;  // nullptr: unset
    std::string runtime;  // empty: unset
    std::string want;
  };
  // An explicit address wins even when the runtime folder has a bus; an empty one counts as unset
  // and falls back to that folder, provided it holds a bus file.
  const Case cases[] = {
      {"unix:path=/tmp/x", "", "unix:path=/tmp/x"},
      {"unix:path=/tmp/x", withBus, "unix:path=/tmp/x"},
      {"", withBus, "unix:path=" + withBus + "/bus"},
      {nullptr, withoutBus, ""},
      {nullptr, "", ""},
      {"autolaunch:", "", ""},
  };
  const char* savedAddr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* savedRun = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv and unsetenv may invalidate what getenv returned; later the pointers
  // only tell set from unset.
  const std::string keepAddr = savedAddr ? savedAddr : "";
  const std::string keepRun = savedRun ? savedRun : "";
  for (const auto& c : cases) {
    if (c.address)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!c.runtime.empty())
      ::setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SessionBusAddress(), c.want) << (c.address ? c.address : "(unset)") << " / " << c.runtime;
  }
  // Without any bus the platform codec works from the key file alone.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto codec = NewPlatformTokenCodec(tmp.File("data"));
  ASSERT_TRUE(codec->Encrypt("x"));
  EXPECT_EQ(codec->Name(), kKeySourceKeyFile);
  EXPECT_TRUE(base::FileExists(tmp.File("data/.token-key")));
  // Both variables are unset by now, so one that was missing at the start needs no restoring.
  if (savedAddr) ::setenv("DBUS_SESSION_BUS_ADDRESS", keepAddr.c_str(), 1);
  if (savedRun) ::setenv("XDG_RUNTIME_DIR", keepRun.c_str(), 1);
}

}  // namespace
}  // namespace tavro::auth
