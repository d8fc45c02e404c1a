// Version, build number and release channel fixed when the program is built.
#pragma once

#include <string>

namespace tavro::version {

// "release", "test" or "dev".
std::string AppChannel();
// The product version; "1.1.7" when the build left it empty.
std::string AppVersion();
// The build number, trimmed; may be empty.
std::string BuildNumber();
bool IsTest();
// "Tavro-Linux/<version> (<channel>[; build <number>])".
std::string UserAgent();

namespace detail {
// The three raw build-time texts (overridable in tests).
struct BuildValues {
  std::string version;
  std::string build_number;
  std::string channel;
};
BuildValues& Values();
std::string ChannelFrom(const std::string& raw);
}  // namespace detail

}  // namespace tavro::version
