// The device identifier: created once on first use, then stable for the life
// of the data directory.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/result.h"

namespace tavro::auth {

// A UUID-shaped identifier from the SHA-256 of the seed, or of "linux:" and
// the host name when the seed is empty.
std::string StableDeviceID(const std::string& seed);

struct DeviceIDStoreOptions {
  std::string path;  // empty: every call fails
  std::string legacySeed;
  std::function<bool()> hasLegacySession;  // absent: no legacy session
};

class DeviceIDStore {
 public:
  explicit DeviceIDStore(DeviceIDStoreOptions opts);

  base::Result<std::string> DeviceID();

 private:
  const std::string path_;
  const std::string legacySeed_;
  const std::function<bool()> hasLegacySession_;
  std::mutex mu_;
  std::string cached_;
};

}  // namespace tavro::auth
