/*
 * Answers GetAppInfo with a record assembled from the version values and the channel's API
 * addresses, and fails every other method by name, ignoring arguments.
 */
#include "placeholder_backend.h"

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
  // A build number that is blank after trimming leaves the key out, whereas an empty candidate
  // list still writes apiBaseUrl, as an empty string.
  if (!build.empty()) info["build"] = build;
  info["storageScope"] = "zelmar." + channel;
  info["apiBaseUrl"] = bases.empty() ? std::string() : bases.front();
  info["platform"] = "linux";
  return info;
}

base::Result<json::Value> PlaceholderBackend::Call(const base::Context&, std::string_view method,
                                                   const json::Value&) {
  if (method == "GetAppInfo") return AppInfo();
  return base::Fail(NotImplementedError(method));
}

}  // namespace tavro::shell
