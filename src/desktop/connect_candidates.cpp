#include "desktop/connect_candidates.h"

#include <map>

#include "base/strings.h"
#include "desktop/records_servers.h"

namespace tavro::desktop {

std::string ladderServerCountry(const apirecords::GroupedServer& s) {
  const std::string* location = s.Display && s.Display->Location ? &s.Display->Location->CountryCode : nullptr;
  for (const std::string* c : {location, &s.CountryCode, &s.Country}) {
    if (c && !base::TrimSpace(*c).empty()) return normalizeCountryCode(*c);
  }
  return normalizeCountryCode("");
}

std::string ladderServerCity(const apirecords::GroupedServer& s) {
  if (s.Display && s.Display->Location) {
    const std::string city = base::ToLower(base::TrimSpace(s.Display->Location->City));
    if (!city.empty()) return city;
  }
  return base::ToLower(base::TrimSpace(s.City));
}

const access::Section* ladderSectionOf(const std::vector<access::Section>& sections, const std::string& nodeID) {
  for (const auto& section : sections) {
    for (const auto& s : section.Servers) {
      if (access::NodeID(s) == nodeID) return &section;
    }
  }
  return nullptr;
}

std::vector<RegionCandidate> ladderSameRegionCandidates(const std::vector<access::Section>& sections,
                                                        const CandidateEligible& eligible,
                                                        const std::set<std::string>& excluded, int limit,
                                                        const apirecords::GroupedServer& origin) {
  std::vector<RegionCandidate> out;
  const std::string originID = access::NodeID(origin);
  const access::Section* section = ladderSectionOf(sections, originID);
  const std::string country = ladderServerCountry(origin);
  if (!section || country.empty() || country == "XX" || limit <= 0) return out;

  std::set<std::string> seen{originID};
  std::map<std::string, const apirecords::GroupedServer*> byID;
  for (const auto& s : section->Servers) byID.emplace(access::NodeID(s), &s);

  auto offer = [&](const apirecords::GroupedServer& s, const char* source) {
    if (static_cast<int>(out.size()) >= limit) return;
    const std::string id = access::NodeID(s);
    if (id.empty() || seen.count(id) || excluded.count(id)) return;
    if (ladderServerCountry(s) != country || access::IsWireGuardServer(s)) return;
    if (eligible && !eligible(s)) return;
    seen.insert(id);
    out.push_back(RegionCandidate{s, source});
  };

  for (const auto& alt : origin.Alternates) {
    auto it = byID.find(std::string(base::TrimSpace(alt)));
    if (it != byID.end()) offer(*it->second, "alternates");
  }
  const std::string city = ladderServerCity(origin);
  if (!city.empty()) {
    for (const auto& s : section->Servers) {
      if (ladderServerCity(s) == city) offer(s, "list_order");
    }
  }
  for (const auto& s : section->Servers) offer(s, "list_order");
  return out;
}

std::string LadderTrace::sourceOf(const std::string& nodeID) const {
  auto it = sources.find(nodeID);
  return it != sources.end() && !it->second.empty() ? it->second : "list_order";
}

std::shared_ptr<LadderTrace> ladderTraceOf(const base::Context& ctx) {
  const auto* t = ctx.Value(ladderTraceKey);
  return t ? *t : nullptr;
}

}  // namespace tavro::desktop
