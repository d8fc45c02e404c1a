// The connection preparer: a node identifier becomes everything a tunnel
// start needs — the node record, the engine document or the WireGuard
// description, the routing choice the document was built from, and the
// connect report for the service.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "apirecords/records_reports.h"
#include "apirecords/records_servers.h"
#include "base/context.h"
#include "base/result.h"
#include "base/seams.h"
#include "config/xray_builder.h"
#include "routing/manager.h"

namespace tavro::config {

using base::Context;
using base::Result;

// Fetches a node's configuration record (the node-configuration endpoint).
using ConfigFetcher = std::function<Result<apirecords::ServerInfo>(const Context&, const std::string& nodeID)>;
using base::DeviceIDProvider;

// Everything the lifecycle needs to start one tunnel. XrayConfig and
// WireGuardConfig carry credentials: log String(), never the documents.
struct ConnectionPreparation {
  apirecords::ServerInfo Server;
  std::string XrayConfig;       // VLESS: the engine document
  std::string WireGuardConfig;  // WireGuard: the description as JSON
  apirecords::ConnectRequest Connect;
  std::optional<routing::Section> RoutingConfig;  // VLESS: the map handed to the builder
  routing::RoutingPreferences RoutingPreferences;

  // Redacted summary: node, protocol, host, port, flow, security and SNI.
  std::string String() const;
};

// The routing map and preferences that apply now.
struct RoutingChoice {
  routing::Section Config;
  routing::RoutingPreferences Preferences;
};

struct RoutedDocument {
  std::string Document;
  routing::RoutingPreferences Preferences;
};

struct ConnectionPreparerOptions {
  ConfigFetcher serverService;
  routing::RoutingManager routingManager;
  DeviceIDProvider deviceIDProvider;
  std::string appVersion;
  XrayBuilder xrayBuilder;
  // Whether the routing map applies now; absent: never.
  std::function<bool()> routingEnabled;
  // The connect report's device name; absent: defaultDeviceName.
  std::function<std::string()> deviceNameProvider;
};

class ConnectionPreparer {
 public:
  explicit ConnectionPreparer(ConnectionPreparerOptions opts);

  // The options it was made with, to make a variant (another engine builder).
  const ConnectionPreparerOptions& Options() const { return opts_; }

  Result<ConnectionPreparation> Prepare(const Context& ctx, const std::string& nodeID) const;
  // The engine document for a VLESS node record with the routing that applies now.
  Result<RoutedDocument> PrepareRouting(const Context& ctx, const apirecords::ServerInfo& node) const;
  Result<RoutingChoice> RoutingCandidate(const Context& ctx) const;

 private:
  // The engine document and the routing it was built with.
  struct Routed {
    std::string document;
    RoutingChoice choice;
  };
  Result<Routed> prepareRouting(const Context& ctx, const XrayConnectionConfig& conn) const;
  Result<std::string> deviceID(const Context& ctx) const;

  ConnectionPreparerOptions opts_;
};

// The machine's host name, or "Linux PC" when it cannot be read or is empty.
std::string defaultDeviceName();
// The same rule over a given host-name answer.
std::string deviceNameFromHost(const Result<std::string>& hostname);

}  // namespace tavro::config
