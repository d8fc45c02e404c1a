#include "routing/routing.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/strings.h"
#include "httptransport/url.h"

namespace tavro::routing {

namespace {

constexpr const char* kDomainStrategy = "IPIfNonMatch";

Section NewSection(Section rules) {
  Section s = Section::object();
  s["domainStrategy"] = kDomainStrategy;
  s["rules"] = std::move(rules);
  return s;
}

Section FieldRule(std::string outbound) {
  Section r = Section::object();
  r["type"] = "field";
  r["outboundTag"] = std::move(outbound);
  return r;
}

Section TaggedRule(const char* tag, std::string outbound) {
  Section r = FieldRule(std::move(outbound));
  r["ruleTag"] = tag;
  return r;
}

Section StringList(const std::vector<std::string>& items) {
  Section a = Section::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// The control-plane rule, or null when no host is configured.
Section ControlPlaneRule(const std::vector<std::string>& hosts) {
  auto domains = ControlPlaneDomains(hosts);
  if (domains.empty()) return nullptr;
  Section r = FieldRule("direct");
  r["domain"] = StringList(domains);
  return json::Sorted(std::move(r));
}

Section DefaultRule(std::string outbound) {
  Section r = FieldRule(std::move(outbound));
  r["network"] = "tcp,udp";
  return json::Sorted(std::move(r));
}

const Template& SelectedTemplate(const ConfigBuilder& b, std::vector<Template>& merged) {
  for (const auto& t : b.Templates) {
    if (t.ID == b.SelectedTemplateID) return t;
  }
  merged = MergeTemplates(b.Templates);
  for (const auto& t : merged) {
    if (t.ID == kDefaultTemplateID) return t;
  }
  // MergeTemplates always holds a "bypass-cn".
  return merged.front();
}

Section BuildRulesMode(const ConfigBuilder& b) {
  Section rules = Section::array();
  if (Section cp = ControlPlaneRule(b.ControlPlaneHosts); !cp.is_null()) rules.push_back(std::move(cp));
  for (const auto& r : b.UserRules) rules.push_back(RuleMap(r));
  std::vector<Template> merged;
  const Template& selected = SelectedTemplate(b, merged);
  for (const auto& r : selected.Rules) rules.push_back(RuleMap(r));
  Section lan = FieldRule("direct");
  lan["ip"] = StringList(LANCIDRs());
  rules.push_back(json::Sorted(std::move(lan)));
  rules.push_back(DefaultRule(selected.DefaultOutbound.empty() ? "proxy" : selected.DefaultOutbound));
  return NewSection(std::move(rules));
}

Section BuildMode(const ConfigBuilder& b) {
  if (b.Mode == Mode::kDirect) {
    Section rules = Section::array();
    rules.push_back(DefaultRule("direct"));
    return NewSection(std::move(rules));
  }
  if (b.Mode == Mode::kRules) return BuildRulesMode(b);
  Section rules = Section::array();
  if (Section cp = ControlPlaneRule(b.ControlPlaneHosts); !cp.is_null()) rules.push_back(std::move(cp));
  rules.push_back(DefaultRule("proxy"));
  return NewSection(std::move(rules));
}

bool IsLANRule(const Section& rule) {
  auto it = rule.find("ruleTag");
  return it != rule.end() && it->is_string() && base::HasPrefix(it->get_ref<const std::string&>(), kLANTagPrefix);
}

}  // namespace

const std::vector<std::string>& LANCIDRs() {
  static const std::vector<std::string> kList = {
      "10.0.0.0/8",  "172.16.0.0/12",      "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16", "100.64.0.0/10",
      "224.0.0.0/4", "255.255.255.255/32", "::1/128",        "fc00::/7",    "fd00::/8",       "fe80::/10",
      "ff00::/8"};
  return kList;
}

std::vector<std::string> ControlPlaneDomains(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    if (!h.empty()) out.push_back("domain:" + h);
  }
  return out;
}

std::vector<std::string> ControlPlaneHostsFromBaseURLs(const std::vector<std::string>& baseURLs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& u : baseURLs) {
    auto url = httptransport::ParseURL(u);
    if (!url) continue;
    std::string h = base::ToLower(url->host);
    if (h.empty() || !seen.insert(h).second) continue;
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<Template> BuiltinTemplates() {
  Template cn;
  cn.ID = kDefaultTemplateID;
  cn.Name = "China Direct";
  cn.Description = "Direct China and private networks; all other traffic uses VPN.";
  cn.Icon = "compass";
  cn.DefaultOutbound = "proxy";
  cn.Rules = {Rule{.Type = "field", .Domain = {"geosite:cn"}, .OutboundTag = "direct"},
              Rule{.Type = "field", .IP = {"geoip:cn", "geoip:private"}, .OutboundTag = "direct"}};
  Template smart;
  smart.ID = kSmartRoutingTemplateID;
  smart.Name = "Local Network";
  smart.Description = "Direct LAN, loopback, link-local and .local traffic; all other traffic uses VPN.";
  smart.Icon = "compass";
  smart.DefaultOutbound = "proxy";
  smart.Rules = {Rule{.Type = "field", .Domain = {"domain:local"}, .IP = LANCIDRs(), .OutboundTag = "direct"}};
  return {std::move(cn), std::move(smart)};
}

Section RuleMap(const Rule& rule) {
  Section r = Section::object();
  r["type"] = rule.Type;
  r["outboundTag"] = rule.OutboundTag;
  if (!rule.Domain.empty()) r["domain"] = StringList(rule.Domain);
  if (!rule.IP.empty()) r["ip"] = StringList(rule.IP);
  if (!rule.Port.empty()) r["port"] = rule.Port;
  if (!rule.Network.empty()) r["network"] = rule.Network;
  return json::Sorted(std::move(r));
}

Section ConfigBuilder::Build() const {
  return ApplyLANPolicy(BuildMode(*this), AllowLAN, {}, ControlPlaneHosts);
}

Section ApplyLANPolicy(const Section& section, std::optional<bool> allowLAN,
                       const std::vector<std::string>& searchDomains,
                       const std::vector<std::string>& controlPlaneHosts) {
  if (!allowLAN.has_value()) return section;
  Section out = section.is_object() ? section : Section::object();
  const std::string localOutbound = *allowLAN ? "direct" : "proxy";

  Section rules = Section::array();
  auto cpDomains = ControlPlaneDomains(controlPlaneHosts);
  if (!cpDomains.empty()) {
    Section control = TaggedRule(kLANControlTag, "direct");
    control["domain"] = StringList(cpDomains);
    rules.push_back(json::Sorted(std::move(control)));
  }
  Section loopback = TaggedRule(kLANLoopbackTag, "direct");
  loopback["ip"] = StringList({"127.0.0.0/8", "::1/128"});
  rules.push_back(json::Sorted(std::move(loopback)));

  std::vector<std::string> privateRanges;
  for (const auto& c : LANCIDRs()) {
    if (c != "127.0.0.0/8" && c != "::1/128") privateRanges.push_back(c);
  }
  Section priv = TaggedRule(kLANPrivateTag, localOutbound);
  priv["ip"] = StringList(privateRanges);
  rules.push_back(json::Sorted(std::move(priv)));

  std::vector<std::string> domains = {"domain:local", "domain:lan", "domain:home.arpa"};
  for (const auto& d : searchDomains) {
    if (!d.empty()) domains.push_back("domain:" + d);
  }
  Section domain = TaggedRule(kLANDomainTag, localOutbound);
  domain["domain"] = StringList(domains);
  rules.push_back(json::Sorted(std::move(domain)));

  if (auto it = out.find("rules"); it != out.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_object() && !IsLANRule(r)) rules.push_back(r);
    }
  }
  out["rules"] = std::move(rules);
  return out;
}

