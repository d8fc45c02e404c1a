// The result of a connect that succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "desktop/records_servers.h"  // NodeNoticeOutput

namespace tavro::desktop {

struct ConnectResultOutput {
  std::string Status;
  std::string NodeID;
  bool Switched = false;
  int64_t TriedNodes = 0;
  bool ProbePassed = false;
  std::optional<NodeNoticeOutput> Notice;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using R = ConnectResultOutput;
    return std::make_tuple(F("status", &R::Status), F("nodeId", &R::NodeID), F("switched", &R::Switched),
                           F("triedNodes", &R::TriedNodes), F("probePassed", &R::ProbePassed),
                           F("notice", &R::Notice, Omit::kEmpty));
  }
};

}  // namespace tavro::desktop
