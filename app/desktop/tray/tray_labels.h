// The texts of the tray menu, worked out from the records the tray reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/tray/tray_backend.h"

namespace tavro::tray {

inline constexpr const char* kTooltip = "Zelmar VPN";
inline constexpr const char* kInitialStatus = "Status: Checking...";
inline constexpr const char* kInitialRoute = "Node: Not connected";
inline constexpr const char* kNodesLabel = "Nodes";
inline constexpr const char* kOpenLabel = "Open Zelmar VPN";
inline constexpr const char* kUpgradeLabel = "Upgrade";
inline constexpr const char* kConnectLabel = "Connect...";
inline constexpr const char* kDisconnectLabel = "Disconnect";
inline constexpr const char* kQuitLabel = "Quit Zelmar VPN";
inline constexpr const char* kStatusUnavailable = "Status: Service unavailable";
inline constexpr const char* kRouteUnavailable = "Node: Unavailable";
inline constexpr const char* kRecoveringStatus = "正在恢复连接…";
inline constexpr const char* kFindingRoute = "Node: Finding an available route…";
inline constexpr const char* kAutoItemLabel = "Automatic selection (recommended)";
inline constexpr const char* kRecentHeader = "Recently used";
inline constexpr const char* kClearRecent = "Clear recently used";

// The most characters a text from the service keeps in a menu label.
inline constexpr size_t kTrayTextMax = 48;

// A text from the service as one menu line: control characters, line breaks
// and direction controls become spaces, runs of white space one, the ends are
// trimmed, and a text over kTrayTextMax characters is cut with an ellipsis.
std::string TrayText(std::string_view text);
// The text between first-strong isolate marks (U+2068 ... U+2069), so that a
// name written in the other direction keeps its place in the label.
std::string Isolated(std::string_view text);
// A server of the node sub-menu: its name, else its city, else its country
// (never a blank item), as an isolated one-line text.
std::string ServerTrayLabel(const ServerInfo& s);

// "Connected", "Connecting", "Disconnected", "Disconnecting", else the text.
std::string TrayStatusLabel(std::string_view state);
// The diagnostics item's label in the interface language.
std::string DiagnosticsTrayLabel(std::string_view language);
// The trimmed texts of a list without the empty ones, in order.
std::vector<std::string> CompactStrings(const std::vector<std::string>& parts);
// "name - city, country", "name", "city, country", the node id or "Unknown".
std::string ConnectionRouteLabel(const CurrentConnectionInfo& c);
// "Free · CC", "CC · name" or "name", with "(Locked, Node offline, Connected)".
std::string RecentTrayLabel(const RecentServerInfo& r);
// The text the node sub-menu is built from: the JSON of {servers, recents}.
std::string NodesSignature(const ServerListInfo& servers, const std::vector<RecentServerInfo>& recents);

}  // namespace tavro::tray
