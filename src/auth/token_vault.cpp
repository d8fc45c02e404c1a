/*
 * Stores the bearer token encrypted with AES-256-GCM and finds the key that opens it again.
 * ProtectedTokenStore handles the files and passes the bytes through its codec; LinuxCodec gets a
 * 32-byte key from the Secret Service or, failing that, from a key file in the data directory, and
 * creates one only when encrypting. The chosen key is cached under mu_, together with its source
 * and how the Secret Service last responded. That last part travels up as an error tag, so
 * LoadToken can tell a key that may come back later from a token that is lost. A plain-text token
 * at the legacy path is moved into the encrypted file on first load.
 */
#include "auth/token_vault.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "auth/secret_service.h"
#include "base/files.h"
#include "base/strings.h"
#include "version/version.h"

namespace tavro::auth {

using base::Error;
using base::Result;

const Error ErrTokenKeyUnavailable = Error::New("token key unavailable");
const Error ErrTokenKeyUnreachable = Error::New("token key store unreachable");
const Error ErrKeyStoreAbsent = Error::New("token key store absent");

namespace {

// Written as the first byte of each blob and also authenticated as associated data, so a blob
// sealed under one format value does not open under another.
constexpr unsigned char kFormat = 0x01;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Layout is format, nonce, ciphertext, tag: 1 + 12 + 16 = 29 bytes before any token text. A
// 40-byte token therefore makes a 69-byte blob.
constexpr size_t kMinBlob = 1 + kNonceSize + kTagSize;

const Error ErrNothingToEncrypt = Error::New("nothing to encrypt");
const Error ErrNothingToDecrypt = Error::New("nothing to decrypt");
const Error ErrUnsupportedFormat = Error::New("unsupported token format");
const Error ErrCiphertextTooShort = Error::New("token ciphertext too short");
const Error ErrCiphertextRejected = Error::New("token ciphertext rejected");
const Error ErrEmptyToken = Error::New("refusing to save an empty token");

Error randomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Error::New("random source failed");
  return {};
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Seals plain under key with nonce; returns ciphertext followed by the tag.
Result<std::string> seal(const std::string& key, const unsigned char* nonce, std::string_view plain) {
  CipherCtx c;
  const unsigned char aad = kFormat;
  std::string out(plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The cipher is chosen first, without key or nonce, because the nonce length has to be set
  // before the nonce is handed over. The update with a null output only feeds the associated data.
  // GCM does not pad, so the ciphertext is as long as plain and the tag goes right after it, at o
  // + plain.size().
  bool ok = c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
            EVP_EncryptUpdate(c.p, nullptr, &len, &aad, 1) == 1 &&
            EVP_EncryptUpdate(c.p, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.p, o + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagSize, o + plain.size()) == 1;
  if (!ok) return base::Fail(Error::New("token encryption failed"));
  return out;
}

// Opens ciphertext+tag under key; nullopt when authentication fails.
std::optional<std::string> open(const std::string& key, const unsigned char* nonce, std::string_view sealed) {
  // OpenSSL reads the key through a bare pointer and cannot see its length, so a short key has to
  // be stopped here. The tag check keeps the subtraction below from wrapping around.
  if (sealed.size() < kTagSize || key.size() != kKeySize) return std::nullopt;
  const size_t n = sealed.size() - kTagSize;
  CipherCtx c;
  const unsigned char aad = kFormat;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(sealed.substr(n));
  int len = 0;
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &len, &aad, 1) == 1 &&
            EVP_DecryptUpdate(c.p, o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.p, o + len, &len) == 1;
  // The tag is compared only in the final step; until that succeeds, out holds unauthenticated
  // bytes and must not leave this function.
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

LinuxCodec::LinuxCodec(std::string dataDir, std::shared_ptr<SecretKeyStore> secrets)
    : dataDir_(std::move(dataDir)), secrets_(std::move(secrets)) {}

std::optional<std::string> LinuxCodec::readKeyFileLocked() const {
  (void)base::RemoveStaleTempFiles(base::JoinPath(dataDir_, ".token-key"));  // a crashed save's leftovers
  auto data = base::ReadFile(base::JoinPath(dataDir_, ".token-key"), 4096);
  // A key file of the wrong length is treated just like a missing one.
  if (!data || data->size() != kKeySize) return std::nullopt;
  return *data;
}

Error LinuxCodec::writeKeyFileLocked(const std::string& key) const {
  if (Error e = base::MakeDirs(dataDir_, 0700)) return e;
  return base::WriteFileAtomic(base::JoinPath(dataDir_, ".token-key"), key);
}

Result<SecretKeyStore::Loaded> LinuxCodec::loadSecretsLocked() {
  // The codec's callers give no context; each Secret Service call bounds itself.
  auto loaded = secrets_->Load(base::Background());
  // Three outcomes are kept apart. Any reply without an error, even one that found no key, counts
  // as answered; ErrKeyStoreAbsent sets neither flag, since no key can be waiting there; any other
  // failure means unreachable, and a key may still exist.
  secretsAnswered_ = loaded.has_value();
  secretsUnreachable_ = !loaded && !base::Is(loaded.error(), ErrKeyStoreAbsent);
  return loaded;
}

// Looks in the cache, then the Secret Service, then the key file, and creates a key only if
// allowCreate is set. The caller must hold mu_.
Result<std::string> LinuxCodec::loadKeyLocked(bool allowCreate) {
  if (key_.size() == kKeySize) return key_;
  if (secrets_) {
    auto loaded = loadSecretsLocked();
    if (loaded && loaded->found && loaded->key.size() == kKeySize) {
      key_ = loaded->key;
      source_ = kKeySourceSecretService;
      return key_;
    }
  }
  if (auto fileKey = readKeyFileLocked()) {
    key_ = *fileKey;
    source_ = kKeySourceKeyFile;
    return key_;
  }
  if (!allowCreate) {
    // The tag leaves the message as it is but lets callers detect with base::Is that the key may
    // only be out of reach for now.
    Error e = ErrTokenKeyUnavailable;
    if (secretsUnreachable_)
      e = WrapWithText(ErrTokenKeyUnavailable, ErrTokenKeyUnavailable.Text()).Tagged(ErrTokenKeyUnreachable);
    return base::Fail(e);
  }
  std::string fresh(kKeySize, '\0');
  if (Error e = randomBytes(reinterpret_cast<unsigned char*>(fresh.data()), fresh.size())) return base::Fail(e);
  // Store returns an error object, so the negation means success. A Secret Service that did not
  // answer the load is not offered the new key; the key file takes it instead. In both branches
  // key_ is set only after the key has been stored, so no token gets sealed under a key that would
  // vanish with the process.
  if (secrets_ && secretsAnswered_ && !secrets_->Store(base::Background(), fresh)) {
    key_ = fresh;
    source_ = kKeySourceSecretService;
    return key_;
  }
  if (Error e = writeKeyFileLocked(fresh)) return base::Fail(e);
  key_ = fresh;
  source_ = kKeySourceKeyFile;
  return key_;
}

Result<std::string> LinuxCodec::Encrypt(std::string_view plain) {
  if (plain.empty()) return base::Fail(ErrNothingToEncrypt);
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto k = loadKeyLocked(true);
    if (!k) return base::Fail(k.error());
    // A copy is taken so that the sealing below runs without the lock.
    key = *k;
  }
  // A new random nonce for each call: repeating one under the same key would break both the
  // secrecy and the authentication of GCM.
  unsigned char nonce[kNonceSize];
  if (Error e = randomBytes(nonce, sizeof nonce)) return base::Fail(e);
  auto sealed = seal(key, nonce, plain);
  if (!sealed) return sealed;
  std::string out;
  out.reserve(1 + kNonceSize + sealed->size());
  out.push_back(static_cast<char>(kFormat));
  out.append(reinterpret_cast<const char*>(nonce), kNonceSize);
  out += *sealed;
  return out;
}

Result<std::string> LinuxCodec::Decrypt(std::string_view blob) {
  if (blob.empty()) return base::Fail(ErrNothingToDecrypt);
  if (static_cast<unsigned char>(blob[0]) != kFormat) return base::Fail(ErrUnsupportedFormat);
  std::lock_guard<std::mutex> lock(mu_);
  // No key is created here, since a fresh one could not open an existing blob.
  auto key = loadKeyLocked(false);
  if (!key) return base::Fail(key.error());
  if (blob.size() < kMinBlob) return base::Fail(ErrCiphertextTooShort);
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 1);
  const std::string_view sealed = blob.substr(1 + kNonceSize);
  if (auto plain = open(*key, nonce, sealed)) return *plain;

