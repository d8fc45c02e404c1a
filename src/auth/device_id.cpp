/*
 * Answers with one identifier per configured path: from memory, then from the file, and only when
 * that is missing or blank by making one and writing it. One mutex spans the whole lookup, so
 * concurrent first calls on a store agree. StableDeviceID is the derived form, used for a legacy
 * session.
 */
#include "auth/device_id.h"

#include <openssl/sha.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "ids/ids.h"

namespace tavro::auth {

using base::Error;
using base::Result;

std::string StableDeviceID(const std::string& seed) {
  std::string text = seed;
  if (text.empty()) {
    char host[256] = {0};
    // Passing one byte less than the zeroed buffer keeps a truncated name terminated.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    text = std::string("linux:") + host;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::array<uint8_t, 16> first{};
  std::copy(digest, digest + 16, first.begin());
  return ids::Format(first);
}

DeviceIDStore::DeviceIDStore(DeviceIDStoreOptions opts)
    : path_(std::move(opts.path)),
      legacySeed_(std::move(opts.legacySeed)),
      hasLegacySession_(std::move(opts.hasLegacySession)) {
  if (!path_.empty()) (void)base::RemoveStaleTempFiles(path_);  // a crashed save's leftovers
}

Result<std::string> DeviceIDStore::DeviceID() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!cached_.empty()) return cached_;
  if (path_.empty()) return base::Fail(Error::New("device id path is not configured"));
  auto data = base::ReadFile(path_, 1 << 16);
  // Errors other than a missing file are returned, since going on would overwrite an identifier
  // that may still be there.
  if (!data && !base::Is(data.error(), base::ErrNotExist)) return base::Fail(data.error());
  if (data) {
    std::string id(base::TrimSpace(*data));
    if (!id.empty()) {
      cached_ = id;
      return cached_;
    }
  }
  std::string id;
  if (!legacySeed_.empty() && hasLegacySession_ && hasLegacySession_())
    id = StableDeviceID(legacySeed_);
  else
    id = ids::NewUUID();
  if (Error e = base::MakeDirs(base::DirName(path_), 0700)) return base::Fail(e);
  if (Error e = base::WriteFileAtomic(path_, id + "\n")) return base::Fail(e);
  // Cached after the write, so an identifier that was not saved is not handed out.
  cached_ = id;
  return cached_;
}

}  // namespace tavro::auth
