// The service's desk for the two relays on the API host: analytics batches
// (POST "/api/r/a/batch/") and crash envelopes (POST
// "/api/r/e/api/31/envelope/"). Both are accepted with 200 and kept; the
// desk's record outlives the desk for requests still on their way.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "standin_service.h"

namespace tavro::standin {

class RelayDesk {
 public:
  static constexpr const char* kBatch = "/api/r/a/batch/";
  static constexpr const char* kEnvelope = "/api/r/e/api/31/envelope/";

  explicit RelayDesk(Service& service);

  // The properties of every relayed analytics event of that name, in order.
  std::vector<json::Value> Events(const std::string& name) const;
  // The envelopes received, as sent.
  std::vector<std::string> Envelopes() const;

 private:
  struct Seen {
    std::mutex mu;
    std::vector<json::Value> events;
    std::vector<std::string> envelopes;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

}  // namespace tavro::standin
