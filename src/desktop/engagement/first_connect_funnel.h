// The first-connect funnel: once per fresh installation, how far a new user
// got from the first start to the first working connection (the first
// start, the daemon installation's authorisation prompt and its answer, the
// first counted connection attempt and its result), as events in a persisted
// outbox ("first-connect-funnel.json"). An installation that already held
// files of the client when the funnel first ran is an upgrade and never
// queues anything.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/engagement/funnel_outbox.h"

namespace tavro::desktop {

inline constexpr const char* kFirstConnectFunnelFile = "first-connect-funnel.json";

// Files of earlier versions of the client whose presence marks an upgrade,
// in the order they are looked up.
inline constexpr const char* kLegacyUserDataFiles[] = {
    "session.json",         "token.bin",           "token.txt",         "desktop-settings.json",
    "routing-preferences.json", "app-config.json", "api-base-url.txt",  "device_id",
    "active-connection.json", "pending-disconnects.json", "user-disconnected", "connection-mode.json",
    "recent-servers",
};

// Whether any of the legacy files exists in the data directory; a look-up
// that fails other than by absence is the error.
base::Result<bool> hasLegacyUserData(const std::string& dataDir);

// The state of an upgraded or unreadable installation: nothing can be
// queued in it.
FunnelState closedFunnelState();

class FirstConnectFunnel : public FunnelOutbox {
 public:
  // Reads (or decides and writes) the state; a failed read other than a
  // missing file, a failed legacy look-up or a failed first save is the
  // error. clock null: the system clock.
  static base::Result<std::shared_ptr<FirstConnectFunnel>> Load(const std::string& dataDir, base::Clock* clock,
                                                                std::function<void(const std::string&)> log);

  explicit FirstConnectFunnel(Options opts) : FunnelOutbox(std::move(opts)) {}

  // Queues "first_open" once for a fresh installation.
  bool recordFirstOpen();
  // Queues a permission event while the window is open.
  bool recordPermission(const std::string& event, const std::string& result);
  // The attempt's start and whether it is the counted one (the window is
  // open and no other counted attempt runs).
  struct ConnectStart {
    base::SysTime at;
    bool counted = false;
  };
  ConnectStart beginConnect();
  // Forgets the running attempt; the next one may count.
  void abandonConnect();
  // Queues the attempt and its result, closing the window.
  bool finishConnect(base::SysTime start, const std::string& result);

 private:
  bool windowOpenLocked() const;
  FunnelEvent newEvent(const std::string& event, const std::string& result, base::SysTime at) const;

  bool inFlight_ = false;  // guarded by mu_
};

// Whether a connect run's final error counts as the first attempt: no error
// does; a sandbox permission error or the daemon-unavailable code
// "LOCAL_SERVICE_UNAVAILABLE" does not; anything else does.
bool countsAsConnectAttempt(const base::Error& err);
// "success", "cancelled", "timeout" or "failed".
std::string firstConnectResult(const base::Context& run, const base::Error& err);

}  // namespace tavro::desktop
