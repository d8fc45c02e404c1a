// The display-ready server list the interface and the tray read.
#include "apirecords/errors.h"
#include "base/strings.h"
#include "desktop/app_info.h"
#include "desktop/records_servers.h"

namespace tavro::desktop {

// Trims and upper-cases before testing, so " uk " becomes "UK" and then "GB". The result is two
// ASCII capitals or "XX": "USA", "1A" and blank text give "XX". Only the shape is checked, so "QQ"
// passes as it is.
std::string normalizeCountryCode(std::string_view text) {
  std::string c = base::ToUpper(base::TrimSpace(text));
  if (c == "UK") c = "GB";
  if (c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z') return c;
  return "XX";
}

std::string serverCountryCode(const apirecords::GroupedServer& s) {
  std::vector<std::string> candidates = {s.CountryCode};
  if (s.Display && s.Display->Location) candidates.push_back(s.Display->Location->CountryCode);
  candidates.push_back(s.Country);
  // The first candidate with text decides, even when it normalizes to "XX"; a later one is read
  // only when those before it are blank.
  for (const auto& c : candidates) {
    if (!base::TrimSpace(c).empty()) return normalizeCountryCode(c);
  }
  return normalizeCountryCode("");
}

// The category settles the label for the four kinds named here. For others tier and status decide:
// tier 0 with status "Premium" gives "pro", tier 0 with "online" gives "free", and tier 1 gives
// "pro" whatever the status.
std::string tierLabel(access::Category category, const apirecords::GroupedServer& server) {
  if (category == access::Category::kDedicated || category == access::Category::kIndependentPro) return "pro";
  if (category == access::Category::kFreeShared || category == access::Category::kIndependentFree) return "free";
  const std::string status = base::ToLower(server.Status);
  if (server.Tier <= 0 && !base::Contains(status, "pro") && !base::Contains(status, "premium")) return "free";
  return "pro";
}

std::string localizedServerName(const std::string& name, const std::map<std::string, std::string>& names) {
  if (auto t = base::TrimSpace(name); !t.empty()) return std::string(t);
  // Tried in this order, skipping blank entries; a server named only in another language comes out
  // with an empty name.
  for (const char* lang : {"en", "zh-Hans", "zh"}) {
    auto it = names.find(lang);
    if (it == names.end()) continue;
    if (auto t = base::TrimSpace(it->second); !t.empty()) return std::string(t);
  }
  return "";
}

// Turns each nested node into an entry of its own and passes a group without nodes through
// unchanged, in order: a group of three nodes and a plain server give four entries. Fields not
// assigned below keep their defaults, and of the group's own fields only the country is used, when
// the node has none.
std::vector<apirecords::GroupedServer> flattenLegacyGroups(const std::vector<apirecords::GroupedServer>& servers) {
  std::vector<apirecords::GroupedServer> out;
  for (const auto& group : servers) {
    if (group.Servers.empty()) {
      out.push_back(group);
      continue;
    }
    for (const auto& node : group.Servers) {
      apirecords::GroupedServer g;
      // A node with a blank ID goes by its name, and the protocol entry below carries the same
      // value.
      const std::string id(base::TrimSpace(node.ID).empty() ? base::TrimSpace(node.Name) : base::TrimSpace(node.ID));
      g.ID = id;
      g.Name = node.Name;
      g.NameI18n = node.NameI18n;
      g.CountryCode = node.CountryCode;
      g.City = node.City;
      g.Host = node.Host;
      g.Tier = node.Tier;
      g.Status = node.Status;
      g.Locked = node.Locked;
      g.Quality = node.Quality;
      g.Display = node.Display;
      g.Country = std::string(base::TrimSpace(node.Country).empty() ? base::TrimSpace(group.Country)
                                                                     : base::TrimSpace(node.Country));
      apirecords::ServerProtocolEntry e;
      const std::string_view proto = base::TrimSpace(node.Protocol);
      e.Protocol = proto.empty() ? "vless" : std::string(proto);
      e.NodeID = id;
      e.Port = node.Port;
      e.Status = node.Status;
      g.Protocols.push_back(e);
      out.push_back(std::move(g));
    }
  }
  return out;
}

// Retries suit failures that carry no answer of the API's own: a bare 502 is retried, a 503 with a
// code or error text is not, nor is a 404. Errors of other types count only when they are network
// errors.
bool serverListRetryable(const base::Error& err) {
  if (const apirecords::APIError* a = base::As<apirecords::APIError>(err)) {
    return a->Code.empty() && a->ErrorText.empty() && a->StatusCode >= 500;
  }
  return apirecords::IsNetworkError(err);
}

NetworkAccessOutput networkAccessOutput(const std::optional<apirecords::NetworkAccess>& na) {
  NetworkAccessOutput o;
  if (!na) return o;
  o.Present = true;
  // An unset Allowed reads as true while the other unset flags read as false.
  o.Allowed = na->Allowed.value_or(true);
  o.Mode = na->Mode;
  o.Reason = na->Reason;
  o.IndependentNodesAllowed = na->IndependentNodesAllowed.value_or(false);
  o.SharedNodesAllowed = na->SharedNodesAllowed.value_or(false);
  o.UpgradePromptRequired = na->UpgradePromptRequired.value_or(false);
  return o;
}

ServerOutput serverOutput(const std::string& sectionKey, bool freeSharedEnabled,
                          const std::optional<apirecords::NetworkAccess>& networkAccess, const apirecords::GroupedServer& s) {
  ServerOutput o;
  // Display data counts only at schema version 1; otherwise all three pointers are null and the
  // plain fields are used. They point into s and own nothing.
  const apirecords::ServerDisplay* display = s.Display && s.Display->SchemaVersion == 1 ? &*s.Display : nullptr;
  const apirecords::ServerNaming* naming = display && display->Naming ? &*display->Naming : nullptr;
  const apirecords::ServerLocation* location = display && display->Location ? &*display->Location : nullptr;
  const access::Category category = access::CategoryOf(s);
  if (naming) o.Index = naming->Index;
  o.ID = access::NodeID(s);
  o.ServerID = std::string(base::TrimSpace(s.ID));
  o.Name = localizedServerName(s.Name, s.NameI18n);
  o.PrimaryText = location && !location->PrimaryText.empty() ? location->PrimaryText : o.Name;
  if (naming) o.ShortName = naming->ShortName;
  o.CountryCode = serverCountryCode(s);
  o.Country = o.CountryCode;
  o.City = s.City;
  if (location && !location->City.empty()) o.City = location->City;
  if (location) o.CityLocalized = location->CityLocalized;
  // Must follow both city assignments, or the location would fill the city in again. The empty
  // localized city also keeps the full name below from being composed with it.
  if (category == access::Category::kFreeShared && display) {
    o.City.clear();
    o.CityLocalized.clear();
  }
  if (naming) o.FullName = naming->FullName;
  // "Tokyo" and "JP 01" give "Tokyo · JP 01", replacing the naming's full name; if either is
  // empty, that name stays.
  if (!o.CityLocalized.empty() && !o.ShortName.empty()) o.FullName = o.CityLocalized + " \u00b7 " + o.ShortName;
  if (auto p = access::PreferredProtocol(s.Protocols)) {
    o.Port = p->Port;
    const std::string_view proto = base::TrimSpace(p->Protocol);
    o.Protocol = proto.empty() ? "vless" : std::string(proto);
  } else {
    o.Protocol = "vless";
  }
  o.Status = s.Status;
  o.Tier = tierLabel(category, s);
  o.Category = base::ToWire(category);
  o.SectionKey = sectionKey;
  o.Locked = s.Locked;
  o.LockedReason = s.LockedReason;
  // 42 becomes "42ms"; a missing, zero or negative measurement leaves the latency unset.
  if (s.Quality && s.Quality->LatencyMs > 0) o.Latency = std::to_string(s.Quality->LatencyMs) + "ms";
  o.Recommended = s.Recommended;
  o.Shared = category == access::Category::kFreeShared;
  access::AccessContext actx{freeSharedEnabled, networkAccess};
  const access::AccessVerdict v = access::EvaluateNodeAccess(actx, s);
  o.Access = NodeAccessOutput{v.Allowed, std::string(base::ToWire(v.Reason)), v.UpgradePrompt};
  if (display && display->Reliability && display->Reliability->NoticeRequired.value_or(false)) {
    const auto& r = *display->Reliability;
    o.Notice = NodeNoticeOutput{r.NoticeCode, r.Title, r.Message};
  }
  return o;
}

}  // namespace tavro::desktop