  // The token may have been sealed by the other key home (a key file written
  // while the keyring was unreachable, or the keyring item of an earlier run):
  // try every key that can be had before giving up.
  std::vector<std::string> tried{*key};
  // Skips keys of the wrong length and those already tried. A key that works here is not cached:
  // key_ stays the one used for new tokens, and the next save seals the token under it.
  auto tryKey = [&](const std::string& k) -> std::optional<std::string> {
    if (k.size() != kKeySize) return std::nullopt;
    for (const auto& t : tried)
      if (t == k) return std::nullopt;
    tried.push_back(k);
    return open(k, nonce, sealed);
  };
  // Asking again is pointless only if the key just tried came from the Secret Service and its last
  // reply was good. With a key from the key file, the Secret Service is asked now, even if it
  // failed earlier.
  if (secrets_ && !(source_ == kKeySourceSecretService && secretsAnswered_)) {
    auto loaded = loadSecretsLocked();
    if (loaded && loaded->found)
      if (auto plain = tryKey(loaded->key)) return *plain;
  }
  if (auto fileKey = readKeyFileLocked())
    if (auto plain = tryKey(*fileKey)) return *plain;
  Error e = ErrCiphertextRejected;
  if (secretsUnreachable_)
    e = WrapWithText(ErrCiphertextRejected, ErrCiphertextRejected.Text()).Tagged(ErrTokenKeyUnreachable);
  return base::Fail(e);
}

// Before any key has been loaded there is no source yet, and the key file is reported.
std::string LinuxCodec::Name() {
  std::lock_guard<std::mutex> lock(mu_);
  return source_.empty() ? kKeySourceKeyFile : source_;
}

std::shared_ptr<TokenCodec> NewPlatformTokenCodec(const std::string& dataDir) {
  std::shared_ptr<SecretKeyStore> secrets;
  const std::string address = SessionBusAddress();
  // Without a session bus address secrets stays null, and the codec works with the key file alone.
  if (!address.empty()) {
    secrets = std::make_shared<SecretServiceStore>(
        SecretServiceStoreOptions{.channel = version::AppChannel(), .busAddress = address});
  }
  return std::make_shared<LinuxCodec>(dataDir, std::move(secrets));
}

ProtectedTokenStore::ProtectedTokenStore(ProtectedTokenStoreOptions opts)
    : path_(std::move(opts.path)), legacyPath_(std::move(opts.legacyPath)), codec_(std::move(opts.codec)) {
  (void)base::RemoveStaleTempFiles(path_);  // a crashed save's leftovers; the count is of no use here
}

std::shared_ptr<ProtectedTokenStore> NewTokenStore(const std::string& dataDir) {
  return std::make_shared<ProtectedTokenStore>(ProtectedTokenStoreOptions{.path = base::JoinPath(dataDir, "token.bin"),
                                                                          .legacyPath = base::JoinPath(dataDir, "token.txt"),
                                                                          .codec = NewPlatformTokenCodec(dataDir)});
}

// Looks only for the files and decrypts nothing, so it can be true while LoadToken returns an
// empty string.
bool ProtectedTokenStore::HasToken() const {
  return base::FileExists(path_) || (!legacyPath_.empty() && base::FileExists(legacyPath_));
}

Result<std::string> ProtectedTokenStore::LoadToken(const base::Context& ctx) {
  auto data = base::ReadFile(path_, 1 << 20);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return migrateLegacy(ctx);
    return data;
  }
  auto plain = codec_->Decrypt(*data);
  if (!plain) {
    // A key home that did not answer may hold the right key: keep the token
    // and report the failure instead of calling the token absent.
    if (base::Is(plain.error(), ErrTokenKeyUnreachable)) return base::Fail(base::Wrap(plain.error(), "load token: "));
    // With every key home accounted for, a blob that does not open counts as no token. The file
    // itself is left in place.
    return std::string();
  }
  return std::string(base::TrimSpace(*plain));
}

