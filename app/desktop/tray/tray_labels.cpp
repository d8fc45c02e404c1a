#include "app/desktop/tray/tray_labels.h"

#include "base/strings.h"

namespace tavro::tray {

std::string TrayStatusLabel(std::string_view state) {
  if (state == "connected") return "Connected";
  if (state == "connecting") return "Connecting";
  if (state == "disconnected" || state.empty()) return "Disconnected";
  if (state == "disconnecting") return "Disconnecting";
  return std::string(state);
}

std::string DiagnosticsTrayLabel(std::string_view language) {
  if (language == "ar") return "رفع سجلات التشخيص";
  if (language == "fa") return "بارگذاری گزارش\u200cهای تشخیصی";
  if (language == "tr") return "Tanılama günlüklerini yükle";
  if (language == "zh-Hans") return "上传诊断日志";
  return "Upload diagnostic logs";
}

std::vector<std::string> CompactStrings(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    std::string_view t = base::TrimSpace(p);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string ConnectionRouteLabel(const CurrentConnectionInfo& c) {
  const std::string name(base::TrimSpace(c.name));
  const std::string place(base::TrimSpace(base::Join(CompactStrings({c.city, c.country}), ", ")));
  if (!name.empty() && !place.empty()) return name + " - " + place;
  if (!name.empty()) return name;
  if (!place.empty()) return place;
  if (!base::TrimSpace(c.nodeId).empty()) return c.nodeId;
  return "Unknown";
}

std::string RecentTrayLabel(const RecentServerInfo& r) {
  std::string base;
  if (r.shared) {
    base = "Free · " + r.countryCode;
  } else {
    base = r.countryCode.empty() ? r.name : r.countryCode + " · " + r.name;
  }
  std::vector<std::string> flags;
  if (r.locked) flags.emplace_back("Locked");
  if (r.offline) flags.emplace_back("Node offline");
  if (r.connected) flags.emplace_back("Connected");
  if (flags.empty()) return base;
  return base + " (" + base::Join(flags, ", ") + ")";
}

std::string NodesSignature(const ServerListInfo& servers, const std::vector<RecentServerInfo>& recents) {
  json::Value pair = json::Value::object();
  pair["servers"] = json::EncodeValue(servers);
  pair["recents"] = json::EncodeValue(recents);
  return json::Dump(pair);
}

}  // namespace tavro::tray
