// The StartTunnel request made from a prepared connection.
#include "config/start_params.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tavro::config {
namespace {

// Two prepared connections, one for the engine and one for WireGuard, are turned into start
// requests and compared as whole JSON texts, so field order and left-out fields count as much as
// the values.
TEST(StartTunnelParamsFor, EngineAndWireGuardNodes) {
  ConnectionPreparation vless;
  vless.Connect.NodeID = "de-fra-1";
  vless.XrayConfig = R"({"outbounds":[]})";
  vless.RoutingPreferences.Mode = routing::Mode::kRules;
  vless.RoutingPreferences.SelectedTemplateID = "bypass-cn";
  TunnelStartInputs in;
  in.bypass_hosts = {"api.example.test"};
  in.probe_targets = {"https://probe.example.test/"};
  in.keep_connected = true;
  in.connection_id = "c-1";
  // Version 3 also shapes the request id, "routing-3".
  in.routing = RoutingSelectionFor(vless.RoutingPreferences, 3, "d1");
  EXPECT_EQ(json::EncodeText(StartTunnelParamsFor(vless, in)),
            R"({"bypassHosts":["api.example.test"],"probeTargets":["https://probe.example.test/"],)"
            R"("keepConnected":true,"allowLAN":false,"configJson":"{\"outbounds\":[]}","nodeId":"de-fra-1",)"
            R"("connectionId":"c-1","routing":{"preferencesDigest":"d1","mode":"rules","templateId":"bypass-cn",)"
            R"("version":3,"requestId":"routing-3"}})");

  ConnectionPreparation wg;
  wg.Connect.NodeID = "wg-1";
  wg.WireGuardConfig = R"({"privateKey":"k"})";
  // A filled WireGuardConfig wins over XrayConfig, and the protocol field appears.
  wg.XrayConfig = "ignored";
  TunnelStartInputs plain;
  plain.allow_lan = true;
  // Default preferences without a digest leave the routing object out, as happens to the empty
  // lists and connection id.
  plain.routing = RoutingSelectionFor({}, 1);
  EXPECT_EQ(json::EncodeText(StartTunnelParamsFor(wg, plain)),
            R"({"allowLAN":true,"configJson":"{\"privateKey\":\"k\"}","protocol":"wireguard","nodeId":"wg-1"})");
}

}  // namespace
}  // namespace tavro::config
