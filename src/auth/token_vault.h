// The token vault: the session's bearer token, encrypted at rest with
// AES-256-GCM in "token.bin". The 32-byte key is made at run time and lives in
// the desktop's Secret Service when one answers, else in ".token-key" beside
// the token.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace tavro::auth {

// No key could be found (and none may be created here).
extern const base::Error ErrTokenKeyUnavailable;
// The Secret Service exists on this session but did not answer usefully
// (locked, timed out, gone), so the key that sealed the token may be there.
// A token that fails to open while this holds is kept, never treated as absent.
extern const base::Error ErrTokenKeyUnreachable;
// A key home that reports it does not exist on this session (no Secret
// Service owns its name and none can be started): it cannot hold the key.
extern const base::Error ErrKeyStoreAbsent;

// Where the session store keeps the token.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual base::Error ClearToken(const base::Context& ctx) = 0;
  virtual base::Result<std::string> LoadToken(const base::Context& ctx) = 0;
  virtual base::Error SaveToken(const base::Context& ctx, std::string_view token) = 0;
};

// The encryption of the token.
class TokenCodec {
 public:
  virtual ~TokenCodec() = default;
  virtual base::Result<std::string> Decrypt(std::string_view blob) = 0;
  virtual base::Result<std::string> Encrypt(std::string_view plain) = 0;
  // Where the key came from: "linux-secret-service" or "linux-keyfile".
  virtual std::string Name() = 0;
};

// A home for the key besides the key file.
class SecretKeyStore {
 public:
  struct Loaded {
    std::string key;
    bool found = false;
  };
  virtual ~SecretKeyStore() = default;
  // Both leave the process; each call also bounds itself.
  virtual base::Result<Loaded> Load(const base::Context& ctx) = 0;
  virtual base::Error Store(const base::Context& ctx, std::string_view key) = 0;
};

inline constexpr const char* kKeySourceSecretService = "linux-secret-service";
inline constexpr const char* kKeySourceKeyFile = "linux-keyfile";

// The Linux codec: the key from the Secret Service item, else ".token-key".
class LinuxCodec : public TokenCodec {
 public:
  // secrets may be null: then only the key file is used.
  LinuxCodec(std::string dataDir, std::shared_ptr<SecretKeyStore> secrets);

  base::Result<std::string> Decrypt(std::string_view blob) override;
  base::Result<std::string> Encrypt(std::string_view plain) override;
  std::string Name() override;

 private:
  base::Result<std::string> loadKeyLocked(bool allowCreate);
  base::Result<SecretKeyStore::Loaded> loadSecretsLocked();
  std::optional<std::string> readKeyFileLocked() const;
  base::Error writeKeyFileLocked(const std::string& key) const;

  const std::string dataDir_;
  const std::shared_ptr<SecretKeyStore> secrets_;
  std::mutex mu_;  // held across key loading and creation, Secret Service calls included
  std::string key_;
  std::string source_;
  // The last Load of the Secret Service succeeded (found or not).
  bool secretsAnswered_ = false;
  // The last Load failed while the service may exist and hold the key.
  bool secretsUnreachable_ = false;
};

// The codec of this platform for a data directory: with a Secret Service
// store when a session bus is configured in the environment.
std::shared_ptr<TokenCodec> NewPlatformTokenCodec(const std::string& dataDir);

struct ProtectedTokenStoreOptions {
  std::string path;        // "token.bin"
  std::string legacyPath;  // "token.txt", moved into path on first read; empty: none
  std::shared_ptr<TokenCodec> codec;
};

// The token vault.
class ProtectedTokenStore : public TokenStore {
 public:
  explicit ProtectedTokenStore(ProtectedTokenStoreOptions opts);

  base::Error ClearToken(const base::Context& ctx) override;
  base::Result<std::string> LoadToken(const base::Context& ctx) override;
  base::Error SaveToken(const base::Context& ctx, std::string_view token) override;
  // "token.bin" exists, or the legacy "token.txt" does. Reads nothing.
  bool HasToken() const;

  const std::string& Path() const { return path_; }
  const std::string& LegacyPath() const { return legacyPath_; }
  TokenCodec& Codec() const { return *codec_; }

 private:
  base::Result<std::string> migrateLegacy(const base::Context& ctx);

  std::string path_;
  std::string legacyPath_;
  std::shared_ptr<TokenCodec> codec_;
};

// The vault for a data directory: "token.bin", legacy "token.txt", and the
// platform codec.
std::shared_ptr<ProtectedTokenStore> NewTokenStore(const std::string& dataDir);

}  // namespace tavro::auth
