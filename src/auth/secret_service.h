// The token key's item in the freedesktop Secret Service, reached with raw
// GDBus calls on a connection of our own to the session bus ("plain" session,
// search by attributes, read, create in the "default" collection).
#pragma once

#include <string>

#include "auth/token_vault.h"
#include "base/context.h"

namespace tavro::auth {

// The session bus named by the environment: DBUS_SESSION_BUS_ADDRESS, else
// the "bus" socket in XDG_RUNTIME_DIR when it exists; empty when neither
// names one. Nothing here ever starts ("autolaunches") a bus.
std::string SessionBusAddress();

struct SecretServiceStoreOptions {
  static constexpr base::Duration kCallTimeout = std::chrono::seconds(3);

  std::string channel;  // the release channel, part of the item's attributes and label
  std::string busAddress;
  // Bounds the session opening, the search and read together, and the
  // creation, each on its own.
  base::Duration callTimeout = kCallTimeout;
};

class SecretServiceStore : public SecretKeyStore {
 public:
  explicit SecretServiceStore(SecretServiceStoreOptions opts);

  base::Result<Loaded> Load(const base::Context& ctx) override;
  base::Error Store(const base::Context& ctx, std::string_view key) override;

 private:
  std::string channel_;
  std::string address_;
  base::Duration timeout_;
};

}  // namespace tavro::auth
