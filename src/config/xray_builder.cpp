#include "config/xray_builder.h"

#include "base/strings.h"
#include "config/ip.h"

namespace tavro::config {

using routing::Section;

const base::Error ErrInvalidConfig = base::Error::New("invalid engine configuration");

namespace {

base::Error Invalid(std::string text) {
  return base::Error::New(std::move(text)).Tagged(ErrInvalidConfig);
}

Section StringList(const std::vector<std::string>& items) {
  Section a = Section::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

Section routingSniffing() {
  Section s = Section::object();
  s["enabled"] = true;
  s["destOverride"] = StringList({"http", "tls", "quic"});
  s["routeOnly"] = true;
  return s;
}

std::string defaultString(const std::string& s, const char* def) {
  return s.empty() ? def : s;
}

Section cloneMap(Section s) {
  return s.is_object() ? std::move(s) : Section::object();
}

bool HasTag(const Section& rule, const char* tag) {
  auto it = rule.find("ruleTag");
  return it != rule.end() && it->is_string() && *it == tag;
}

bool IsLoopback(const std::string& listen) {
  auto addr = ParseAddr(listen);
  if (!addr || !addr->zone.empty()) return false;
  if (!addr->v6) return addr->bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (addr->bytes[i] != 0) return false;
  }
  return addr->bytes[15] == 1;
}

Section Rule(const char* tag, const char* outbound) {
  Section r = Section::object();
  r["ruleTag"] = tag;
  r["type"] = "field";
  r["outboundTag"] = outbound;
  return r;
}

}  // namespace

base::Error XrayConnectionConfig::Validate() const {
  if (ServerAddress.empty()) return Invalid("server address is required");
  if (ServerPort < 1 || ServerPort > 65535) return Invalid("server port is out of range");
  if (UUID.empty()) return Invalid("uuid is required");
  if (Security == "reality" && PublicKey.empty()) return Invalid("reality public key is required");
  return {};
}

std::string XrayConnectionConfig::String() const {
  return "XrayConnectionConfig{host=" + ServerAddress + " port=" + std::to_string(ServerPort) + " flow=" + Flow +
         " security=" + Security + " sni=" + SNI + "}";
}

std::string XrayBuilder::localProxyListenOrDefault() const {
  return defaultString(LocalProxyListen, kDefaultLocalProxyListen);
}

int64_t XrayBuilder::localProxyPortOrDefault() const {
  return LocalProxyPort == 0 ? kDefaultLocalProxyPort : LocalProxyPort;
}

std::vector<std::string> XrayBuilder::dnsServersOrDefault() const {
  std::vector<std::string> out;
  for (const auto& s : DNSServers) {
    if (!s.empty()) out.push_back(s);
  }
  if (out.empty()) out = {"8.8.8.8", "1.1.1.1"};
  return out;
}

Section XrayBuilder::applyLANRouting(const Section& section) const {
  Section m = cloneMap(routing::ApplyLANPolicy(section, AllowLAN, LocalDNSSearchDomains, ControlPlaneHosts));
  auto it = m.find("rules");
  if (it == m.end() || !it->is_array()) return m;
  Section& rules = *it;

  if (KillSwitch && AllowLAN.value_or(false)) {
    for (auto& r : rules) {
      if (!r.is_object()) continue;
      if (HasTag(r, routing::kLANPrivateTag)) r["outboundTag"] = "block";
      if (HasTag(r, routing::kLANDomainTag)) r["outboundTag"] = "proxy";
    }
    if (!LocalNetworkPrefixes.empty()) {
      for (size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].is_object() && HasTag(rules[i], routing::kLANPrivateTag)) {
          Section onlink = Rule(routing::kLANOnLinkTag, "direct");
          onlink["ip"] = StringList(LocalNetworkPrefixes);
          rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(i), std::move(onlink));
          break;
        }
      }
    }
  }
  if (KillSwitch) {
    // Every object is checked, also in a list that holds other values: a rule
    // left "direct" would let traffic past the kill switch.
    for (auto& r : rules) {
      if (!r.is_object()) continue;
      if (HasTag(r, routing::kLANControlTag) || HasTag(r, routing::kLANLoopbackTag) ||
          HasTag(r, routing::kLANOnLinkTag)) {
        continue;
      }
      auto out = r.find("outboundTag");
      if (out != r.end() && out->is_string() && *out == "direct") *out = "proxy";
    }
  }
  return m;
}

Section XrayBuilder::prependDNSRule(Section section) const {
  Section rules = Section::array();
  Section internal = Rule("tavro-internal-dns", "proxy");
  internal["inboundTag"] = StringList({"tavro-internal-dns"});
  rules.push_back(std::move(internal));
  Section dns = Rule("tavro-dns", "dns-out");
  dns["port"] = "53";
  rules.push_back(std::move(dns));
  if (section.is_object()) {
    auto it = section.find("rules");
    if (it != section.end() && it->is_array()) {
      for (auto& r : *it) {
        if (r.is_object()) rules.push_back(std::move(r));
      }
    }
  }
  return rules;
}

