// The records of the disconnect queue: a queued report, a replaced guest's
// connection and what a replay gathered.
#pragma once

#include <cstdint>
#include <string>

#include "apirecords/records_reports.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tavro::desktop {

// One entry of "pending-disconnects.json".
struct PendingDisconnect {
  apirecords::DisconnectRequest Request;
  base::Time CreatedAt;  // UTC
  int64_t Attempts = 0;
  std::string LastError;
  bool ReplacedGuest = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using P = PendingDisconnect;
    return std::make_tuple(F("request", &P::Request), F("createdAt", &P::CreatedAt), F("attempts", &P::Attempts),
                           F("lastError", &P::LastError, Omit::kEmpty),
                           F("replacedGuest", &P::ReplacedGuest, Omit::kEmpty));
  }
};

// A connection of a guest account that a different guest replaced.
struct GuestDisconnectConnection {
  std::string nodeID;
  std::string connectionID;
  std::string requestID;
  uint64_t generation = 0;
  bool operator==(const GuestDisconnectConnection&) const = default;
  // Whether the report belongs to this connection.
  bool Owns(const apirecords::DisconnectRequest& report) const;
};

struct GuestDisconnectEvent {
  std::string id;
  bool discarded = false;  // once set, never cleared
};

// What a replay of the queue gathered: the latest successful answer (with the
// latest traffic state any answer carried) and the last send error.
struct DisconnectReplay {
  apirecords::DisconnectResponse answer;
  bool answered = false;  // at least one send succeeded
  base::Error err;
};

}  // namespace tavro::desktop
