/*
 * Turns the raw build-time texts into the version, build number, channel and user agent, reading
 * them on each call so that an override made through Values() takes effect at once.
 */
#include "version/version.h"

#include "base/strings.h"
#include "version/build_values.h"

namespace tavro::version {

namespace detail {
BuildValues& Values() {
  static BuildValues v{kBuildVersion, kBuildNumber, kBuildChannel};
  return v;
}

// " Test " becomes "test"; an empty text or another word, such as "beta", becomes "dev".
std::string ChannelFrom(const std::string& raw) {
  const std::string c = base::ToLower(base::TrimSpace(raw));
  if (c == "test" || c == "release") return c;
  return "dev";
}
}  // namespace detail

std::string AppChannel() { return detail::ChannelFrom(detail::Values().channel); }

std::string AppVersion() {
  const std::string& v = detail::Values().version;
  return v.empty() ? "1.1.7" : v;
}

std::string BuildNumber() { return std::string(base::TrimSpace(detail::Values().build_number)); }

bool IsTest() { return AppChannel() == "test"; }

std::string UserAgent() {
  std::string ua = "Tavro-Linux/" + AppVersion() + " (" + AppChannel();
  const std::string build = BuildNumber();
  if (!build.empty()) ua += "; build " + build;
  ua += ")";
  return ua;
}

}  // namespace tavro::version
