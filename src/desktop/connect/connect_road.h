// The connect road: one prepared attempt on one candidate, as named steps
// over the attempt's working state (App::connectPrepared and its steps in
// connect/connect_road.cpp). The clean-up of a failed attempt reads the
// flags the steps leave here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "access/policy.h"
#include "api/endpoints.h"
#include "base/clock.h"
#include "base/context.h"
#include "config/preparer.h"
#include "desktop/app.h"
#include "desktop/records.h"
#include "desktop/reporting/reporting_hooks.h"
#include "desktop/stop/tunnel_stop.h"
#include "ipc/records.h"
#include "reachability/prober.h"

namespace tavro::desktop {

struct ConnectAttempt {
  ConnectAttempt(const ServerSnapshot& snapshot, const apirecords::GroupedServer& server, bool switched,
                 base::Duration budget)
      : snapshot(snapshot), server(server), switched(switched), budget(budget) {}
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;

  // What the attempt was asked for.
  const ServerSnapshot& snapshot;
  const apirecords::GroupedServer& server;
  bool switched = false;       // not the first candidate of its sequence
  base::Duration budget{0};    // 0: none

  // Noted when it begins.
  uint64_t generation = 0;
  std::string nodeID;
  base::SteadyTime began{};
  access::Category category{};
  ReportingConnectRecord* analytics = nullptr;  // null outside a reported attempt
  DesktopSettingsOutput settings;
  config::XrayBuilder builder;
  // The attempt's context: the caller's, under the budget when there is one.
  base::Context ctx;
  base::CancelFunc cancelBudget;
  uint64_t evidence = 0;  // index of the attempt's evidence record

  // The preparation and what follows from it.
  std::optional<config::ConnectionPreparer> preparer;
  config::ConnectionPreparation prep;
  apirecords::ConnectRequest request;
  bool ownership = false;  // the connect report may be retried with a new request id
  bool wireguard = false;
  ipc::StartTunnelParams params;
  base::SteadyTime tunnelStart{};
  ActiveConnection record;

  // The first probe round.
  reachability::Result probe;
  std::string fastStage;  // empty: no early evidence of a dead node
  base::Duration fastDelay{0};

  // Working state read by the clean-up.
  bool reported = false;       // the service has (or may have) recorded a connection
  bool activeSet = false;      // the active record of this attempt was stored
  bool tunnelStarted = false;  // a tunnel start was sent to the daemon
  StopTrigger stopTrigger = StopTrigger::kConnectFailed;
  DisconnectReason failureReason = DisconnectReason::kProbeFailed;
  std::string connectionID;
  std::optional<apirecords::QualityProbe> qualityProbe;
  // A node report that waits for the tunnel's stop; with afterTeardownNeedsStop
  // it runs only when the stop completed.
  std::function<void()> afterTeardown;
  bool afterTeardownNeedsStop = false;
};

}  // namespace tavro::desktop