Section XrayBuilder::dnsServers() const {
  Section servers = Section::array();
  if (AllowLAN.value_or(false)) {
    std::vector<std::string> domains = {"domain:local", "domain:lan", "domain:home.arpa"};
    for (const auto& d : LocalDNSSearchDomains) {
      if (!d.empty()) domains.push_back("domain:" + d);
    }
    Section local = Section::object();
    local["address"] = "localhost";
    local["domains"] = StringList(domains);
    local["skipFallback"] = true;
    servers.push_back(std::move(local));
  }
  for (const auto& s : dnsServersOrDefault()) servers.push_back(s);
  return servers;
}

Section XrayBuilder::proxyOutbound(const XrayConnectionConfig& conn) const {
  Section user = Section::object();
  user["id"] = conn.UUID;
  user["encryption"] = "none";
  user["flow"] = conn.Flow;
  Section server = Section::object();
  server["address"] = conn.ServerAddress;
  server["port"] = conn.ServerPort;
  server["users"] = Section::array({user});
  Section reality = Section::object();
  reality["serverName"] = conn.SNI;
  reality["fingerprint"] = conn.Fingerprint;
  reality["publicKey"] = conn.PublicKey;
  reality["shortId"] = conn.ShortID;
  reality["spiderX"] = "/";
  Section stream = Section::object();
  stream["network"] = "tcp";
  stream["security"] = conn.Security;
  stream["realitySettings"] = std::move(reality);
  if (!DirectInterface.empty()) stream["sockopt"] = Section{{"interface", DirectInterface}};
  Section out = Section::object();
  out["tag"] = "proxy";
  out["protocol"] = "vless";
  out["settings"] = Section{{"vnext", Section::array({server})}};
  out["streamSettings"] = std::move(stream);
  return out;
}

Section XrayBuilder::directOutbound() const {
  Section out = Section::object();
  out["tag"] = "direct";
  out["protocol"] = "freedom";
  out["settings"] = Section{{"domainStrategy", "UseIP"}};
  if (!DirectSendThrough.empty()) out["sendThrough"] = DirectSendThrough;
  if (!DirectInterface.empty()) out["streamSettings"] = Section{{"sockopt", Section{{"interface", DirectInterface}}}};
  return out;
}

base::Result<std::string> XrayBuilder::Build(const XrayConnectionConfig& conn,
                                             const std::optional<Section>& section) const {
  if (base::Error e = conn.Validate()) return base::Fail(e);
  if (!LocalProxyListen.empty() && !IsLoopback(LocalProxyListen)) {
    return base::Fail(Invalid("local proxy listen address must be a loopback address: " + LocalProxyListen));
  }
  const int64_t base = localProxyPortOrDefault();
  if (base < 1 || base > 65533) return base::Fail(Invalid("local proxy port is out of range"));

  Section builtin;
  if (!section) {
    routing::ConfigBuilder b;
    b.Mode = routing::Mode::kRules;
    b.Templates = routing::BuiltinTemplates();
    b.SelectedTemplateID = routing::kDefaultTemplateID;
    b.ControlPlaneHosts = ControlPlaneHosts;
    builtin = b.Build();
  }
  Section adjusted = applyLANRouting(section ? *section : builtin);
  // The adjusted rules are moved into place behind the fixed ones.
  Section own = Section::object();
  if (auto it = adjusted.find("rules"); it != adjusted.end()) own["rules"] = std::move(*it);
  Section rules = Section::array();
  Section probe = Rule("tavro-quality-probe", "proxy");
  probe["inboundTag"] = StringList({"quality-probe"});
  rules.push_back(std::move(probe));
  Section withDNS = prependDNSRule(std::move(own));
  for (auto& r : withDNS) rules.push_back(std::move(r));
  adjusted["rules"] = std::move(rules);

  const std::string listen = localProxyListenOrDefault();
  Section socks = Section::object();
  socks["tag"] = "local-socks-proxy";
  socks["listen"] = listen;
  socks["port"] = base;
  socks["protocol"] = "socks";
  socks["sniffing"] = routingSniffing();
  socks["settings"] = Section{{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}};
  Section http = Section::object();
  http["tag"] = "local-http-proxy";
  http["listen"] = listen;
  http["port"] = base + 1;
  http["protocol"] = "http";
  http["sniffing"] = routingSniffing();
  http["settings"] = Section::object();
  Section quality = Section::object();
  quality["tag"] = "quality-probe";
  quality["listen"] = "127.0.0.1";
  quality["port"] = base + 2;
  quality["protocol"] = "socks";
  quality["settings"] = Section{{"auth", "noauth"}, {"udp", false}};

  Section dns = Section::object();
  dns["tag"] = "tavro-internal-dns";
  dns["servers"] = dnsServers();
  dns["queryStrategy"] = "UseIP";
  dns["disableFallbackIfMatch"] = AllowLAN.value_or(false);

  Section doc = Section::object();
  doc["log"] = Section{{"loglevel", "info"}};
  doc["stats"] = Section::object();
  doc["policy"] = Section{{"system", Section{{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
  doc["inbounds"] = Section::array({socks, http, quality});
  doc["dns"] = std::move(dns);
  doc["routing"] = std::move(adjusted);
  doc["outbounds"] =
      Section::array({proxyOutbound(conn), directOutbound(), Section{{"tag", "block"}, {"protocol", "blackhole"}},
                      Section{{"tag", "dns-out"}, {"protocol", "dns"}}});
  try {
    return json::DumpSorted(doc);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("json: {}", e.what()));
  }
}

}  // namespace tavro::config