std::vector<Template> MergeTemplates(const std::vector<Template>& list) {
  std::set<std::string> ids;
  for (const auto& t : list) ids.insert(t.ID);
  std::vector<Template> out;
  for (auto& b : BuiltinTemplates()) {
    if (!ids.count(b.ID)) out.push_back(std::move(b));
  }
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::vector<Template> FromRemoteTemplates(const std::vector<RemoteTemplate>& list) {
  std::vector<Template> out;
  out.reserve(list.size());
  for (const auto& r : list) {
    Template t;
    t.DisplayName = r.DisplayName;
    t.DisplayDescription = r.DisplayDescription;
    t.EffectSummary = r.EffectSummary;
    t.IconEmoji = r.IconEmoji;
    t.Recommended = r.Recommended;
    t.DisplayHidden = r.DisplayHidden;
    t.DisplayLocale = r.DisplayLocale;
    t.ID = r.ID;
    t.Name = r.Name;
    t.Description = r.Description;
    t.Icon = r.Icon;
    t.DefaultOutbound = r.DefaultOutbound;
    for (const auto& rr : r.Rules) {
      t.Rules.push_back(Rule{.Type = rr.Type,
                             .Domain = rr.Domain,
                             .IP = rr.IP,
                             .Port = rr.Port,
                             .Network = rr.Network,
                             .OutboundTag = rr.OutboundTag});
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tavro::routing
