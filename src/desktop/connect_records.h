// What a connect shows the interface: the one progress record it polls, and
// the result of a connect that succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace tavro::desktop {

struct NodeNoticeOutput {
  std::string Code;
  std::string Title;
  std::string Message;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using N = NodeNoticeOutput;
    return std::make_tuple(F("code", &N::Code, Omit::kEmpty), F("title", &N::Title, Omit::kEmpty),
                           F("message", &N::Message, Omit::kEmpty));
  }
};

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
