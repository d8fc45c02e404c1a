// The three diagnostics conversations with the service: uploading an archive,
// answering the service's request for diagnostics, and user feedback. Each is
// one POST to the active API address that is never resent and never failed
// over to another address.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "apirecords/records_config.h"

namespace tavro::api {

struct DiagnosticsUploadResponse {
  std::string Code;
  std::string ExpiresAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("code", &DiagnosticsUploadResponse::Code),
                           json::F("expires_at", &DiagnosticsUploadResponse::ExpiresAt));
  }
};

struct FeedbackRequest {
  std::string Type;
  std::string Subject;
  std::string Message;
  std::string Platform;
  std::string AppVersion;
  std::string DeviceInfo;
  static constexpr auto JsonFields() {
    using T = FeedbackRequest;
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(json::F("type", &T::Type), json::F("subject", &T::Subject), json::F("message", &T::Message),
                           json::F("platform", &T::Platform, E), json::F("app_version", &T::AppVersion, E),
                           json::F("device_info", &T::DeviceInfo, E));
  }
};

struct FeedbackResponse {
  std::string Message;
  std::string FeedbackID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("message", &FeedbackResponse::Message),
                           json::F("feedback_id", &FeedbackResponse::FeedbackID));
  }
};

inline constexpr size_t kMaxDiagnosticsArchive = 5000000;
inline constexpr size_t kMaxFeedbackBody = 65536;

// At most n code points of s; invalid UTF-8 comes out as U+FFFD.
std::string truncateCharacters(std::string_view s, size_t n);

class DiagnosticsService {
 public:
  DiagnosticsService() = default;
  DiagnosticsService(std::shared_ptr<Client> c, ClientIdentity id) : client_(std::move(c)), identity_(std::move(id)) {}
  bool has_client() const { return client_ != nullptr; }

  Result<DiagnosticsUploadResponse> Upload(const Context& ctx, std::string_view archive, const std::string& trigger,
                                           const std::string& feedbackID, const std::string& requestID) const;
  Result<apirecords::DiagnosticsRequest> Accept(const Context& ctx, const std::string& requestID) const;
  Result<apirecords::DiagnosticsRequest> Decline(const Context& ctx, const std::string& requestID) const;
  Result<FeedbackResponse> CreateFeedback(const Context& ctx, const FeedbackRequest& req) const;

 private:
  Endpoint endpoint(std::string path, int expectedStatus) const;
  Result<apirecords::DiagnosticsRequest> requestAction(const Context& ctx, const std::string& id, const std::string& action) const;

  std::shared_ptr<Client> client_;
  ClientIdentity identity_;
};

DiagnosticsService NewDiagnosticsService(std::shared_ptr<Client> c, ClientIdentity id);

}  // namespace tavro::api
