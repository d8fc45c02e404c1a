// Version texts, the version policy that applies to this client and the
// update decision taken from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apirecords/records_config.h"
#include "base/json.h"

namespace tavro::appconfig {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::optional<int64_t> Build;
  bool operator==(const Version&) const = default;
};

// "1.2", "v1.2.3", "1.2.3-beta+5", "1.2.3 (117)", "1.2.3.117"; nullopt when
// the text is no version.
std::optional<Version> ParseVersion(std::string_view text);

// -1 when a is older than b, 1 when b is older than a, else 0. The build
// number decides only when both carry one.
int Compare(const Version& a, const Version& b);

// "forced", "optional" or "none".
inline constexpr const char* kUpdateForced = "forced";
inline constexpr const char* kUpdateOptional = "optional";
inline constexpr const char* kUpdateNone = "none";

struct UpdateDecision {
  std::string Kind = kUpdateNone;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string MinSupportedVersion;
  std::string Message;
  std::map<std::string, std::string> MessageI18n;
  std::string URL;
  std::string Source;
  std::optional<apirecords::DirectDownload> DirectDownload;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = UpdateDecision;
    return std::make_tuple(
        json::F("kind", &T::Kind), json::F("currentVersion", &T::CurrentVersion),
        json::F("latestVersion", &T::LatestVersion, E), json::F("minSupportedVersion", &T::MinSupportedVersion, E),
        json::F("message", &T::Message, E), json::F("messageI18n", &T::MessageI18n, E), json::F("url", &T::URL, E),
        json::F("source", &T::Source, E), json::F("directDownload", &T::DirectDownload, E));
  }
};

// The one version policy of the answer that applies to this product and platform.
apirecords::AppVersionPolicy ResolveVersionPolicy(std::string_view product, std::string_view platform,
                                           const apirecords::AppConfigResponse& resp);

// The update decision for the running version. It carries the policy's
// installer record whenever an update is due, so that a direct update can start.
UpdateDecision Decide(std::string_view currentVersion, const apirecords::AppVersionPolicy& policy);

}  // namespace tavro::appconfig
