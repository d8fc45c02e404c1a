// The stand-in's small, believable account and server data, and the default
// reply of every route.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "standin_service.h"

namespace tavro::standin {

// A VLESS node's record as "/client/config/{id}" answers it (country code
// "DE", "NL" or "JP").
json::Value VlessNodeRecord(const std::string& id, const std::string& name, const std::string& cc,
                            const std::string& city, const std::string& host, int tier);

// The dedicated-node regions the stand-in offers (one available, one not).
json::Value DedicatedRegions();

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class DataSet {
 public:
  DataSet();
  void SetProbeTargets(std::vector<std::string> targets);
  void SetFeatureFlags(std::map<std::string, bool> flags);
  // Serves the grouped list in the old layout: locations with their nodes
  // nested inside, no display blocks.
  void SetLegacyServerList(bool legacy);
  Reply Answer(const RecordedRequest& r);

 private:
  Reply route(const RecordedRequest& r, const std::vector<std::string>& seg);
  json::Value groupedServers();
  json::Value login(const std::string& userID, const std::string& email, bool guest, const std::string& deviceID);

  std::mutex mu_;
  int counter_ = 0;
  std::map<std::string, json::Value> nodes_;  // node id -> ServerInfo
  std::map<std::string, bool> messagesRead_;  // message id -> read
  std::map<std::string, json::Value> dedicatedNodes_;
  std::map<std::string, std::string> deviceNames_;
  std::set<std::string> diagnosticsRequests_;
  std::vector<std::string> probeTargets_;
  std::map<std::string, bool> featureFlags_;
  bool legacyServers_ = false;
};

}  // namespace tavro::standin
