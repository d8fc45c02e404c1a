// The service's desk for recovery scenarios: more nodes than the data set
// holds, each with its own configuration under GET "/client/config/<id>",
// and probe targets whose answer depends on the node the tunnel runs through
// (the test says which node's probe passes).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "standin_service.h"

namespace tavro::standin {

class LadderDesk {
 public:
  // Serves a VLESS configuration for each of the nodes.
  LadderDesk(Service& service, const std::vector<std::string>& nodeIDs);

  // The probe targets "/ladder-probe-a" and "-b" answer 204 while passes()
  // says so, else 503.
  static void ProbeWhile(Service& service, std::function<bool()> passes);
  static std::vector<std::string> ProbeTargets(Service& service);
  // GET "/client/servers" answers this body (the grouped list the test holds).
  static void ServeServers(Service& service, std::string body);
};

}  // namespace tavro::standin
