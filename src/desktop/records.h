// Output and input records of the App methods in the application core that
// the page reads (JSON keys as the page expects them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavro::desktop {

// Plain records that carry settings, app, connection and debug facts to the page, and the input of
// a tunnel start. Each JsonFields pairs a JSON key with a member, and a member without a pair does
// not reach the JSON. Keys and member names are independent: a member can be renamed freely, but a
// changed key breaks its reader. An Omit rule drops the key when the value is empty or zero;
// without one the key is written with its default.
struct DesktopSettingsOutput {
  bool AllowLANEnabled = false;
  bool AllowLANExplicit = false;
  bool KeepConnectedEnabled = false;
  bool KeepConnectedExplicit = false;
  bool KillSwitchEnabled = false;
  bool AutoReconnectEnabled = false;
  bool LaunchAtLoginEnabled = false;
  bool ConnectOnLaunchEnabled = false;
  bool NotificationsEnabled = false;
  bool DiagnosticLogsEnabled = false;
  std::string DNSOption;
  std::string PreferredProtocol;
  std::string Language;

  static constexpr auto JsonFields() {
    using json::F;
    using S = DesktopSettingsOutput;
    // No key has an Omit rule, so all thirteen are sent, false and empty values included. The page
    // need not read a missing key as "off".
    return std::make_tuple(
        F("allowLANEnabled", &S::AllowLANEnabled), F("allowLANExplicit", &S::AllowLANExplicit),
        F("keepConnectedEnabled", &S::KeepConnectedEnabled), F("keepConnectedExplicit", &S::KeepConnectedExplicit),
        F("killSwitchEnabled", &S::KillSwitchEnabled), F("autoReconnectEnabled", &S::AutoReconnectEnabled),
        F("launchAtLoginEnabled", &S::LaunchAtLoginEnabled), F("connectOnLaunchEnabled", &S::ConnectOnLaunchEnabled),
        F("notificationsEnabled", &S::NotificationsEnabled), F("diagnosticLogsEnabled", &S::DiagnosticLogsEnabled),
        F("dnsOption", &S::DNSOption), F("preferredProtocol", &S::PreferredProtocol), F("language", &S::Language));
  }
  // Compares member by member, so a field added to the record joins the comparison without a
  // change here.
  bool operator==(const DesktopSettingsOutput&) const = default;
};

struct AppInfoOutput {
  std::string Name;
  std::string Version;
  std::string Channel;
  std::string Build;
  std::string StorageScope;
  std::string APIBaseURL;
  std::string Platform;

  static constexpr auto JsonFields() {
    using json::F;
    using S = AppInfoOutput;
    // Only build disappears when empty; the other keys are sent even as empty strings.
    return std::make_tuple(F("name", &S::Name), F("version", &S::Version), F("channel", &S::Channel),
                           F("build", &S::Build, json::Omit::kEmpty), F("storageScope", &S::StorageScope),
                           F("apiBaseUrl", &S::APIBaseURL), F("platform", &S::Platform));
  }
};

// Describes one connection, with details left out where they are unknown. The strings start empty
// and the time starts at zero, so a record filled only in part is still valid output.
struct CurrentConnectionOutput {
  bool AutoSelect = false;
  std::string AutoPool;
  std::string NodeID;
  std::string Name;
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string Protocol;
  std::string Category;
  std::string SectionKey;
  // When the connection started (kept over a relaunch); left out without one.
  base::Time StartedAt;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = CurrentConnectionOutput;
    // Only autoSelect is always written. A default record becomes {"autoSelect":false}, and one
    // with just NodeID "n1" becomes {"autoSelect":false,"nodeId":"n1"}, so the page has to accept
    // each other key as missing.
    return std::make_tuple(F("autoSelect", &S::AutoSelect), F("autoPool", &S::AutoPool, Omit::kEmpty),
                           F("nodeId", &S::NodeID, Omit::kEmpty), F("name", &S::Name, Omit::kEmpty),
                           F("country", &S::Country, Omit::kEmpty), F("countryCode", &S::CountryCode, Omit::kEmpty),
                           F("city", &S::City, Omit::kEmpty), F("protocol", &S::Protocol, Omit::kEmpty),
                           F("category", &S::Category, Omit::kEmpty), F("sectionKey", &S::SectionKey, Omit::kEmpty),
                           F("startedAt", &S::StartedAt, Omit::kZero));
  }
};

// A snapshot of paths, counts and states for diagnosis. The counts start at 0, so a count that was
// not filled in looks the same as a real zero.
struct DebugInfoOutput {
  std::string DataDir;
  std::string Channel;
  std::string SessionPath;
  std::string RoutingPath;
  std::string SettingsPath;
  std::string DisconnectQueuePath;
  int64_t PendingDisconnectCount = 0;
  std::string ConnectionState;
  std::string XrayVersion;
  std::string KillSwitchState;
  bool DiagnosticLogsEnabled = false;
  int64_t LogFileCount = 0;
  // Signed 64-bit. A JSON reader that holds numbers as doubles keeps whole byte counts exact up to
  // 9007199254740992.
  int64_t LogTotalSizeBytes = 0;
  std::string LogDirectory;
  std::string APIBaseURL;
  std::vector<std::string> APICandidates;
  std::vector<std::string> Capabilities;
  std::string TokenProtection;
  int64_t ProbeRecordCount = 0;

  static constexpr auto JsonFields() {
    using json::F;
    using S = DebugInfoOutput;
    // Only xrayVersion can be missing. The two lists have no Omit rule, so their keys stay when
    // the lists are empty.
    return std::make_tuple(
        F("dataDir", &S::DataDir), F("channel", &S::Channel), F("sessionPath", &S::SessionPath),
        F("routingPath", &S::RoutingPath), F("settingsPath", &S::SettingsPath),
        F("disconnectQueuePath", &S::DisconnectQueuePath), F("pendingDisconnectCount", &S::PendingDisconnectCount),
        F("connectionState", &S::ConnectionState), F("xrayVersion", &S::XrayVersion, json::Omit::kEmpty),
        F("killSwitchState", &S::KillSwitchState), F("diagnosticLogsEnabled", &S::DiagnosticLogsEnabled),
        F("logFileCount", &S::LogFileCount), F("logTotalSizeBytes", &S::LogTotalSizeBytes),
        F("logDirectory", &S::LogDirectory), F("apiBaseUrl", &S::APIBaseURL), F("apiCandidates", &S::APICandidates),
        F("capabilities", &S::Capabilities), F("tokenProtection", &S::TokenProtection),
        F("probeRecordCount", &S::ProbeRecordCount));
  }
};

// The argument of the internal StartTunnel.
struct StartTunnelInput {
  // A string member, so JSON text put here is escaped inside the record, not nested as an object:
  // {"a":1} travels as "{\"a\":1}".
  std::string ConfigJSON;
  std::string NodeID;
  std::string ConnectionID;

  static constexpr auto JsonFields() {
    using json::F;
    using S = StartTunnelInput;
    // connectionId is dropped when empty, while an empty nodeId or configJson is still written as
    // "".
    return std::make_tuple(F("configJson", &S::ConfigJSON), F("nodeId", &S::NodeID),
                           F("connectionId", &S::ConnectionID, json::Omit::kEmpty));
  }
};

}  // namespace tavro::desktop
