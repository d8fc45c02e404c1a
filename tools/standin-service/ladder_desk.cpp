/*
 * Registers fixed or test-driven answers with a service, which asks such responders before its own
 * scripts and data set. The class keeps no state of its own: each closure holds copies of what it
 * needs, so the routes go on answering after a desk object is gone.
 */
#include "ladder_desk.h"

#include "data_set.h"

namespace tavro::standin {

LadderDesk::LadderDesk(Service& service, const std::vector<std::string>& nodeIDs) {
  for (const auto& id : nodeIDs) {
    const std::string body =
        json::Dump(VlessNodeRecord(id, id, "DE", "Frankfurt", id + ".nodes.tavro.test", 0));
    service.Respond("GET", "/client/config/" + id, [body](const RecordedRequest&) -> std::optional<Action> {
      Action a;
      a.body = body;
      return a;
    });
  }
}

void LadderDesk::ProbeWhile(Service& service, std::function<bool()> passes) {
  // Calls passes() again for each probe, on the thread serving that request, so the answer can
  // change from one probe to the next.
  auto answer = [passes](const RecordedRequest&) -> std::optional<Action> {
    Action a;
    a.status = passes() ? 204 : 503;
    a.body = "";
    return a;
  };
  service.Respond("GET", "/ladder-probe-a", answer);
  service.Respond("GET", "/ladder-probe-b", answer);
}

std::vector<std::string> LadderDesk::ProbeTargets(Service& service) {
  return {service.BaseURL() + "ladder-probe-a", service.BaseURL() + "ladder-probe-b"};
}

void LadderDesk::ServeServers(Service& service, std::string body) {
  service.Respond("GET", "/client/servers", [body = std::move(body)](const RecordedRequest&) -> std::optional<Action> {
    Action a;
    a.body = body;
    return a;
  });
}

}  // namespace tavro::standin
