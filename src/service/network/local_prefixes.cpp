#include "service/network/local_prefixes.h"

#include "base/json.h"
#include "base/strings.h"
#include "process/run.h"

namespace tavro::service::network {

RouteLister SystemRouteLister() {
  return [](const base::Context& ctx) -> base::Result<std::string> {
    const std::string ip = process::FirstExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    auto r = process::Run(ctx, {ip, {"-j", "route", "show", "table", "main"}, 4u << 20});
    if (!r) return base::Fail(r.error());
    if (r->signaled || r->code != 0) return base::Fail(base::Errorf("ip route: exit {}", r->code));
    if (r->truncated) return base::Fail(base::Error::New("ip route: output too large"));
    return std::move(r->output);
  };
}

std::vector<std::string> LocalNetworkPrefixes(const base::Context& parent) {
  return LocalNetworkPrefixes(parent, SystemRouteLister());
}

std::vector<std::string> LocalNetworkPrefixes(const base::Context& parent, const RouteLister& lister,
                                              base::Duration limit) {
  if (!lister) return {};
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  base::ScopedCancel release(cancel);
  auto out = lister(ctx);
  if (!out || ctx.Done()) return {};
  return DirectPrefixesFromRouteJSON(*out);
}

namespace {

// A member as text; absent, null or of another type reads as empty.
std::string textMember(const json::Value& route, const char* key) {
  const json::Value* v = json::FindMember(route, key);
  if (!v || !v->is_string()) return "";
  return v->get<std::string>();
}

}  // namespace

std::vector<std::string> DirectPrefixesFromRouteJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_array()) return {};
  // A route of the wrong shape fails the whole listing, as a strict decode would.
  for (const auto& route : *parsed) {
    if (route.is_null()) continue;
    if (!route.is_object()) return {};
    for (const char* key : {"dst", "gateway", "dev"}) {
      const json::Value* v = json::FindMember(route, key);
      if (v && !v->is_string() && !v->is_null()) return {};
    }
  }
  std::vector<std::string> prefixes;
  for (const auto& route : *parsed) {
    if (route.is_null()) continue;
    const std::string dst = textMember(route, "dst");
    if (!textMember(route, "gateway").empty()) continue;
    if (dst.empty() || dst == "default") continue;
    if (textMember(route, "dev") == kTunDeviceName) continue;
    if (dst.find('/') == std::string::npos) continue;
    prefixes.push_back(dst);
  }
  return prefixes;
}

}  // namespace tavro::service::network