Result<std::string> ProtectedTokenStore::migrateLegacy(const base::Context& ctx) {
  if (legacyPath_.empty()) return std::string();
  auto data = base::ReadFile(legacyPath_, 1 << 20);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::string();
    return data;
  }
  std::string token(base::TrimSpace(*data));
  if (token.empty()) {
    (void)base::RemoveFile(legacyPath_);
    return std::string();
  }
  (void)SaveToken(ctx, token);
  // The token is returned even if saving it failed. SaveToken removes the legacy file only after
  // the encrypted one is written, so a failed migration is tried again on the next load.
  return token;
}

Error ProtectedTokenStore::SaveToken(const base::Context&, std::string_view token) {
  const std::string_view trimmed = base::TrimSpace(token);
  if (trimmed.empty()) return ErrEmptyToken;
  auto blob = codec_->Encrypt(trimmed);
  if (!blob) return blob.error();
  if (Error e = base::MakeDirs(base::DirName(path_), 0700)) return e;
  if (Error e = base::WriteFileAtomic(path_, *blob)) return e;
  // Last on purpose: a crash before this point leaves both files, and LoadToken then prefers the
  // encrypted one.
  if (!legacyPath_.empty()) (void)base::RemoveFile(legacyPath_);
  return {};
}

Error ProtectedTokenStore::ClearToken(const base::Context&) {
  (void)base::RemoveStaleTempFiles(path_);  // each may hold an encrypted token of the account
  // If the encrypted file cannot be removed, the error goes back at once and the legacy file is
  // not touched.
  if (Error e = base::RemoveFile(path_)) return e;
  if (!legacyPath_.empty()) (void)base::RemoveFile(legacyPath_);
  return {};
}

}  // namespace tavro::auth
