#include "config/preparer.h"

#include <unistd.h>

#include <climits>

#include "base/strings.h"
#include "config/wireguard.h"

namespace tavro::config {

std::string deviceNameFromHost(const Result<std::string>& hostname) {
  if (!hostname || hostname->empty()) return "Linux PC";
  return *hostname;
}

std::string defaultDeviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  Result<std::string> host = base::Fail(base::Error::New("gethostname failed"));
  if (gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  return deviceNameFromHost(host);
}

std::string ConnectionPreparation::String() const {
  std::string s = "ConnectionPreparation{node=" + Connect.NodeID + " protocol=" + Server.Protocol;
  if (!WireGuardConfig.empty()) {
    s += " host=" + Server.Host + " port=" + std::to_string(Server.Port) + " kind=wireguard";
  } else {
    s += " host=" + Server.Host + " port=" + std::to_string(Server.Port) + " flow=" + Server.Config.Flow +
         " security=" + Server.Config.Security + " sni=" + Server.Config.SNI;
  }
  s += " mode=" + RoutingPreferences.Mode.Text() + " template=" + RoutingPreferences.SelectedTemplateID + "}";
  return s;
}

ConnectionPreparer::ConnectionPreparer(ConnectionPreparerOptions opts) : opts_(std::move(opts)) {}

Result<RoutingChoice> ConnectionPreparer::RoutingCandidate(const Context& ctx) const {
  const bool applies = opts_.routingEnabled && opts_.routingEnabled();
  if (applies) {
    auto built = opts_.routingManager.BuildConfigWithPreferences(ctx);
    if (!built) return base::Fail(built.error());
    return RoutingChoice{std::move(built->Config), std::move(built->Preferences)};
  }
  auto prefs = opts_.routingManager.loadPreferences(ctx);
  if (!prefs) return base::Fail(prefs.error());
  routing::ConfigBuilder b;
  b.Mode = routing::Mode::kGlobal;
  b.ControlPlaneHosts = opts_.routingManager.ControlPlaneHosts();
  RoutingChoice choice{b.Build(), std::move(*prefs)};
  choice.Preferences.Mode = routing::Mode::kGlobal;
  if (choice.Preferences.SelectedTemplateID.empty())
    choice.Preferences.SelectedTemplateID = routing::kDefaultTemplateID;
  return choice;
}

Result<ConnectionPreparer::Routed> ConnectionPreparer::prepareRouting(const Context& ctx,
                                                                      const XrayConnectionConfig& conn) const {
  auto choice = RoutingCandidate(ctx);
  if (!choice) return base::Fail(choice.error());
  // The control-plane hosts come from the client's configured addresses,
  // which the routing manager holds for every build.
  XrayBuilder builder = opts_.xrayBuilder;
  builder.ControlPlaneHosts = opts_.routingManager.ControlPlaneHosts();
  auto doc = builder.Build(conn, choice->Config);
  if (!doc) return base::Fail(doc.error());
  return Routed{std::move(*doc), std::move(*choice)};
}

Result<RoutedDocument> ConnectionPreparer::PrepareRouting(const Context& ctx, const apirecords::ServerInfo& node) const {
  auto conn = FromServerInfo(node);
  if (!conn) return base::Fail(conn.error());
  auto routed = prepareRouting(ctx, *conn);
  if (!routed) return base::Fail(routed.error());
  return RoutedDocument{std::move(routed->document), std::move(routed->choice.Preferences)};
}

Result<std::string> ConnectionPreparer::deviceID(const Context& ctx) const {
  if (!opts_.deviceIDProvider) return std::string();
  return opts_.deviceIDProvider(ctx);
}

Result<ConnectionPreparation> ConnectionPreparer::Prepare(const Context& ctx, const std::string& nodeID) const {
  if (nodeID.empty()) return base::Fail(base::Error::New("node id is required"));
  if (!opts_.serverService) return base::Fail(base::Error::New("no server service"));
  auto node = opts_.serverService(ctx, nodeID);
  if (!node) return base::Fail(node.error());

  ConnectionPreparation prep;
  if (node->IsWireGuard()) {
    auto wg = WireGuardFromServerInfo(*node);
    if (!wg) return base::Fail(wg.error());
    try {
      prep.WireGuardConfig = json::Dump(wg->ToJson());
    } catch (...) {
      return base::Fail(base::Error::New("encode wireguard config"));
    }
  } else {
    auto conn = FromServerInfo(*node);
    if (!conn) return base::Fail(conn.error());
    auto routed = prepareRouting(ctx, *conn);
    if (!routed) return base::Fail(routed.error());
    prep.XrayConfig = std::move(routed->document);
    prep.RoutingConfig = std::move(routed->choice.Config);
    prep.RoutingPreferences = std::move(routed->choice.Preferences);
  }

  auto id = deviceID(ctx);
  if (!id) return base::Fail(id.error());
  prep.Connect.NodeID = nodeID;
  prep.Connect.Product = "tavro";
  prep.Connect.Platform = "linux";
  prep.Connect.DeviceID = std::move(*id);
  prep.Connect.DeviceName = opts_.deviceNameProvider ? opts_.deviceNameProvider() : defaultDeviceName();
  prep.Connect.AppVersion = opts_.appVersion;
  prep.Server = std::move(*node);
  return prep;
}

}  // namespace tavro::config
