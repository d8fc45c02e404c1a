#include "app/desktop/tray/tray_labels.h"

#include "base/strings.h"

#include <utility>
#include <vector>

namespace tavro::tray {

namespace {

// The code point at text[i] and its length in bytes; invalid bytes read as
// one replacement character each.
base::UTF8Char decodeAt(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > text.size()) return {0xFFFD, 1};
  char32_t cp = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c >> 6) != 0x2) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

// Characters that would break a one-line label or its text direction.
bool breaksLabel(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFFFD;
}

bool isSpace(char32_t cp) { return cp == ' ' || cp == 0xA0 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A); }

}  // namespace

std::string TrayText(std::string_view text) {
  // The cleaned text, one entry per character.
  std::vector<std::string_view> chars;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    const auto [cp, n] = decodeAt(text, i);
    const std::string_view bytes = text.substr(i, n);
    i += n;
    if (breaksLabel(cp) || isSpace(cp)) {
      pendingSpace = !chars.empty();
      continue;
    }
    if (pendingSpace) chars.push_back(" ");
    pendingSpace = false;
    chars.push_back(bytes);
  }
  const bool cut = chars.size() > kTrayTextMax;
  if (cut) {
    chars.resize(kTrayTextMax - 1);
    while (!chars.empty() && chars.back() == " ") chars.pop_back();
  }
  std::string out;
  for (std::string_view c : chars) out += c;
  if (cut) out += "\u2026";
  return out;
}

std::string Isolated(std::string_view text) { return "\u2068" + std::string(text) + "\u2069"; }

std::string ServerTrayLabel(const ServerInfo& s) {
  for (const std::string* t : {&s.name, &s.city, &s.country, &s.countryCode}) {
    std::string shown = TrayText(*t);
    if (!shown.empty()) return Isolated(shown);
  }
  return "Unknown";
}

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
  const std::string name = TrayText(c.name);
  const std::string place = TrayText(base::Join(CompactStrings({TrayText(c.city), TrayText(c.country)}), ", "));
  if (!name.empty() && !place.empty()) return Isolated(name) + " - " + Isolated(place);
  if (!name.empty()) return Isolated(name);
  if (!place.empty()) return Isolated(place);
  if (!base::TrimSpace(c.nodeId).empty()) return Isolated(TrayText(c.nodeId));
  return "Unknown";
}

std::string RecentTrayLabel(const RecentServerInfo& r) {
  std::string base;
  const std::string cc = TrayText(r.countryCode);
  if (r.shared) {
    base = "Free · " + cc;
  } else {
    const std::string name = TrayText(r.name);
    const std::string shown = name.empty() ? cc : Isolated(name);
    base = cc.empty() || name.empty() ? shown : cc + " · " + shown;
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
