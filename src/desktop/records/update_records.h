// The direct updater's state, status and errors as the page reads them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/wire_enum.h"

namespace tavro::desktop {

enum class UpdateState { kIdle, kDownloading, kVerifying, kReady, kInstalling, kFailed, kCancelled };
inline constexpr base::WireName<UpdateState> kUpdateStateNames[] = {
    {UpdateState::kIdle, "idle"},           {UpdateState::kDownloading, "downloading"},
    {UpdateState::kVerifying, "verifying"}, {UpdateState::kReady, "ready"},
    {UpdateState::kInstalling, "installing"}, {UpdateState::kFailed, "failed"},
    {UpdateState::kCancelled, "cancelled"},
};
constexpr auto WireNames(UpdateState) { return std::span(kUpdateStateNames); }

// The updater's error codes.
inline constexpr std::string_view kUpdateInvalidPackage = "invalid_package";
inline constexpr std::string_view kUpdateHostNotAllowed = "host_not_allowed";
inline constexpr std::string_view kUpdateStorage = "storage";
inline constexpr std::string_view kUpdateNetwork = "network";
inline constexpr std::string_view kUpdateHTTPStatus = "http_status";
inline constexpr std::string_view kUpdateSizeMismatch = "size_mismatch";
inline constexpr std::string_view kUpdateHashMismatch = "hash_mismatch";
inline constexpr std::string_view kUpdateCancelled = "cancelled";
inline constexpr std::string_view kUpdateLaunchFailed = "launch_failed";
inline constexpr std::string_view kUpdateNotReady = "not_ready";

// The status the page reads.
struct UpdateStatus {
  std::string State = "idle";
  std::string Version;
  int64_t ReceivedBytes = 0;
  int64_t TotalBytes = 0;
  std::string ErrorCode;
  static constexpr auto JsonFields() {
    using T = UpdateStatus;
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(json::F("state", &T::State), json::F("version", &T::Version, E),
                           json::F("receivedBytes", &T::ReceivedBytes), json::F("totalBytes", &T::TotalBytes),
                           json::F("errorCode", &T::ErrorCode, E));
  }
  bool operator==(const UpdateStatus&) const = default;
};

// The updater's error payload: a code and a cause text.
struct UpdateError {
  std::string Code;
};
// An error with the code (and the cause's text after ": ").
base::Error updateFail(std::string_view code, const base::Error& cause = {});
base::Error updateFail(std::string_view code, const std::string& causeText);
// The code of the first updater error in err's chain; else "cancelled" for a
// cancelled context; else "network".
std::string CodeOf(const base::Error& err);

// The name the package is stored under: the last path segment of the offer's
// URL with every character other than ASCII letters, digits, ".", "_" and "-"
// replaced by "_"; "ZelmarVPN-Setup-<version>" (sanitised the same way) when
// the segment leaves nothing usable.
std::string packageFileName(const apirecords::DirectDownload& d);

}  // namespace tavro::desktop
