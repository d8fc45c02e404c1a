#include "placeholder_backend.h"

#include <cctype>

#include "api/client.h"
#include "base/strings.h"
#include "version/version.h"

namespace tavro::shell {

json::Value AppInfo() {
  std::string channel = version::AppChannel();
  auto bases = api::DefaultBaseURLCandidates(channel);
  json::Value info;
  info["name"] = "Zelmar VPN";
  info["version"] = version::AppVersion();
  info["channel"] = channel;
  std::string build(base::TrimSpace(version::BuildNumber()));
  if (!build.empty()) info["build"] = build;
  info["storageScope"] = "zelmar." + channel;
  info["apiBaseUrl"] = bases.empty() ? std::string() : bases.front();
  info["platform"] = "linux";
  return info;
}

json::Value ParseDeepLink(std::string_view text) {
  std::string t(base::TrimSpace(text));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kScheme = "zelmar://";
  if (t.rfind(kScheme, 0) != 0) return nullptr;
  std::string_view rest = std::string_view(t).substr(kScheme.size());
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q), query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path != "checkout/return") return {{"kind", "open_home"}};
  std::string result;
  for (auto part : base::Split(query, "&")) {
    if (part.rfind("result=", 0) == 0) result = part.substr(7);
  }
  if (result != "success" && result != "cancel" && result != "portal") result = "unknown";
  return {{"kind", "checkout_return"}, {"result", result}};
}

base::Result<json::Value> PlaceholderBackend::Call(const base::Context&, std::string_view method,
                                                   const json::Value& args) {
  if (method == "GetAppInfo") return AppInfo();
  if (method == "HandleDeepLink") {
    json::Value link = args.size() == 1 && args[0].is_string() ? ParseDeepLink(args[0].get<std::string>()) : nullptr;
    if (link.is_null()) {
      return base::Fail(RecordError({{"kind", "validation"}, {"message", "unsupported deep link"}}));
    }
    std::lock_guard lock(mu_);
    links_.push_back(link);
    while (links_.size() > 10) links_.pop_front();
    return link;
  }
  if (method == "TakeDeepLinks") {
    std::lock_guard lock(mu_);
    json::Value out = json::Value::array();
    for (auto& l : links_) out.push_back(std::move(l));
    links_.clear();
    return out;
  }
  return base::Fail(NotImplementedError(method));
}

}  // namespace tavro::shell
